#include "json/canonical.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/member_order.h"
#include "json/pull.h"
#include "json/writer.h"

namespace qm::json {

namespace {

// One member of an object being written: its decoded key (in the key arena) and where
// its canonical "key":value text sits in the output.
struct MemberText {
  std::uint64_t key_prefix;  // the key's first 8 bytes, big-endian, zero-padded
  std::size_t key_offset;
  std::size_t key_size;
  std::size_t start;
  std::size_t end;
};

// Orders keys by their first 8 bytes as one integer compare; equal prefixes (also a key
// and a longer key that extends it with zero bytes) go on to the bytes themselves.
std::uint64_t key_prefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = prefix << 8 | b;
  return prefix;
}

class Canonicalizer {
 public:
  Canonicalizer(Pull& pull, std::string& out, std::string& keys, std::string& spill,
                std::vector<MemberText>& members, std::vector<std::size_t>& order)
      : pull_(pull), out_(out), keys_(keys), spill_(spill), members_(members), order_(order) {}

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
      case Next::Number: return number();
      case Next::String: {
        std::string_view s;
        if (!pull_.read_string(s, scratch_)) return false;
        string(s);
        return true;
      }
      case Next::Array: return array();
      case Next::Object: return object();
    }
    return false;
  }

 private:
  bool number() {
    const char* start = pull_.position();
    Number n;
    if (!pull_.read_number(n)) return false;
    if (n.kind == Number::Kind::Double) {
      write_double_read_from(n.d, n.significand, n.exponent, out_);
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
      MemberText m{key_prefix(key), keys_.size(), key.size(), out_.size(), 0};
      keys_.append(key);
      if (members_.size() > base && !key_less(members_.back(), m)) sorted = false;
      string(key);
      out_.push_back(':');
      if (!value()) return false;
      m.end = out_.size();
      members_.push_back(m);
      if (!pull_.object_next(false, more, key, scratch_)) return false;
    }
    if (!sorted) reorder(base);
    out_.push_back('}');
    members_.resize(base);
    keys_.resize(keys_base);
    return true;
  }

  std::string_view key_of(const MemberText& m) const {
    return std::string_view(keys_).substr(m.key_offset, m.key_size);
  }

  bool key_less(const MemberText& a, const MemberText& b) const {
    if (a.key_prefix != b.key_prefix) return a.key_prefix < b.key_prefix;
    return key_of(a) < key_of(b);
  }

  bool key_equal(const MemberText& a, const MemberText& b) const {
    return a.key_prefix == b.key_prefix && key_of(a) == key_of(b);
  }

  // Rewrites the members written since `base` in key order, keeping only the last of
  // equal keys, as the value's object would hold them.
  void reorder(std::size_t base) {
    const std::size_t count = members_.size() - base;
    canonical_member_order(
        order_, base, count,
        [&](std::size_t a, std::size_t b) { return key_less(members_[a], members_[b]); },
        [&](std::size_t a, std::size_t b) { return key_equal(members_[a], members_[b]); });
    const std::size_t region = members_[base].start;
    spill_.assign(out_, region, out_.size() - region);
    out_.resize(region);
    for (std::size_t position : order_) {
      if (out_.size() > region) out_.push_back(',');
      const MemberText& m = members_[position];
      out_.append(spill_, m.start - region, m.end - m.start);
    }
  }

  Pull& pull_;
  std::string& out_;
  std::string& keys_;    // decoded keys of the objects open on the path
  std::string& spill_;   // an object's member texts while they are reordered
  std::vector<MemberText>& members_;
  std::vector<std::size_t>& order_;
  std::string scratch_;  // decoded strings and keys
};

}  // namespace

Result<void> canonicalize(std::string_view text, std::string& out, bool check_utf8) {
  thread_local std::string keys;
  thread_local std::string spill;
  thread_local std::vector<MemberText> members;
  thread_local std::vector<std::size_t> order;
  keys.clear();
  members.clear();
  Pull pull(text, check_utf8);
  Canonicalizer c(pull, out, keys, spill, members, order);
  if (c.value() && pull.finish()) return {};
  return std::unexpected(pull.error());
}

}  // namespace qm::json
