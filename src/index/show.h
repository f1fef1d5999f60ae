// The show queries: which document-index records an author, a section or a licence
// contributed, and which token-index entries an author's sections hold under one
// tokenizer. All are read-only and keep nothing after they return. The whole-layer scans
// run one task per file on the process-wide pool (a file that cannot be read gives
// nothing); everything else reads on the calling thread. Revoked authors, sections and
// document-index lines count like the others; only the token query leaves revoked
// entries out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "util/error.h"

namespace qm::show {

// The answer of show_by_author_token.
struct AuthorTokens {
  std::uint64_t total_tokens = 0;  // sum of the entries' token_count, modulo 2^64
  std::uint64_t document_count = 0;
  std::vector<TokenIndexEntry> entries;
};

// A part of a query's records laid out in one buffer: their texts back to back and the
// places of each record's fields. Built on the worker that read them, so the thread that
// turns them into results frees a few buffers rather than every record's texts.
class DocumentBlock {
 public:
  void add(const DocumentRecord& record);
  std::size_t size() const { return records_.size(); }
  std::string_view line_hash(std::size_t i) const { return text(records_[i].line_hash); }
  std::string_view file(std::size_t i) const { return text(records_[i].file); }
  std::size_t source_count(std::size_t i) const { return records_[i].sources_count; }
  std::string_view source(std::size_t i, std::size_t j) const {
    return text(sources_[records_[i].sources_first + j]);
  }
  DocumentRecord record(std::size_t i) const;

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct Record {
    Span line_hash;
    Span file;
    std::size_t sources_first = 0;
    std::size_t sources_count = 0;
  };
  Span put(std::string_view text);
  std::string_view text(Span span) const {
    return std::string_view(bytes_).substr(span.at, span.size);
  }

  std::string bytes_;
  std::vector<Record> records_;
  std::vector<Span> sources_;
};

// Receives a query's records a part at a time (one document-index file's matches, or a
// whole road's), on the calling thread and in result order, while later parts may still
// be being read. Each part stays valid until the query returns. Returning false stops the
// hand-over (the query then returns false); true takes the next part.
using RecordSink = std::function<bool(const DocumentBlock& part)>;

// Each query hands its records to `sink` part by part as the scan goes and returns true
// when every part was taken.
//
// show_by_author: the records of the lines that came from sections listing any author
// named `author_name`. Without index.bin: the scans of the sections and document-index
// layers, records in document-index listing order, then line order. With index.bin:
// only the shards it names are read, and a line recorded after the last build is found
// only where those shards happen to hold it; records come grouped by shard (in
// ascending shard name), lines in file order. A named shard that cannot be opened or
// mapped fails the query with the OS message; a missing one is skipped. No author of
// the name gives no records.
Result<bool> show_by_author(const std::filesystem::path& qm_dir, std::string_view author_name,
                            const RecordSink& sink);

// The records whose sources hold `section_hash` exactly, in listing order, then line
// order; the hash need not name a registered section.
Result<bool> show_by_section(const std::filesystem::path& qm_dir, std::string_view section_hash,
                             const RecordSink& sink);

// The records whose sources name a section whose licence equals `license` byte for
// byte (no case folding, no trimming), in document-index listing order, then line order.
Result<bool> show_by_license(const std::filesystem::path& qm_dir, std::string_view license,
                             const RecordSink& sink);

// The non-revoked token-index entries of `tokenizer` whose sources name a section of an
// author named `author_name`, with their count and token sum. Through the token binary
// index when it opens and is fresh (sources matched by their 32 decoded bytes, so only
// 64-digit hexadecimal ones count, in either case; the index's revoked flag decides;
// entries in entry-number order); otherwise through the numbered files (sources
// compared as texts; numbered-file order, then line order). No author of the name gives
// zeros and no entries before the tokenizer is looked at; a tokenizer holding '/' or
// '\\' is then refused.
Result<AuthorTokens> show_by_author_token(const std::filesystem::path& qm_dir,
                                          std::string_view author_name, std::string_view tokenizer);

}  // namespace qm::show
