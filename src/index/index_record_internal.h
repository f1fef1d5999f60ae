// The shard references of a "refs" list already read as values, beside index_record.h,
// for the tests of the shard-name rule over a whole list. Only tests include this header
// (and index_record.cpp, which defines it).
#pragma once

#include <vector>

#include "index/binary_index.h"
#include "index/index_record.h"
#include "json/value.h"

namespace qm::index_record {

// The shard references of a record's "refs": each element that is a text reading as a
// shard number becomes a shard reference, in order; every other element is dropped.
std::vector<binary_index::IndexRef> parse_shard_refs(const std::vector<json::JsonValue>& refs);

}  // namespace qm::index_record
