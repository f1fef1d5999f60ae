// The one shape in which the system itself writes a document-index line,
// {"file":…,"line_hash":…,"revoked":…,"sources":[…]}, with texts of printable ASCII that
// need no escape, recognised without the JSON reader: whatever this accepts, the member
// reader reads to the same line_hash and sources; everything else is left to it. The
// index build meets one such line per tracked record. Header only, so that the build's
// loop inlines the cursor's steps; stateless, safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "json/plain_cursor.h"

namespace qm::document_line {

struct PlainDocument {
  std::string_view line_hash;  // without its quotes
  std::string_view sources;    // between the brackets, as json::for_each_text takes it
};

// The members of `line` when it has the plain shape exactly (no trailing CR, no white
// space); nullopt otherwise. Views point into `line`.
inline std::optional<PlainDocument> scan_plain_document(std::string_view line) {
  json::PlainCursor in(line);
  PlainDocument doc;
  std::string_view file;
  bool revoked = false;
  if (in.literal("{\"file\":") && in.text(file) && in.literal(",\"line_hash\":") &&
      in.text(doc.line_hash) && in.literal(",\"revoked\":") && in.boolean(revoked) &&
      in.literal(",\"sources\":") && in.texts(doc.sources) && in.literal("}") && in.at_end()) {
    return doc;
  }
  return std::nullopt;
}

}  // namespace qm::document_line
