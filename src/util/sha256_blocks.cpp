/*
 * Runs SHA-256 compression on x86-64 with the SHA instructions, interleaving one, two or four
 * independent messages so that each one's dependent rounds fill the others' gaps. compress,
 * compress2 and compress4 all go through compress_lanes. It turns each state into the
 * instructions' ABEF/CDGH layout, runs sixteen four-round groups per block across every lane, adds
 * back each block's starting state, and turns the state back. On other architectures every entry
 * but available() traps.
 */
#include "util/sha256_blocks.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Lets these functions use the SHA instructions without building the whole file for them; they may
// run only when available() is true.
#define QM_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

namespace qm::sha256_blocks {

#if defined(__x86_64__)

namespace {

// Added to the schedule words in rounds(), four at a time: group G takes entries 4G to 4G+3. The
// alignment serves the aligned load there.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One message in flight: the state as the instructions hold it (ABEF and CDGH) and the
// four words of the message schedule being formed.
struct Lane {
  __m128i abef, cdgh;
  __m128i w[4];
};

// The state holds A..H in order. From the highest 32-bit lane down, abef ends as A,B,E,F and cdgh
// as C,D,G,H. The pair swap gives B,A,D,C, the reversal gives H,G,F,E, and the align and blend
// take the halves each needs.
QM_SHA_TARGET inline __attribute__((always_inline)) void load_state(Lane& l, const State& s) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data())), 0xB1);  // CDAB
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4)), 0x1B);
  l.abef = _mm_alignr_epi8(dcba, efgh, 8);
  l.cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
}

// The inverse of load_state: A..H are written back in order.
QM_SHA_TARGET inline __attribute__((always_inline)) void store_state(const Lane& l, State& s) {
  const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data()), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Rounds 4g to 4g+3, and the schedule words the later rounds need.
template <int G>
QM_SHA_TARGET inline __attribute__((always_inline)) void rounds(Lane& l,
                                                                const unsigned char* block) {
  // Groups 0 to 3 take their schedule words straight from the block, each 4-byte word byte-swapped
  // because SHA-256 reads words most significant byte first.
  if constexpr (G < 4) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    l.w[G] =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), swap);
  }
  // The first two rounds use the low two words of m; the 0x0E shuffle then moves the high two down
  // for the next two rounds.
  __m128i m =
      _mm_add_epi32(l.w[G & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * G)));
  l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, m);
  // msg1 at group G starts the words of group G+3, and msg2 at group G finishes those of group
  // G+1. The bounds stop both at group 15, the last.
  if constexpr (G >= 3 && G <= 14) {
    __m128i& next = l.w[(G + 1) & 3];
    next = _mm_add_epi32(next, _mm_alignr_epi8(l.w[G & 3], l.w[(G - 1) & 3], 4));
    next = _mm_sha256msg2_epu32(next, l.w[G & 3]);
  }
  m = _mm_shuffle_epi32(m, 0x0E);
  l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, m);
  if constexpr (G >= 1 && G <= 12) {
    l.w[(G - 1) & 3] = _mm_sha256msg1_epu32(l.w[(G - 1) & 3], l.w[G & 3]);
  }
}

// Every lane's rounds 4g..4g+3 before any lane's next ones, so that the chains of the
// lanes alternate in the instruction stream.
template <int G, int N>
QM_SHA_TARGET inline __attribute__((always_inline)) void all_rounds(Lane* lanes,
                                                                    const unsigned char** blocks) {
  if constexpr (G < 16) {
    for (int i = 0; i < N; ++i) rounds<G>(lanes[i], blocks[i]);
    all_rounds<G + 1, N>(lanes, blocks);
  }
}

template <int N>
QM_SHA_TARGET inline __attribute__((always_inline)) void compress_lanes(
    State* const* states, const unsigned char* const* from, std::size_t blocks) {
  const unsigned char* data[N];
  for (int i = 0; i < N; ++i) data[i] = from[i];
  Lane lanes[N];
  for (int i = 0; i < N; ++i) load_state(lanes[i], *states[i]);
  for (; blocks > 0; --blocks) {
    // Each block's result is added to the state the block began with, so that state is saved
    // before the rounds.
    __m128i saved[N][2];
    for (int i = 0; i < N; ++i) {
      saved[i][0] = lanes[i].abef;
      saved[i][1] = lanes[i].cdgh;
    }
    all_rounds<0, N>(lanes, data);
    for (int i = 0; i < N; ++i) {
      lanes[i].abef = _mm_add_epi32(lanes[i].abef, saved[i][0]);
      lanes[i].cdgh = _mm_add_epi32(lanes[i].cdgh, saved[i][1]);
      data[i] += 64;
    }
  }
  // With zero blocks, the states are stored back unchanged.
  for (int i = 0; i < N; ++i) store_state(lanes[i], *states[i]);
}

}  // namespace

// Checked once and cached. The compress functions use the SHA instructions unconditionally, so
// callers must test this first.
bool available() {
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return has;
}

QM_SHA_TARGET void compress(State& state, const unsigned char* data, std::size_t blocks) {
  State* states[1] = {&state};
  const unsigned char* at[1] = {data};
  compress_lanes<1>(states, at, blocks);
}

QM_SHA_TARGET void compress2(State& a, const unsigned char* data_a, State& b,
                             const unsigned char* data_b, std::size_t blocks) {
  State* states[2] = {&a, &b};
  const unsigned char* at[2] = {data_a, data_b};
  compress_lanes<2>(states, at, blocks);
}

QM_SHA_TARGET void compress4(State* const states[4], const unsigned char* const data[4],
                             std::size_t blocks) {
  compress_lanes<4>(states, data, blocks);
}

#else

bool available() { return false; }
void compress(State&, const unsigned char*, std::size_t) { __builtin_trap(); }
void compress2(State&, const unsigned char*, State&, const unsigned char*, std::size_t) {
  __builtin_trap();
}
void compress4(State* const[4], const unsigned char* const[4], std::size_t) { __builtin_trap(); }

#endif

std::size_t pad(std::string& message, std::size_t from) {
  const std::uint64_t size = message.size() - from;
  // The 0x80 byte and the 8-byte length need 9 bytes after the message. A 55-byte message takes
  // 63/64+1 = 1 block, a 56-byte one takes 2, and an empty one takes 1.
  const std::size_t blocks = static_cast<std::size_t>((size + 8) / 64 + 1);
  message.resize(from + blocks * 64);  // zeros
  message[from + size] = static_cast<char>(0x80);
  const std::uint64_t bits = size * 8;
  char* length = message.data() + message.size() - 8;
  // The length in bits, most significant byte first.
  for (int b = 0; b < 8; ++b) length[b] = static_cast<char>(bits >> (56 - 8 * b));
  return blocks;
}

Digest digest_of(const State& state) {
  Digest digest;
  for (std::size_t i = 0; i < state.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      // Each state word becomes four bytes, most significant first.
      digest[4 * i + b] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * b));
    }
  }
  return digest;
}

}  // namespace qm::sha256_blocks
