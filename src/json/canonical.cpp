#include "json/canonical.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "json/canonical_direct.h"
#include "json/member_order.h"
#include "json/number.h"
#include "json/pull.h"
#include "json/writer.h"
#include "util/sha256.h"

namespace qm::json {

namespace {

// One member of an object being written: its decoded key (in the key arena) and where
// its canonical "key":value text sits in the whole text (not in the output buffer, whose
// front may have gone to the digest already).
struct MemberText {
  std::uint64_t key_prefix;  // the key's first 8 bytes, big-endian, zero-padded
  std::size_t key_offset;
  std::size_t key_size;
  std::size_t start;
  std::size_t end;
};

class Canonicalizer {
 public:
  Canonicalizer(Pull& pull, std::string& out, std::string& keys, std::string& spill,
                std::vector<MemberText>& members, std::vector<std::size_t>& order,
                Sha256Stream* sink = nullptr)
      : pull_(pull),
        out_(out),
        keys_(keys),
        spill_(spill),
        members_(members),
        order_(order),
        sink_(sink),
        kept_from_(out.size()) {}

  // Streaming to a digest, a member of a still sorted object went to the digest before
  // a later key showed that the object must be reordered: the text must be made again
  // without streaming. The parse then stops as failed without a reader's error.
  bool must_restart() const { return restart_; }
  // Whether a float token drifts (float_token_drifts).
  unsigned drifts() const { return drift_; }
  // Float tokens are then read correctly rounded instead of by the float rule; a token
  // past the largest double fails the walk without a reader's error.
  void read_correctly_rounded() { correctly_rounded_ = true; }
  // A float token that drifts is then copied as it stands instead.
  void keep_drifting_floats() { keep_drifting_ = true; }
  bool past_largest_double() const { return past_largest_; }
  // Passes the rest of the text to the sink.
  void flush_all() {
    sink_->update(std::string_view(out_).substr(kept_from_));
    out_.resize(kept_from_);
  }

  bool value() {
    Next next;
    if (!pull_.peek_value(next)) return false;
    switch (next) {
      case Next::Null:
        if (!pull_.read_literal(next)) return false;
        out_.append("null", 4);
        return true;
      case Next::True:
        if (!pull_.read_literal(next)) return false;
        out_.append("true", 4);
        return true;
      case Next::False:
        if (!pull_.read_literal(next)) return false;
        out_.append("false", 5);
        return true;
      case Next::Number:
        return number();
      case Next::String: {
        std::string_view s;
        if (!pull_.read_string(s, scratch_)) return false;
        string(s);
        return true;
      }
      case Next::Array:
        return array();
      case Next::Object:
        return object();
    }
    return false;
  }

 private:
  bool number() {
    const char* start = pull_.position();
    Number n;
    if (!pull_.read_number(n)) return false;
    if (n.kind == Number::Kind::Double) {
      const std::string_view token(start, pull_.position());
      if (keep_drifting_) {
        // Asked of every token on its own: drift_ stops asking once both bits are set.
        unsigned token_drifts = 0;
        add_float_drifts(token_drifts, token, n.significand, n.exponent, *start == '-');
        if (token_drifts != 0) {
          drift_ |= token_drifts;
          out_.append(token);
          return true;
        }
      } else {
        add_float_drifts(drift_, token, n.significand, n.exponent, *start == '-');
      }
      if (correctly_rounded_) {
        double x;
        if (!json::read_correctly_rounded(token, n.d, x)) {
          past_largest_ = true;
          return false;
        }
        write_double(x, out_);
        return true;
      }
      // Written from the double, not from the digits as read: the shortest-digit search
      // costs less than proving that the read digits are the shortest.
      write_double(n.d, out_);
    } else {
      // An integer token that keeps an integer kind is already canonical: the grammar
      // allows no leading zeros, no plus sign and no "-0" among them.
      out_.append(start, pull_.position());
    }
    return true;
  }

  // A string read without escapes views the input, and its bytes are then their own
  // canonical form (a raw quote, backslash or control byte cannot occur there).
  void string(std::string_view s) {
    if (s.data() != scratch_.data()) {
      out_.push_back('"');
      out_.append(s);
      out_.push_back('"');
    } else {
      write_string(s, out_);
    }
  }

  bool array() {
    bool more;
    if (!pull_.begin_array() || !pull_.array_next(true, more)) return false;
    out_.push_back('[');
    bool first = true;
    while (more) {
      if (!first) out_.push_back(',');
      first = false;
      if (!value() || !pull_.array_next(false, more)) return false;
      maybe_flush();
    }
    out_.push_back(']');
    return true;
  }

  bool object() {
    bool more;
    std::string_view key;
    if (!pull_.begin_object() || !pull_.object_next(true, more, key, scratch_)) return false;
    out_.push_back('{');
    const std::size_t base = members_.size();
    const std::size_t keys_base = keys_.size();
    bool sorted = true;  // keys strictly ascending so far: nothing to reorder
    while (more) {
      if (members_.size() > base) out_.push_back(',');
      MemberText m{key_prefix(key.data(), key.size(), key.size()), keys_.size(), key.size(), at(),
                   0};
      keys_.append(key);
      if (sorted && members_.size() > base && !key_less(members_.back(), m)) {
        sorted = false;
        ++unsorted_open_;
      }
      string(key);
      out_.push_back(':');
      if (!value()) return false;
      m.end = at();
      members_.push_back(m);
      if (!pull_.object_next(false, more, key, scratch_)) return false;
      maybe_flush();
    }
    if (!sorted) {
      --unsorted_open_;
      if (!reorder(base)) return false;
    }
    out_.push_back('}');
    members_.resize(base);
    keys_.resize(keys_base);
    return true;
  }

  // Without substr's bounds check: the comparisons take the views of both keys before
  // their prefixes decide, so a view must cost next to nothing.
  std::string_view key_of(const MemberText& m) const {
    return std::string_view(keys_.data() + m.key_offset, m.key_size);
  }

  bool key_less(const MemberText& a, const MemberText& b) const {
    return prefixed_key_less(a.key_prefix, key_of(a), b.key_prefix, key_of(b));
  }

  bool key_equal(const MemberText& a, const MemberText& b) const {
    return prefixed_key_equal(a.key_prefix, key_of(a), b.key_prefix, key_of(b));
  }

  // Rewrites the members written since `base` in key order, keeping only the last of
  // equal keys, as the value's object would hold them. False when part of them went to
  // the digest already (must_restart() is then set).
  bool reorder(std::size_t base) {
    const std::size_t count = members_.size() - base;
    canonical_member_order(
        order_, base, count,
        [&](std::size_t a, std::size_t b) { return key_less(members_[a], members_[b]); },
        [&](std::size_t a, std::size_t b) { return key_equal(members_[a], members_[b]); });
    const std::size_t region_at = members_[base].start;
    if (region_at < flushed_) {
      restart_ = true;
      return false;
    }
    const std::size_t region = kept_from_ + (region_at - flushed_);
    spill_.assign(out_, region, out_.size() - region);
    out_.resize(region);
    for (std::size_t position : order_) {
      if (out_.size() > region) out_.push_back(',');
      const MemberText& m = members_[position];
      out_.append(spill_, m.start - region_at, m.end - m.start);
    }
    return true;
  }

  // The position in the whole text that the next byte written will have.
  std::size_t at() const { return flushed_ + (out_.size() - kept_from_); }

  // Streaming, once the buffer holds a block's worth, passes it to the digest, unless an
  // open object is known to need reordering: its members must stay in the buffer. An
  // object still in order may turn out not to be, later; that costs a restart, but text
  // that is canonical already (stored lines) streams whatever its length, and lines
  // shorter than a block are never streamed at all.
  void maybe_flush() {
    if (sink_ == nullptr || out_.size() - kept_from_ < kFlushBytes || unsorted_open_ > 0) return;
    flushed_ += out_.size() - kept_from_;
    flush_all();
  }

  static constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

  Pull& pull_;
  std::string& out_;
  std::string& keys_;   // decoded keys of the objects open on the path
  std::string& spill_;  // an object's member texts while they are reordered
  std::vector<MemberText>& members_;
  std::vector<std::size_t>& order_;
  std::string scratch_;  // decoded strings and keys
  Sha256Stream* sink_;
  const std::size_t kept_from_;  // the caller's bytes before ours in `out_`
  std::size_t flushed_ = 0;      // bytes of the text passed to the sink
  int unsorted_open_ = 0;        // open objects already known to need reordering
  bool restart_ = false;
  unsigned drift_ = 0;
  bool correctly_rounded_ = false;
  bool keep_drifting_ = false;
  bool past_largest_ = false;
};

// Per-thread scratch of the canonical walkers, reused from line to line.
struct Scratch {
  std::string keys;
  std::string spill;
  std::vector<MemberText> members;
  std::vector<std::size_t> order;
};

Scratch& scratch() {
  thread_local Scratch s;
  s.keys.clear();
  s.members.clear();
  return s;
}

}  // namespace

Result<void> canonicalize(std::string_view text, std::string& out, bool check_utf8,
                          unsigned* drifts) {
  if (canonicalize_direct(text, out, check_utf8, drifts)) return {};
  Scratch& s = scratch();
  Pull pull(text, check_utf8);
  Canonicalizer c(pull, out, s.keys, s.spill, s.members, s.order);
  if (c.value() && pull.finish()) {
    if (drifts != nullptr) *drifts = c.drifts();
    return {};
  }
  return std::unexpected(pull.error());
}

Result<void> canonicalize_keeping_drifting_floats(std::string_view text, std::string& out,
                                                  bool check_utf8) {
  // Nearly every text holds no drifting float, and then its canonical text is the one;
  // the direct walker only tells whether one drifts, so a text that holds one is walked
  // again, token by token.
  const std::size_t at = out.size();
  unsigned drifts = 0;
  if (canonicalize_direct(text, out, check_utf8, &drifts)) {
    if (drifts == 0) return {};
    out.resize(at);
  }
  Scratch& s = scratch();
  Pull pull(text, check_utf8);
  Canonicalizer c(pull, out, s.keys, s.spill, s.members, s.order);
  c.keep_drifting_floats();
  if (c.value() && pull.finish()) return {};
  return std::unexpected(pull.error());
}

bool canonicalize_correctly_rounded(std::string_view text, std::string& out, bool check_utf8) {
  Scratch& s = scratch();
  Pull pull(text, check_utf8);
  Canonicalizer c(pull, out, s.keys, s.spill, s.members, s.order);
  c.read_correctly_rounded();
  return c.value() && pull.finish();
}

Result<Digest> canonical_digest(std::string_view text, std::string& buffer, bool check_utf8,
                                unsigned* drifts) {
  if (std::optional<Digest> digest = canonical_digest_direct(text, buffer, check_utf8, drifts)) {
    return *digest;
  }
  {
    Scratch& s = scratch();
    Sha256Stream digest;
    buffer.clear();
    Pull pull(text, check_utf8);
    Canonicalizer c(pull, buffer, s.keys, s.spill, s.members, s.order, &digest);
    if (c.value() && pull.finish()) {
      c.flush_all();
      if (drifts != nullptr) *drifts = c.drifts();
      return digest.finish();
    }
    if (!c.must_restart()) return std::unexpected(pull.error());
  }
  // A long object out of order, found late: made whole, then hashed.
  buffer.clear();
  Result<void> written = canonicalize(text, buffer, check_utf8, drifts);
  if (!written) return std::unexpected(std::move(written.error()));
  return sha256(buffer);
}

}  // namespace qm::json
