// The rules the signature table (expanded in binding.h from the list in functions.h)
// must keep, checked at compile time, and the docstrings built from its rows. A
// docstring opens with the text signature that inspect.signature and help() show; the
// extractor builds every argument message from the same rows, so the docstrings,
// messages and conversions cannot disagree.
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "python/binding.h"

namespace qm::py {
namespace {

using K = Kind;

constexpr bool is_name_kind(Kind k) { return k == K::Name || k == K::OptName; }

// The path of register_section is recorded as text and never opened, so it may hold
// any character, a NUL included: the one parameter whose name is a path's elsewhere but
// whose kind is not.
constexpr bool recorded_path(const Signature& s, const Param& p) {
  return same_text(s.name, "register_section") && same_text(p.name, "path");
}

// Whether a text is opened follows from what the parameter is called: a name that one
// row gives a path kind has one in every row (recorded_path aside), so no row takes a
// qm_dir or a tokenizer as plain text that may hold a NUL.
constexpr bool path_kind_agrees(const Signature& s, const Param& p) {
  if (recorded_path(s, p)) return !is_name_kind(p.kind);
  for (const Signature& other : kSignatures) {
    for (int j = 0; j < other.param_count; ++j) {
      const Param& q = other.params[j];
      if (same_text(q.name, p.name) && !recorded_path(other, q) &&
          is_name_kind(q.kind) != is_name_kind(p.kind)) {
        return false;
      }
    }
  }
  return true;
}

// The default a parameter shows in the text signature; nullptr for a kind that has none.
constexpr const char* default_text(Kind k) {
  switch (k) {
    case K::OptText:
    case K::OptName:
    case K::OptU64:
      return "None";
    case K::Bool:
      return "False";
    default:
      return nullptr;
  }
}

constexpr bool table_is_consistent() {
  for (const Signature& s : kSignatures) {
    if (s.param_count < 1 || s.param_count > kMaxParams) return false;
    if (s.required < 1) return false;
    int json_params = 0;
    for (int i = 0; i < s.param_count; ++i) {
      const Param& p = s.params[i];
      // Defaults only trail: the extractor fills the first `required` as required.
      if (p.has_default != (i >= s.required)) return false;
      if (p.has_default && default_text(p.kind) == nullptr) return false;
      if (!path_kind_agrees(s, p)) return false;
      for (int j = 0; j < i; ++j) {
        if (same_text(s.params[j].name, p.name)) return false;
      }
      if (p.kind == K::Json) ++json_params;
    }
    // Call::unpack keeps one pending object for the deferred JSON conversion.
    if (json_params > 1) return false;
  }
  return true;
}
static_assert(table_is_consistent());

constexpr std::size_t length(const char* text) { return std::string_view(text).size(); }

// "name(a, b, c=None)\n--\n\n" followed by the summary, as one text.
template <class Out>
constexpr void write_docstring(const Signature& s, Out&& out) {
  out(s.name);
  out("(");
  for (int i = 0; i < s.param_count; ++i) {
    if (i > 0) out(", ");
    out(s.params[i].name);
    if (s.params[i].has_default) {
      out("=");
      out(default_text(s.params[i].kind));
    }
  }
  out(")\n--\n\n");
  out(s.summary);
}

constexpr std::size_t docstring_length(const Signature& s) {
  std::size_t n = 0;
  write_docstring(s, [&n](const char* piece) { n += length(piece); });
  return n;
}

template <int I>
constexpr auto build_docstring() {
  std::array<char, docstring_length(kSignatures[I]) + 1> text{};
  std::size_t at = 0;
  write_docstring(kSignatures[I], [&](const char* piece) {
    for (; *piece != '\0'; ++piece) text[at++] = *piece;
  });
  return text;
}

template <int I>
constexpr auto kDocstring = build_docstring<I>();

template <std::size_t... I>
constexpr std::array<const char*, kFunctionCount> docstring_table(std::index_sequence<I...>) {
  return {kDocstring<static_cast<int>(I)>.data()...};
}

constexpr std::array<const char*, kFunctionCount> kDocstrings =
    docstring_table(std::make_index_sequence<kFunctionCount>());

}  // namespace

const char* docstring(Fn fn) { return kDocstrings[static_cast<std::size_t>(fn)]; }

}  // namespace qm::py
