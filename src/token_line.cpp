#include "token_line.h"

#include "json/plain_cursor.h"

namespace qm::token_line {

std::optional<PlainEntry> scan_plain_entry(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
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
    ok = in.count(entry.token_count) && in.literal(",\"sources\":") &&
         in.texts(entry.sources) && in.literal(",\"tokenizer\":") && in.text(entry.tokenizer) &&
         in.literal(",\"revoked\":") && in.boolean(entry.revoked) && in.literal("}");
  } else {
    return std::nullopt;
  }
  if (!ok || !in.at_end()) return std::nullopt;
  return entry;
}

}  // namespace qm::token_line
