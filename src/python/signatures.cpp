// The signature table: one row per Python function, in registration order. A row gives
// the function's name, its text-signature docstring (what inspect.signature and help()
// show), the parameter names in order, how many leading ones are required, and the kind
// that decides each parameter's conversion. The extractor builds every argument message
// from these rows, so the docstrings, messages and conversions cannot disagree.
//
// Kinds: Name is text that becomes a path or part of a file name (qm_dir, path,
// data_file, source, target, layer, tokenizer) and so must not hold a NUL; Text is any
// other text; Opt* allow None. Only four functions have optional trailing parameters:
// track (token_count=None, tokenizer=None), revoke_by_author, revoke_section and
// revoke_by_author_token (reverse=False).
#include "python/binding.h"

namespace qm::py {
namespace {

using K = Kind;

// clang-format off
constexpr Signature kTable[kFunctionCount] = {
  {"init", "init(qm_dir)\n--\n\n", 1, 1,
   {"qm_dir"}, {K::Name}},
  {"author_add", "author_add(name, email, qm_dir)\n--\n\n", 3, 3,
   {"name", "email", "qm_dir"}, {K::Text, K::Text, K::Name}},
  {"author_query", "author_query(qm_dir, name, email)\n--\n\n", 3, 3,
   {"qm_dir", "name", "email"}, {K::Name, K::OptText, K::OptText}},
  {"register_section",
   "register_section(path, authors, contributors, license, year, qm_dir)\n--\n\n", 6, 6,
   {"path", "authors", "contributors", "license", "year", "qm_dir"},
   {K::Name, K::TextList, K::TextList, K::Text, K::Text, K::Name}},
  {"track", "track(data, file, sources, qm_dir, token_count=None, tokenizer=None)\n--\n\n", 6, 4,
   {"data", "file", "sources", "qm_dir", "token_count", "tokenizer"},
   {K::Json, K::Text, K::TextList, K::Name, K::OptU64, K::OptName}},
  {"index_document", "index_document(qm_dir, line_hash, file, sources)\n--\n\n", 4, 4,
   {"qm_dir", "line_hash", "file", "sources"}, {K::Name, K::Text, K::Text, K::TextList}},
  {"lookup_document", "lookup_document(qm_dir, line_hash)\n--\n\n", 2, 2,
   {"qm_dir", "line_hash"}, {K::Name, K::Text}},
  {"read_all_documents", "read_all_documents(qm_dir)\n--\n\n", 1, 1,
   {"qm_dir"}, {K::Name}},
  {"token_index_write_pid", "token_index_write_pid(qm_dir, tokenizer, token_count, sources)\n--\n\n",
   4, 4, {"qm_dir", "tokenizer", "token_count", "sources"},
   {K::Name, K::Name, K::U64, K::TextList}},
  {"token_index_merge_pid_files", "token_index_merge_pid_files(qm_dir, tokenizer)\n--\n\n", 2, 2,
   {"qm_dir", "tokenizer"}, {K::Name, K::Name}},
  {"token_index_list_tokenizers", "token_index_list_tokenizers(qm_dir)\n--\n\n", 1, 1,
   {"qm_dir"}, {K::Name}},
  {"token_index_token_status", "token_index_token_status(qm_dir, tokenizer)\n--\n\n", 2, 2,
   {"qm_dir", "tokenizer"}, {K::Name, K::Name}},
  {"token_index_revoke_by_sources",
   "token_index_revoke_by_sources(qm_dir, tokenizer, target_sources)\n--\n\n", 3, 3,
   {"qm_dir", "tokenizer", "target_sources"}, {K::Name, K::Name, K::TextSet}},
  {"token_index_build_binary_index", "token_index_build_binary_index(qm_dir, tokenizer)\n--\n\n",
   2, 2, {"qm_dir", "tokenizer"}, {K::Name, K::Name}},
  {"blame", "blame(qm_dir, file, line_content)\n--\n\n", 3, 3,
   {"qm_dir", "file", "line_content"}, {K::Name, K::Text, K::Text}},
  {"blame_diff",
   "blame_diff(old_lines, new_lines)\n--\n\n"
   "Compute line-level diff opcodes for blame attribution.\n"
   "\n"
   "Returns (tag, i1, i2, j1, j2) tuples compatible with\n"
   "difflib.SequenceMatcher.get_opcodes().",
   2, 2, {"old_lines", "new_lines"}, {K::TextList, K::TextList}},
  {"show_by_author", "show_by_author(qm_dir, author_name)\n--\n\n", 2, 2,
   {"qm_dir", "author_name"}, {K::Name, K::Text}},
  {"show_by_author_token", "show_by_author_token(qm_dir, author_name, tokenizer)\n--\n\n", 3, 3,
   {"qm_dir", "author_name", "tokenizer"}, {K::Name, K::Text, K::Name}},
  {"show_by_section", "show_by_section(qm_dir, section_hash)\n--\n\n", 2, 2,
   {"qm_dir", "section_hash"}, {K::Name, K::Text}},
  {"show_by_license", "show_by_license(qm_dir, license)\n--\n\n", 2, 2,
   {"qm_dir", "license"}, {K::Name, K::Text}},
  {"revoke_by_author", "revoke_by_author(qm_dir, author_name, reverse=False)\n--\n\n", 3, 2,
   {"qm_dir", "author_name", "reverse"}, {K::Name, K::Text, K::Bool}},
  {"revoke_section", "revoke_section(qm_dir, section_hash, reverse=False)\n--\n\n", 3, 2,
   {"qm_dir", "section_hash", "reverse"}, {K::Name, K::Text, K::Bool}},
  {"revoke_by_author_token",
   "revoke_by_author_token(qm_dir, author_name, tokenizer, reverse=False)\n--\n\n", 4, 3,
   {"qm_dir", "author_name", "tokenizer", "reverse"}, {K::Name, K::Text, K::Name, K::Bool}},
  {"purge_revoked", "purge_revoked(qm_dir, data_file, dry_run)\n--\n\n", 3, 3,
   {"qm_dir", "data_file", "dry_run"}, {K::Name, K::Name, K::Bool}},
  {"purge_by_author_indexd",
   "purge_by_author_indexd(qm_dir, author_name, data_file, dry_run)\n--\n\n", 4, 4,
   {"qm_dir", "author_name", "data_file", "dry_run"}, {K::Name, K::Text, K::Name, K::Bool}},
  {"purge_reverse", "purge_reverse(qm_dir, data_file)\n--\n\n", 2, 2,
   {"qm_dir", "data_file"}, {K::Name, K::Name}},
  {"clean", "clean(qm_dir, split)\n--\n\n", 2, 2,
   {"qm_dir", "split"}, {K::Name, K::Bool}},
  {"merge_absorb", "merge_absorb(source, target)\n--\n\n", 2, 2,
   {"source", "target"}, {K::Name, K::Name}},
  {"build_index", "build_index(qm_dir)\n--\n\n", 1, 1,
   {"qm_dir"}, {K::Name}},
  {"generate_forget_set", "generate_forget_set(qm_dir, tokenizer)\n--\n\n", 2, 2,
   {"qm_dir", "tokenizer"}, {K::Name, K::Name}},
  {"write_forget_set", "write_forget_set(path, bitmask)\n--\n\n", 2, 2,
   {"path", "bitmask"}, {K::Name, K::Bytes}},
  {"jsonl_read", "jsonl_read(path)\n--\n\n", 1, 1,
   {"path"}, {K::Name}},
  {"jsonl_append", "jsonl_append(path, record)\n--\n\n", 2, 2,
   {"path", "record"}, {K::Name, K::Json}},
  {"shard_path_str", "shard_path_str(qm_dir, layer, hash_hex)\n--\n\n", 3, 3,
   {"qm_dir", "layer", "hash_hex"}, {K::Name, K::Name, K::Text}},
  {"shard_read", "shard_read(qm_dir, layer, hash_hex)\n--\n\n", 3, 3,
   {"qm_dir", "layer", "hash_hex"}, {K::Name, K::Name, K::Text}},
  {"shard_iterate_all", "shard_iterate_all(qm_dir, layer)\n--\n\n", 2, 2,
   {"qm_dir", "layer"}, {K::Name, K::Name}},
  {"oplog_append", "oplog_append(qm_dir, operation, detail)\n--\n\n", 3, 3,
   {"qm_dir", "operation", "detail"}, {K::Name, K::Text, K::Text}},
  {"compute_hash", "compute_hash(data)\n--\n\n", 1, 1,
   {"data"}, {K::Json}},
};
// clang-format on

constexpr bool is_name_kind(Kind k) { return k == K::Name || k == K::OptName; }

constexpr bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Paths and file-name parts are exactly the parameters with these names; a text of any
// other name (a hash, a file recorded as data, an author name) may hold any character.
constexpr bool names_a_path(const char* param) {
  for (const char* n : {"qm_dir", "path", "data_file", "source", "target", "layer", "tokenizer"}) {
    if (same(param, n)) return true;
  }
  return false;
}

constexpr bool table_is_consistent() {
  for (const Signature& s : kTable) {
    if (s.param_count < 1 || s.param_count > kMaxParams) return false;
    if (s.required < 1 || s.required > s.param_count) return false;
    int json_params = 0;
    for (int i = 0; i < s.param_count; ++i) {
      if (s.params[i] == nullptr) return false;
      if (is_name_kind(s.kinds[i]) != names_a_path(s.params[i])) return false;
      if (s.kinds[i] == K::Json) ++json_params;
    }
    // Call::unpack keeps one pending object for the deferred JSON conversion.
    if (json_params > 1) return false;
  }
  return true;
}
static_assert(table_is_consistent());

static_assert(same(kTable[static_cast<int>(Fn::init)].name, "init"));
static_assert(same(kTable[static_cast<int>(Fn::blame_diff)].name, "blame_diff"));
static_assert(same(kTable[static_cast<int>(Fn::write_forget_set)].name, "write_forget_set"));
static_assert(same(kTable[static_cast<int>(Fn::compute_hash)].name, "compute_hash"));

}  // namespace

const Signature& signature(Fn fn) { return kTable[static_cast<int>(fn)]; }

}  // namespace qm::py
