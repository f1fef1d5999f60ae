// Times each form of the UTF-8 range check on the same texts in the same run, in GB/s
// and as ratios against the 16-byte form: utf8_bench [ROUNDS]. The texts: pure ASCII,
// text like our records' string contents (ASCII words among Latin accents, CJK and
// Cyrillic), and mostly CJK; each as pieces of about 1 KB and of about 32 bytes judged
// one call each (the reader judges a string at a time, the rest of the line readable
// past it), and as one text of 1 MB. Times are the thread's CPU time, best of rounds that alternate
// between the forms, so that all see the same load on a shared machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"
#include "util/utf8_variants.h"

namespace {

using qm::utf8::Variant;

double thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The words of bench/common.py's record generator, and words of the other texts.
constexpr std::string_view kRecordWords[] = {
    "data",    "provenance", "record", "line",   "source",  "section", "author",
    "licence", "token",      "index",  "merge",  "archive", "shard",   "revoke",
    "purge",   "tracked",    "file",   "value",  "hash",    "digest",  "canonical",
    "text",    "Straße",     "naïve",  "café",   "Zürich",  "東京",    "データ",
    "数据",    "München",    "résumé", "façade", "ñandú",   "данные",  "λόγος"};
constexpr std::string_view kAsciiWords[] = {"data",    "provenance", "record",  "line",  "source",
                                            "section", "author",     "licence", "token", "index"};
constexpr std::string_view kCjkWords[] = {"東京", "データ", "数据", "来源", "记录", "作者", "許可",
                                          "索引", "文書",   "変更", "履歴", "検索", "、",   "2024"};

// Pieces of about `piece` bytes of words drawn from `words`, laid end to end in one
// text, as the strings of a file's lines lie in its map; a space follows a word one
// time in `space_every`.
template <std::size_t N>
std::string text_of(const std::string_view (&words)[N], unsigned space_every, std::size_t total,
                    std::size_t piece, std::vector<std::size_t>& starts) {
  std::mt19937 rng(7);
  std::string text;
  starts.clear();
  while (text.size() < total) {
    starts.push_back(text.size());
    const std::size_t stop = text.size() + piece;
    while (text.size() < stop) {
      text += words[rng() % N];
      if (rng() % space_every == 0) text += ' ';
    }
  }
  starts.push_back(text.size());
  return text;
}

struct Set {
  std::string name;
  std::string text;
  std::vector<std::size_t> starts;  // piece boundaries, the text's end last
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<Variant> variants;
  for (Variant v : qm::utf8::all_variants()) {
    if (qm::utf8::variant_available(v)) variants.push_back(v);
  }
  std::vector<Set> sets;
  struct Size {
    std::size_t piece, total;
    const char* label;
  };
  // 256 KB of pieces stays in the second-level cache; the 1 MB text does not.
  for (const Size& size : {Size{1024, 256 << 10, "1 KB pieces"}, Size{1 << 20, 1 << 20, "1 MB"},
                           Size{32, 256 << 10, "32 B pieces"}}) {
    auto add = [&](const char* kind, auto& words, unsigned space_every) {
      Set set{std::string(kind) + ", " + size.label, "", {}};
      set.text = text_of(words, space_every, size.total, size.piece, set.starts);
      sets.push_back(std::move(set));
    };
    add("ASCII", kAsciiWords, 1);
    add("record text", kRecordWords, 1);
    add("CJK", kCjkWords, 5);
  }

  std::printf("forms: ");
  for (Variant v : variants) std::printf("%s ", qm::utf8::variant_name(v));
  std::printf("(is_valid uses %s)\n", qm::utf8::variant_name(qm::utf8::chosen_variant()));
  std::printf("%-26s", "GB/s");
  for (Variant v : variants) std::printf("%10s", qm::utf8::variant_name(v));
  std::printf("   ratios to ssse3\n");
  std::size_t sink = 0;
  for (const Set& set : sets) {
    const char* base = set.text.data();
    const char* readable_end = base + set.text.size();
    std::vector<double> best(variants.size(), 1e300);
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < variants.size(); ++i) {
        const double start = thread_ns();
        std::size_t valid = 0;
        for (std::size_t k = 0; k + 1 < set.starts.size(); ++k) {
          valid += qm::utf8::is_valid_with(variants[i], base + set.starts[k],
                                           base + set.starts[k + 1], readable_end);
        }
        best[i] = std::min(best[i], thread_ns() - start);
        if (valid != set.starts.size() - 1) {
          std::fprintf(stderr, "%s judged %s invalid\n", qm::utf8::variant_name(variants[i]),
                       set.name.c_str());
          return 1;
        }
        sink += valid;
      }
    }
    std::printf("%-26s", set.name.c_str());
    double ssse3 = 0;
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const double gbps = static_cast<double>(set.text.size()) / best[i];
      if (variants[i] == Variant::kSsse3) ssse3 = gbps;
      std::printf("%10.2f", gbps);
    }
    std::printf("  ");
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (ssse3 > 0)
        std::printf(" %s %.2f", qm::utf8::variant_name(variants[i]),
                    static_cast<double>(set.text.size()) / best[i] / ssse3);
    }
    std::printf("\n");
  }
  return sink == 42 ? 2 : 0;
}
