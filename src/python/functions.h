// The one list of the module's functions, in registration order: each row gives the
// function's name, the text its docstring carries after the signature ("" for none) and
// its parameters in order. REQ(name, Kind) is a required parameter; DEF(name, Kind) one
// with a default (None for the Opt* kinds, False for Bool), which only trailing ones have.
// The Fn enum, the entry declarations, the signature table and the method table are all
// expanded from it, so adding or renaming a function is an edit of its row alone (and of
// the entry that defines it, which the build then demands).
//
// Kinds: Name is text that becomes a path or part of a file name and so must not hold a
// NUL; the rows below are the one list of those parameters. Text is any other text
// (register_section's path too: it is recorded, never opened); Opt* allow None.
#pragma once

// clang-format off
#define QM_FUNCTIONS(ROW, REQ, DEF)                                                          \
  ROW(init, "", REQ(qm_dir, Name))                                                           \
  ROW(author_add, "", REQ(name, Text), REQ(email, Text), REQ(qm_dir, Name))                  \
  ROW(author_query, "", REQ(qm_dir, Name), REQ(name, OptText), REQ(email, OptText))          \
  ROW(register_section, "", REQ(path, Text), REQ(authors, TextList),                         \
      REQ(contributors, TextList), REQ(license, Text), REQ(year, Text), REQ(qm_dir, Name))   \
  ROW(track, "", REQ(data, Json), REQ(file, Text), REQ(sources, TextList),                   \
      REQ(qm_dir, Name), DEF(token_count, OptU64), DEF(tokenizer, OptName))                  \
  ROW(index_document, "", REQ(qm_dir, Name), REQ(line_hash, Text), REQ(file, Text),          \
      REQ(sources, TextList))                                                                \
  ROW(lookup_document, "", REQ(qm_dir, Name), REQ(line_hash, Text))                          \
  ROW(read_all_documents, "", REQ(qm_dir, Name))                                             \
  ROW(token_index_write_pid, "", REQ(qm_dir, Name), REQ(tokenizer, Name),                    \
      REQ(token_count, U64), REQ(sources, TextList))                                         \
  ROW(token_index_merge_pid_files, "", REQ(qm_dir, Name), REQ(tokenizer, Name))              \
  ROW(token_index_list_tokenizers, "", REQ(qm_dir, Name))                                    \
  ROW(token_index_token_status, "", REQ(qm_dir, Name), REQ(tokenizer, Name))                 \
  ROW(token_index_revoke_by_sources, "", REQ(qm_dir, Name), REQ(tokenizer, Name),            \
      REQ(target_sources, TextSet))                                                          \
  ROW(token_index_build_binary_index, "", REQ(qm_dir, Name), REQ(tokenizer, Name))           \
  ROW(blame, "", REQ(qm_dir, Name), REQ(file, Text), REQ(line_content, Text))                \
  ROW(blame_diff,                                                                            \
      "Compute line-level diff opcodes for blame attribution.\n"                             \
      "\n"                                                                                   \
      "Returns (tag, i1, i2, j1, j2) tuples compatible with\n"                               \
      "difflib.SequenceMatcher.get_opcodes().",                                              \
      REQ(old_lines, Lines), REQ(new_lines, Lines))                                    \
  ROW(show_by_author, "", REQ(qm_dir, Name), REQ(author_name, Text))                         \
  ROW(show_by_author_token, "", REQ(qm_dir, Name), REQ(author_name, Text),                   \
      REQ(tokenizer, Name))                                                                  \
  ROW(show_by_section, "", REQ(qm_dir, Name), REQ(section_hash, Text))                       \
  ROW(show_by_license, "", REQ(qm_dir, Name), REQ(license, Text))                            \
  ROW(revoke_by_author, "", REQ(qm_dir, Name), REQ(author_name, Text), DEF(reverse, Bool))   \
  ROW(revoke_section, "", REQ(qm_dir, Name), REQ(section_hash, Text), DEF(reverse, Bool))    \
  ROW(revoke_by_author_token, "", REQ(qm_dir, Name), REQ(author_name, Text),                 \
      REQ(tokenizer, Name), DEF(reverse, Bool))                                              \
  ROW(purge_revoked, "", REQ(qm_dir, Name), REQ(data_file, Name), REQ(dry_run, Bool))        \
  ROW(purge_by_author_indexd, "", REQ(qm_dir, Name), REQ(author_name, Text),                 \
      REQ(data_file, Name), REQ(dry_run, Bool))                                              \
  ROW(purge_reverse, "", REQ(qm_dir, Name), REQ(data_file, Name))                            \
  ROW(clean, "", REQ(qm_dir, Name), REQ(split, Bool))                                        \
  ROW(merge_absorb, "", REQ(source, Name), REQ(target, Name))                                \
  ROW(build_index, "", REQ(qm_dir, Name))                                                    \
  ROW(generate_forget_set, "", REQ(qm_dir, Name), REQ(tokenizer, Name))                      \
  ROW(write_forget_set, "", REQ(path, Name), REQ(bitmask, Bytes))                            \
  ROW(jsonl_read, "", REQ(path, Name))                                                       \
  ROW(jsonl_append, "", REQ(path, Name), REQ(record, Json))                                  \
  ROW(shard_path_str, "", REQ(qm_dir, Name), REQ(layer, Name), REQ(hash_hex, Text))          \
  ROW(shard_read, "", REQ(qm_dir, Name), REQ(layer, Name), REQ(hash_hex, Text))              \
  ROW(shard_iterate_all, "", REQ(qm_dir, Name), REQ(layer, Name))                            \
  ROW(oplog_append, "", REQ(qm_dir, Name), REQ(operation, Text), REQ(detail, Text))          \
  ROW(compute_hash, "", REQ(data, Json))
// clang-format on
