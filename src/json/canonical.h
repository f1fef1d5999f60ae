// Canonical text straight from JSON text: reads one value by the reader's rules and
// appends the canonical text of the value it holds, without building the value. The
// result is byte for byte write(parse(text)), which the content hash of a stored line
// is formed from; skipping the tree makes the per-line hashing of whole data files
// cheap. Stateless apart from per-thread scratch buffers; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/sha256.h"

namespace qm::json {

// Appends the canonical text of the value in `text` to `out`. On failure `out` holds
// its old content plus unspecified bytes, and the error is the reader's, message and
// position, exactly as parse() reports it.
// On success `*drifts`, when given, holds how the floats of the text drift: the bits of
// float_token_drifts (number.h) of each, together. kDriftRounded is set exactly when
// the text's correctly rounded value differs from the value it reads as, kDriftReread
// exactly when its canonical text read again does.
Result<void> canonicalize(std::string_view text, std::string& out, bool check_utf8 = true,
                          unsigned* drifts = nullptr);

// As canonicalize, but a float token that drifts (float_token_drifts is nonzero) is
// written as it stands in `text` rather than as the text of the double the rule reads:
// the rule's reading is not the value the token was written for, or its text would not
// read back as that reading, so only the token itself keeps the line's value. Every
// other byte is canonicalize's, and so is the error. On its own output it gives that
// output again: a kept token still drifts, and the text written for a float that does
// not drift reads as the same double, rounded correctly or by the rule, so it does not
// drift either.
Result<void> canonicalize_keeping_drifting_floats(std::string_view text, std::string& out,
                                                  bool check_utf8 = true);

// As canonicalize, but with every float token read as the double nearest it rather
// than by the float rule: the text of the value a correctly rounding reader finds. False,
// `out` holding unspecified bytes after its old content, when the text does not read by
// the reader's rules or a float token lies past the largest double.
bool canonicalize_correctly_rounded(std::string_view text, std::string& out,
                                    bool check_utf8 = true);

// The SHA-256 of the canonical text of the value in `text`, the text given to the
// digest block by block as it is made rather than whole: only an object that must be
// reordered is held until it closes. `buffer` is the working space (its content is
// replaced). Fails as canonicalize does. Uses the thread's Sha256Stream.
// `*drifts` as for canonicalize.
Result<Digest> canonical_digest(std::string_view text, std::string& buffer, bool check_utf8 = true,
                                unsigned* drifts = nullptr);

}  // namespace qm::json
