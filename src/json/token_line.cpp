/*
 * Recognises token-index lines by matching their exact bytes in one pass with a PlainCursor,
 * without building a JSON value. Each scanner first drops one trailing CR. It then picks the shape
 * by the opening literal, reads the fields in that shape's order, and succeeds only when the
 * cursor stops exactly at the line's end.
 */
#include "json/token_line.h"

#include "json/plain_cursor.h"
#include "util/lines.h"

namespace qm::token_line {

std::optional<PlainEntry> scan_plain_entry(std::string_view line) {
  line = drop_trailing_cr(line);
  json::PlainCursor in(line);
  PlainEntry entry;
  bool ok;
  // The opening literal decides the form, and a line that matches neither is rejected before any
  // field is read.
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
  // The revoked flag sits inside the opening literal, so each value needs its own match.
  if (in.literal("{\"revoked\":false,\"sources\":[")) {
    out.revoked = false;
  } else if (in.literal("{\"revoked\":true,\"sources\":[")) {
    out.revoked = true;
  } else {
    return false;
  }
  if (!in.hex_keys(out.keys, out.key_count)) return false;
  // The count and tokenizer are read only to check the rest of the line, and their values are
  // dropped.
  std::uint64_t token_count;
  std::string_view tokenizer;
  return in.literal("],\"token_count\":") && in.count(token_count) &&
         in.literal(",\"tokenizer\":") && in.text(tokenizer) && in.literal("}") && in.at_end();
}

}  // namespace qm::token_line
