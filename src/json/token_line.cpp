#include "json/token_line.h"

#include <cstring>

#include "json/plain_cursor.h"
#include "util/hex.h"
#include "util/lines.h"

namespace qm::token_line {

std::optional<PlainEntry> scan_plain_entry(std::string_view line) {
  line = drop_trailing_cr(line);
  json::PlainCursor in(line);
  PlainEntry entry;
  bool ok;
  if (in.literal("{\"revoked\":")) {
    entry.form = Form::Sorted;
    ok = in.boolean(entry.revoked) && in.literal(",\"sources\":") && in.texts(entry.sources) &&
         in.literal(",\"token_count\":") && in.count(entry.token_count) &&
         in.literal(",\"tokenizer\":") && in.text(entry.tokenizer) && in.literal("}");
  } else if (in.literal("{\"token_count\":")) {
    entry.form = Form::EntryText;
    ok = in.count(entry.token_count) && in.literal(",\"sources\":") && in.texts(entry.sources) &&
         in.literal(",\"tokenizer\":") && in.text(entry.tokenizer) && in.literal(",\"revoked\":") &&
         in.boolean(entry.revoked) && in.literal("}");
  } else {
    return std::nullopt;
  }
  if (!ok || !in.at_end()) return std::nullopt;
  return entry;
}

bool scan_hex_sources_entry(std::string_view line, HexSourcesEntry& out) {
  line = drop_trailing_cr(line);
  json::PlainCursor in(line);
  if (in.literal("{\"revoked\":false,\"sources\":[")) {
    out.revoked = false;
  } else if (in.literal("{\"revoked\":true,\"sources\":[")) {
    out.revoked = true;
  } else {
    return false;
  }
  out.key_count = 0;
  if (in.p < in.end && *in.p != ']') {
    for (;;) {
      // A quote, 64 digits, a quote, then a comma or the closing bracket.
      if (in.end - in.p < 67 || in.p[0] != '"' || in.p[65] != '"') return false;
      if (out.key_count == HexSourcesEntry::kMaxKeys) return false;
      std::uint8_t* key = out.keys[out.key_count].data();
      if (!decode_hex16<HexCase::kEither>(in.p + 1, key) ||
          !decode_hex16<HexCase::kEither>(in.p + 33, key + 16)) {
        return false;
      }
      ++out.key_count;
      in.p += 66;
      if (*in.p != ',') break;
      ++in.p;
    }
  }
  std::uint64_t token_count;
  std::string_view tokenizer;
  return in.literal("],\"token_count\":") && in.count(token_count) &&
         in.literal(",\"tokenizer\":") && in.text(tokenizer) && in.literal("}") && in.at_end();
}

}  // namespace qm::token_line
