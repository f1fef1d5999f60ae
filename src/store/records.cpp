#include "store/records.h"

#include <algorithm>
#include <array>
#include <bit>

#include "json/pull.h"
#include "json/writer.h"

namespace qm {

namespace {

using json::JsonValue;
using json::Kind;
using json::Next;
using json::Pull;

enum class FieldType : std::uint8_t { Text, TextList, Bool, Count };

// One declared field of a record: its member name, its type and where it is stored.
struct Field {
  std::string_view name;
  FieldType type;
  void* target;
};

// Reads one field's value from the text by its strict type; false when the value is of
// another kind or does not parse.
bool read_field(Pull& pull, const Field& field, std::string& scratch) {
  Next next;
  if (!pull.peek_value(next)) return false;
  switch (field.type) {
    case FieldType::Text: {
      std::string_view s;
      if (next != Next::String || !pull.read_string(s, scratch)) return false;
      static_cast<std::string*>(field.target)->assign(s);
      return true;
    }
    case FieldType::TextList: {
      auto& list = *static_cast<std::vector<std::string>*>(field.target);
      bool more;
      if (next != Next::Array || !pull.begin_array() || !pull.array_next(true, more)) {
        return false;
      }
      while (more) {
        std::string_view s;
        if (!pull.peek_value(next) || next != Next::String || !pull.read_string(s, scratch)) {
          return false;
        }
        list.emplace_back(s);
        if (!pull.array_next(false, more)) return false;
      }
      return true;
    }
    case FieldType::Bool:
      if ((next != Next::True && next != Next::False) || !pull.read_literal(next)) return false;
      *static_cast<bool*>(field.target) = next == Next::True;
      return true;
    case FieldType::Count: {
      // Only an integer token from 0 to 2^64 - 1 reads: the reader gives the unsigned
      // kind to exactly those, never to a fraction, an exponent or a negative number.
      json::Number number;
      if (next != Next::Number || !pull.read_number(number)) return false;
      if (number.kind != json::Number::Kind::UInt) return false;
      *static_cast<std::uint64_t*>(field.target) = number.u;
      return true;
    }
  }
  return false;
}

// Reads a record straight from a line in one pass: an object whose members may come in
// any order (unknown ones skipped but still checked, a declared one given twice
// refused), or an array of the fields in declaration order. `required` has bit i set
// for each field that must occur; the required fields come first, so an array may stop
// after them. The line must still be one whole, valid JSON text.
bool read_record_text(std::string_view line, const Field* fields, std::size_t count,
                      unsigned required) {
  Pull pull(line, true);
  std::string scratch;
  Next next;
  if (!pull.peek_value(next)) return false;
  unsigned seen = 0;
  bool more;
  if (next == Next::Object) {
    std::string_view key;
    if (!pull.begin_object() || !pull.object_next(true, more, key, scratch)) return false;
    while (more) {
      std::size_t i = 0;
      while (i < count && fields[i].name != key) ++i;
      if (i == count) {
        if (!pull.skip_value()) return false;
      } else {
        if ((seen & (1u << i)) != 0) return false;
        seen |= 1u << i;
        if (!read_field(pull, fields[i], scratch)) return false;
      }
      if (!pull.object_next(false, more, key, scratch)) return false;
    }
  } else if (next == Next::Array) {
    const std::size_t least = static_cast<std::size_t>(std::popcount(required));
    if (!pull.begin_array()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!pull.array_next(i == 0, more)) return false;
      if (!more) {
        if (i < least) return false;
        break;
      }
      if (!read_field(pull, fields[i], scratch)) return false;
      seen |= 1u << i;
    }
    // All fields read: the array must end here.
    if (seen == (1u << count) - 1) {
      if (!pull.array_next(false, more) || more) return false;
    }
  } else {
    return false;
  }
  return (seen & required) == required && pull.finish();
}

bool text_from_value(const JsonValue& v, std::string& out) {
  if (v.kind() != Kind::String) return false;
  out = v.as_string();
  return true;
}

bool text_list_from_value(const JsonValue& v, std::vector<std::string>& out) {
  if (v.kind() != Kind::Array) return false;
  for (const auto& element : v.as_array()) {
    if (element.kind() != Kind::String) return false;
    out.push_back(element.as_string());
  }
  return true;
}

bool field_from_value(const JsonValue& v, const Field& field) {
  switch (field.type) {
    case FieldType::Text:
      return text_from_value(v, *static_cast<std::string*>(field.target));
    case FieldType::TextList:
      return text_list_from_value(v, *static_cast<std::vector<std::string>*>(field.target));
    case FieldType::Bool:
      if (v.kind() != Kind::Bool) return false;
      *static_cast<bool*>(field.target) = v.as_bool();
      return true;
    case FieldType::Count:
      // A signed or float value does not read, even when it is a whole number.
      if (v.kind() != Kind::UInt) return false;
      *static_cast<std::uint64_t*>(field.target) = v.as_uint();
      return true;
  }
  return false;
}

// The same acceptance rule over a value. An object holds each key once, so the
// duplicate rule has nothing to find here.
bool read_record_value(const JsonValue& value, const Field* fields, std::size_t count,
                       unsigned required) {
  if (value.kind() == Kind::Object) {
    for (std::size_t i = 0; i < count; ++i) {
      const JsonValue* member = value.find(fields[i].name);
      if (member == nullptr) {
        if ((required & (1u << i)) != 0) return false;
        continue;
      }
      if (!field_from_value(*member, fields[i])) return false;
    }
    return true;
  }
  if (value.kind() == Kind::Array) {
    const auto& elements = value.as_array();
    if (elements.size() > count ||
        elements.size() < static_cast<std::size_t>(std::popcount(required))) {
      return false;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!field_from_value(elements[i], fields[i])) return false;
    }
    return true;
  }
  return false;
}

void write_text_list(const std::vector<std::string>& list, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(list[i], out);
  }
  out.push_back(']');
}

void write_bool(bool b, std::string& out) {
  if (b) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

JsonValue text_list_value(const std::vector<std::string>& list) {
  json::Array elements;
  elements.reserve(list.size());
  for (const auto& s : list) elements.push_back(JsonValue::string(s));
  return JsonValue::array(std::move(elements));
}

// Field tables in declaration order, which is also the order of the array forms.
std::array<Field, 4> author_fields(Author& a) {
  return {{{"id", FieldType::Text, &a.id},
           {"name", FieldType::Text, &a.name},
           {"email", FieldType::Text, &a.email},
           {"revoked", FieldType::Bool, &a.revoked}}};
}
// `revoked` may be absent from an author (it then stays false).
constexpr unsigned kAuthorRequired = 0b0111;

std::array<Field, 6> section_fields(Section& s) {
  return {{{"section_hash", FieldType::Text, &s.section_hash},
           {"path", FieldType::Text, &s.path},
           {"authors", FieldType::TextList, &s.authors},
           {"contributors", FieldType::TextList, &s.contributors},
           {"license", FieldType::Text, &s.license},
           {"year", FieldType::Text, &s.year}}};
}
constexpr unsigned kSectionRequired = 0b111111;

std::array<Field, 3> document_fields(DocumentRecord& d) {
  return {{{"line_hash", FieldType::Text, &d.line_hash},
           {"file", FieldType::Text, &d.file},
           {"sources", FieldType::TextList, &d.sources}}};
}
constexpr unsigned kDocumentRequired = 0b111;

std::array<Field, 4> token_entry_fields(TokenIndexEntry& e) {
  return {{{"token_count", FieldType::Count, &e.token_count},
           {"sources", FieldType::TextList, &e.sources},
           {"tokenizer", FieldType::Text, &e.tokenizer},
           {"revoked", FieldType::Bool, &e.revoked}}};
}
constexpr unsigned kTokenEntryRequired = 0b1111;

template <class Record, class FieldsOf>
std::optional<Record> record_from_text(std::string_view line, FieldsOf fields_of,
                                       unsigned required) {
  Record record;
  const auto fields = fields_of(record);
  if (!read_record_text(line, fields.data(), fields.size(), required)) return std::nullopt;
  return record;
}

template <class Record, class FieldsOf>
std::optional<Record> record_from_value(const JsonValue& value, FieldsOf fields_of,
                                        unsigned required) {
  Record record;
  const auto fields = fields_of(record);
  if (!read_record_value(value, fields.data(), fields.size(), required)) return std::nullopt;
  return record;
}

// The writers walk the same tables as the readers, so a member is named in one place.
// They only read through the table's pointers; the tables take a mutable record for the
// readers' sake, hence the const_casts of the callers below.
void write_field(const Field& field, std::string& out) {
  switch (field.type) {
    case FieldType::Text:
      json::write_string(*static_cast<const std::string*>(field.target), out);
      return;
    case FieldType::TextList:
      write_text_list(*static_cast<const std::vector<std::string>*>(field.target), out);
      return;
    case FieldType::Bool:
      write_bool(*static_cast<const bool*>(field.target), out);
      return;
    case FieldType::Count:
      json::write_uint(*static_cast<const std::uint64_t*>(field.target), out);
      return;
  }
}

// The compact object of the fields in declaration order (the stored line's order).
template <std::size_t N>
void write_record_text(const std::array<Field, N>& fields, std::string& out) {
  char separator = '{';
  for (const Field& field : fields) {
    out.push_back(separator);
    separator = ',';
    // Member names are plain ASCII words: quoted as they are.
    out.push_back('"');
    out.append(field.name);
    out.append("\":", 2);
    write_field(field, out);
  }
  out.push_back('}');
}

JsonValue field_value(const Field& field) {
  switch (field.type) {
    case FieldType::Text:
      return JsonValue::string(*static_cast<const std::string*>(field.target));
    case FieldType::TextList:
      return text_list_value(*static_cast<const std::vector<std::string>*>(field.target));
    case FieldType::Bool:
      return JsonValue::boolean(*static_cast<const bool*>(field.target));
    case FieldType::Count:
      return JsonValue::uint(*static_cast<const std::uint64_t*>(field.target));
  }
  return JsonValue();
}

// The value form: the same members, sorted by name as every object is.
template <std::size_t N>
JsonValue record_to_value(const std::array<Field, N>& fields) {
  json::Object members;
  members.reserve(N);
  for (const Field& field : fields) {
    members.emplace_back(std::string(field.name), field_value(field));
  }
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  return JsonValue::sorted_object(std::move(members));
}

}  // namespace

std::optional<Author> read_author(std::string_view line) {
  return record_from_text<Author>(line, author_fields, kAuthorRequired);
}

std::optional<Section> read_section(std::string_view line) {
  return record_from_text<Section>(line, section_fields, kSectionRequired);
}

std::optional<DocumentRecord> read_document_record(std::string_view line) {
  return record_from_text<DocumentRecord>(line, document_fields, kDocumentRequired);
}

std::optional<TokenIndexEntry> read_token_index_entry(std::string_view line) {
  return record_from_text<TokenIndexEntry>(line, token_entry_fields, kTokenEntryRequired);
}

std::optional<DocumentRecord> document_record_from_value(const json::JsonValue& value) {
  return record_from_value<DocumentRecord>(value, document_fields, kDocumentRequired);
}

std::optional<TokenIndexEntry> token_index_entry_from_value(const json::JsonValue& value) {
  return record_from_value<TokenIndexEntry>(value, token_entry_fields, kTokenEntryRequired);
}

std::string author_to_json(const Author& author) {
  std::string out;
  out.reserve(128);
  write_record_text(author_fields(const_cast<Author&>(author)), out);
  return out;
}

std::string section_to_json(const Section& section) {
  std::string out;
  out.reserve(256);
  write_record_text(section_fields(const_cast<Section&>(section)), out);
  return out;
}

void token_index_entry_to_json(const TokenIndexEntry& entry, std::string& out) {
  write_record_text(token_entry_fields(const_cast<TokenIndexEntry&>(entry)), out);
}

json::JsonValue document_record_to_value(const DocumentRecord& record) {
  return record_to_value(document_fields(const_cast<DocumentRecord&>(record)));
}

json::JsonValue token_index_entry_to_value(const TokenIndexEntry& entry) {
  return record_to_value(token_entry_fields(const_cast<TokenIndexEntry&>(entry)));
}

}  // namespace qm
