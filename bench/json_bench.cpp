// Times the JSON reader plus the canonical writer per line against SHA-256 per line, on
// the lines of one JSON Lines file, in the same run: json_bench FILE [ROUNDS]. With
// --line-hash first it prints only the round-by-round times of the line hash and of the
// canonical text (see line_hash_rounds).
// bench/bench_json.py writes a file of realistic records and runs this on it. "canonical
// write alone" writes a few trees kept in cache, as a tree just read is; the others
// time each line's whole step. Then the same for long lines (the canonical texts of the
// file's first lines joined into arrays of about 4 MB), where the line hash streams its
// text to the digest in blocks. Times are the thread's CPU time, best of the rounds, so
// that other work on a shared machine inflates them less than wall time would.
// GCC 12 warns falsely on string appends once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/hash.h"
#include "store/records.h"
#include "util/lines.h"
#include "util/sha256.h"

namespace {

double thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Times `a` and `b` over every value in alternating rounds, so that both see the same
// load on a shared machine; the best round of each, in ns per value.
template <class A, class B>
std::pair<double, double> best_ns_per_value(const std::vector<double>& values, int rounds, A&& a,
                                            B&& b) {
  auto time = [&values](auto& fn) {
    auto start = std::chrono::steady_clock::now();
    for (double v : values) fn(v);
    auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() /
           static_cast<double>(values.size());
  };
  double best_a = 1e300, best_b = 1e300;
  for (int r = 0; r < rounds; ++r) {
    best_a = std::min(best_a, time(a));
    best_b = std::min(best_b, time(b));
  }
  return {best_a, best_b};
}

// The float writer against the library's shortest digits alone (std::to_chars, which a
// writer built on it would still follow with the layout), on short decimals as data
// files mostly hold and on doubles of any bit pattern, which need 16 or 17 digits.
void compare_float_writers(int rounds, std::size_t& sink) {
  std::vector<double> short_decimals, any_bits;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const double scale[] = {1.0, 10.0, 100.0, 1000.0, 1e4};
    short_decimals.push_back(static_cast<double>(next() % 1000000) / scale[next() % 5]);
    double d;
    do {
      const std::uint64_t bits = next();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    any_bits.push_back(d);
  }
  std::string out;
  char buf[64];
  for (const auto& [name, values] :
       {std::pair{"short decimals", &short_decimals}, std::pair{"any bit pattern", &any_bits}}) {
    const auto [ours, library] = best_ns_per_value(
        *values, 4 * rounds,
        [&](double v) {
          out.clear();
          qm::json::write_double(v, out);
          sink += out.size();
        },
        [&](double v) {
          sink += static_cast<std::size_t>(
              std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr - buf);
        });
    std::printf(
        "float writer, %-16s %6.1f ns/value; std::to_chars digits alone %6.1f ns; "
        "ratio %.2f\n",
        name, ours, library, ours / library);
  }
}

template <class Fn>
double best_ns_per_line(const std::vector<std::string_view>& lines, int rounds, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_ns();
    for (auto line : lines) fn(line);
    best = std::min(best, (thread_ns() - start) / static_cast<double>(lines.size()));
  }
  return best;
}

// The best per-line CPU time of `a` and of `b` over rounds that alternate between them,
// so that both see the same load on a shared machine.
template <class A, class B>
std::pair<double, double> best_ns_per_line_pair(const std::vector<std::string_view>& lines,
                                                int rounds, A&& a, B&& b) {
  double best_a = 1e300, best_b = 1e300;
  for (int r = 0; r < rounds; ++r) {
    best_a = std::min(best_a, best_ns_per_line(lines, 1, a));
    best_b = std::min(best_b, best_ns_per_line(lines, 1, b));
  }
  return {best_a, best_b};
}

// The ratio of `a`'s time to `b`'s, each timed on the same chunk of lines in turn, chunk
// by chunk: load that comes and goes on a shared machine then falls on both alike. The
// one to go first on a chunk brings its lines into the cache, so each goes first on
// every other chunk. The median over the rounds of each round's ratio of summed times.
template <class A, class B>
double interleaved_ratio(const std::vector<std::string_view>& lines, int rounds, A&& a, B&& b) {
  constexpr std::size_t kChunk = 64;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double sum_a = 0, sum_b = 0;
    bool a_first = true;
    for (std::size_t at = 0; at < lines.size(); at += kChunk, a_first = !a_first) {
      const std::size_t end = std::min(lines.size(), at + kChunk);
      auto time = [&](auto& fn) {
        const double start = thread_ns();
        for (std::size_t i = at; i < end; ++i) fn(lines[i]);
        return thread_ns() - start;
      };
      if (a_first) {
        sum_a += time(a);
        sum_b += time(b);
      } else {
        sum_b += time(b);
        sum_a += time(a);
      }
    }
    ratios.push_back(sum_a / sum_b);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// json_bench --line-hash FILE ROUNDS: per round, the wall time of the line hash
// (digest_json_text: reading, canonical text, SHA-256) over every line and of the
// canonical text alone, one after the other, the order turned each round. The caller
// runs the peers' SHA-256 floor between rounds, in its own process, on the same lines.
int line_hash_rounds(const std::vector<std::string_view>& lines, int rounds) {
  std::size_t sink = 0;
  std::string out;
  auto time = [&lines](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    for (auto line : lines) fn(line);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto line_hash = [&] {
    return time([&](std::string_view line) {
      auto digest = qm::digest_json_text(line);
      if (digest) sink += (*digest)[0];
    });
  };
  auto canonical = [&] {
    return time([&](std::string_view line) {
      out.clear();
      sink += qm::json::canonicalize(line, out).has_value() + out.size();
    });
  };
  // The batch interface as the purge's keep test calls it, on chunks of lines.
  std::vector<qm::LineDigest> digests;
  auto batch = [&] {
    constexpr std::size_t kBatch = 1024;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < lines.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, lines.size() - at);
      qm::digest_json_texts(std::span(lines).subspan(at, n), digests);
      for (const auto& d : digests) sink += d.digest[0];
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  line_hash();  // brings the lines and the walker's scratch in
  batch();
  for (int r = 0; r < rounds; ++r) {
    double hash_s, canonical_s, batch_s;
    if (r % 2 == 0) {
      hash_s = line_hash();
      canonical_s = canonical();
      batch_s = batch();
    } else {
      batch_s = batch();
      canonical_s = canonical();
      hash_s = line_hash();
    }
    std::printf("line hash %.6f s, canonical text %.6f s, batch %.6f s, %zu lines\n", hash_s,
                canonical_s, batch_s, lines.size());
  }
  return sink == 42 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool line_hash_only = argc > 1 && std::strcmp(argv[1], "--line-hash") == 0;
  if (line_hash_only) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_bench [--line-hash] FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string data = content.str();
  std::vector<std::string_view> lines;
  qm::for_each_jsonl_line(data, [&](std::string_view line) { lines.push_back(line); });
  if (lines.empty()) {
    std::fprintf(stderr, "no lines in %s\n", argv[1]);
    return 2;
  }
  if (line_hash_only) return line_hash_rounds(lines, rounds);

  std::size_t sink = 0;
  std::string out;
  const double parse_write = best_ns_per_line(lines, rounds, [&](std::string_view line) {
    auto value = qm::json::parse(line);
    out.clear();
    if (value) qm::json::write(*value, out);
    sink += out.size();
  });
  const double canonical = best_ns_per_line(lines, rounds, [&](std::string_view line) {
    out.clear();
    sink += qm::json::canonicalize(line, out).has_value() + out.size();
  });
  const double line_hash = best_ns_per_line(lines, rounds, [&](std::string_view line) {
    auto digest = qm::digest_json_text(line);
    if (digest) sink += (*digest)[0];
  });
  const double parse_only = best_ns_per_line(lines, rounds, [&](std::string_view line) {
    auto value = qm::json::parse(line);
    sink += value.has_value();
  });
  // A few trees, written over and over, so that they stay in cache as a tree just read
  // would be.
  std::vector<qm::json::JsonValue> trees;
  for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 64); ++i) {
    trees.push_back(qm::json::parse(lines[i]).value_or(qm::json::JsonValue()));
  }
  std::size_t tree_index = 0;
  const double write_only = best_ns_per_line(lines, rounds, [&](std::string_view) {
    out.clear();
    qm::json::write(trees[tree_index++ % trees.size()], out);
    sink += out.size();
  });
  const double sha =
      best_ns_per_line(lines, rounds, [&](std::string_view line) { sink += qm::sha256(line)[0]; });
  const double full_hash = best_ns_per_line(lines, rounds, [&](std::string_view line) {
    auto value = qm::json::parse(line);
    if (value) sink += qm::compute_digest(*value)[0];
  });
  const double record = best_ns_per_line(lines, rounds, [&](std::string_view line) {
    sink += qm::read_document_record(line).has_value();
  });

  std::size_t bytes = 0;
  for (auto line : lines) bytes += line.size();
  std::printf("lines: %zu, mean %.0f bytes\n", lines.size(),
              static_cast<double>(bytes) / static_cast<double>(lines.size()));
  std::printf("parse + canonical write: %8.1f ns/line\n", parse_write);
  std::printf("parse alone:             %8.1f ns/line\n", parse_only);
  std::printf("canonical write alone:    %8.1f ns/line\n", write_only);
  std::printf("canonicalize (no tree):  %8.1f ns/line\n", canonical);
  std::printf("digest_json_text:        %8.1f ns/line\n", line_hash);
  std::printf("sha256 of the line:      %8.1f ns/line\n", sha);
  std::printf("parse + write + sha256:  %8.1f ns/line\n", full_hash);
  std::printf("record reader (skip):    %8.1f ns/line\n", record);
  std::printf("ratio (parse + write) / sha256: %.2f\n", parse_write / sha);
  std::printf("ratio canonicalize / sha256:    %.2f\n", canonical / sha);
  std::printf("ratio digest_json_text / sha256: %.2f\n", line_hash / sha);
  auto line_hash_step = [&](std::string_view line) {
    auto digest = qm::digest_json_text(line);
    if (digest) sink += (*digest)[0];
  };
  auto sha_step = [&](std::string_view line) { sink += qm::sha256(line)[0]; };
  const auto [hash_alt, sha_alt] =
      best_ns_per_line_pair(lines, 2 * rounds, line_hash_step, sha_step);
  std::printf(
      "alternating rounds: digest_json_text %.1f ns/line, sha256 %.1f ns/line, "
      "ratio %.2f\n",
      hash_alt, sha_alt, hash_alt / sha_alt);
  const double interleaved = interleaved_ratio(lines, 2 * rounds + 1, line_hash_step, sha_step);
  std::printf(
      "interleaved by chunks of 64 lines: ratio digest_json_text / sha256 %.2f "
      "(median of %d rounds)\n",
      interleaved, 2 * rounds + 1);

  // Long lines: arrays of the canonical texts of the first lines, about 4 MB each.
  std::vector<std::string> long_texts;
  std::string joined = "[";
  for (std::size_t i = 0; long_texts.size() < 8; i = (i + 1) % lines.size()) {
    if (joined.size() > 1) joined += ',';
    if (!qm::json::canonicalize(lines[i], joined)) joined.clear();
    if (joined.size() >= (std::size_t{4} << 20)) {
      joined += ']';
      long_texts.push_back(std::move(joined));
      joined = "[";
    }
  }
  std::vector<std::string_view> long_lines(long_texts.begin(), long_texts.end());
  auto long_sha_step = [&](std::string_view line) { sink += qm::sha256(line)[0]; };
  const auto [long_whole, long_sha] = best_ns_per_line_pair(
      long_lines, rounds,
      [&](std::string_view line) {
        out.clear();
        if (qm::json::canonicalize(line, out)) sink += qm::sha256(out)[0];
      },
      long_sha_step);
  const auto [long_streamed, long_sha_again] = best_ns_per_line_pair(
      long_lines, rounds,
      [&](std::string_view line) {
        auto digest = qm::digest_json_text(line);
        if (digest) sink += (*digest)[0];
      },
      long_sha_step);
  std::printf("long lines: %zu, %.1f MB each\n", long_lines.size(),
              static_cast<double>(long_lines[0].size()) / 1e6);
  std::printf("canonical text whole + sha256: %8.0f us/line\n", long_whole / 1e3);
  std::printf("digest_json_text (streamed):   %8.0f us/line\n", long_streamed / 1e3);
  std::printf("sha256 of the line:            %8.0f us/line\n", long_sha / 1e3);
  std::printf("ratio whole / sha256:    %.2f (alternating rounds)\n", long_whole / long_sha);
  std::printf("ratio streamed / sha256: %.2f (alternating rounds)\n",
              long_streamed / long_sha_again);
  compare_float_writers(rounds, sink);
  return sink == 42 ? 1 : 0;
}
