// The four typed records and their JSON forms. Readers take a line's bytes straight
// (one pass of the JSON reader core, no generic value built) or a JsonValue, and report
// only whether the record reads: the caller passes over a line that does not. Member
// order is free, unknown members are skipped, a declared member given twice makes the
// record not read, the array form lists the fields in declaration order, field types are
// strict. Record writers lay out members in declaration order. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace qm {

struct Author {
  std::string id;
  std::string name;
  std::string email;
  bool revoked = false;  // false when the member is absent
  friend bool operator==(const Author&, const Author&) = default;
};

struct Section {
  std::string section_hash;
  std::string path;
  std::vector<std::string> authors;
  std::vector<std::string> contributors;
  std::string license;
  std::string year;
  friend bool operator==(const Section&, const Section&) = default;
};

struct DocumentRecord {
  std::string line_hash;
  std::string file;
  std::vector<std::string> sources;
  friend bool operator==(const DocumentRecord&, const DocumentRecord&) = default;
};

struct TokenIndexEntry {
  std::uint64_t token_count = 0;
  std::vector<std::string> sources;
  std::string tokenizer;
  bool revoked = false;  // required when read
  friend bool operator==(const TokenIndexEntry&, const TokenIndexEntry&) = default;
};

// Readers from one line of JSON text (a trailing CR counts as whitespace). nullopt when
// the line does not read as the record.
std::optional<Author> read_author(std::string_view line);
std::optional<Section> read_section(std::string_view line);
std::optional<DocumentRecord> read_document_record(std::string_view line);
std::optional<TokenIndexEntry> read_token_index_entry(std::string_view line);

// Readers from a JsonValue, by the same acceptance rules.
std::optional<DocumentRecord> document_record_from_value(const json::JsonValue& value);
std::optional<TokenIndexEntry> token_index_entry_from_value(const json::JsonValue& value);

// {"id":…,"name":…,"email":…,"revoked":…}, no line feed.
std::string author_to_json(const Author& author);
// {"section_hash":…,"path":…,"authors":[…],"contributors":[…],"license":…,"year":…}.
std::string section_to_json(const Section& section);
// Appends {"token_count":…,"sources":[…],"tokenizer":…,"revoked":…}, no line feed.
void token_index_entry_to_json(const TokenIndexEntry& entry, std::string& out);

// The object with the members line_hash, file, sources (so sorted: file, line_hash,
// sources).
json::JsonValue document_record_to_value(const DocumentRecord& record);
// The object with the four members (sorted: revoked, sources, token_count, tokenizer).
json::JsonValue token_index_entry_to_value(const TokenIndexEntry& entry);

}  // namespace qm
