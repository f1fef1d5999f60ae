// SHA-256 compression of whole 64-byte blocks with the processor's SHA instructions,
// of one message, two or four at once. The compression is a chain of dependent rounds,
// so one message leaves the unit idle much of the time: independent ones run in the
// gaps, and four at once cost about 65% per block of one alone. For callers that pad their own
// messages (sha256_pad); where the processor lacks the instructions, available() is false and
// nothing else may be called.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/sha256.h"

namespace qm::sha256_blocks {

using State = std::array<std::uint32_t, 8>;

// Whether the processor has the SHA instructions (and the SSE4.1 they are used with).
bool available();

// The initial state of every SHA-256 message.
constexpr State kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses `blocks` blocks at `data` into `state`.
void compress(State& state, const unsigned char* data, std::size_t blocks);
// The same for two messages at once, `blocks` blocks of each.
void compress2(State& a, const unsigned char* data_a, State& b, const unsigned char* data_b,
               std::size_t blocks);
// The same for four messages at once, `blocks` blocks of each.
void compress4(State* const states[4], const unsigned char* const data[4], std::size_t blocks);

// Appends SHA-256's padding for a message of `size` bytes (those of `message` from
// `from` on) to `message`; the number of blocks the message then spans.
std::size_t pad(std::string& message, std::size_t from);

// The digest of a final state.
Digest digest_of(const State& state);

}  // namespace qm::sha256_blocks
