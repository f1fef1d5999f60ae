// New strs from UTF-8 bytes, each allocated once at its final kind and length and filled
// in one pass, where the interpreter's decoder would widen and copy again at each wider
// character it meets. Every str of text the module read or computed (values, records,
// names, hashes) is made here; fixed names (record keys, opcode tags, the functions'
// names) are the interpreter's own strs, and messages go through its decoder, which
// escapes bytes that do not decode. Runs with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8.h"

namespace qm::py {
namespace str_detail {

// The length of the ASCII run at the start of `data`.
inline std::size_t ascii_prefix(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
  // Four words at a time, folded into one test, then word by word: a byte with its top
  // bit set ends the run.
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, data + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

// One character of well-formed UTF-8 at p, not ASCII, as a unit of type T; p moves past it.
template <class T>
inline T decode_one(const unsigned char*& p) {
  const unsigned b = *p;
  if (b < 0xE0) {
    const auto c = static_cast<T>((b & 0x1F) << 6 | (p[1] & 0x3F));
    p += 2;
    return c;
  }
  if (b < 0xF0) {
    const auto c = static_cast<T>((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    p += 3;
    return c;
  }
  const auto c =
      static_cast<T>((b & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
  p += 4;
  return c;
}

#if defined(__SSE2__)
// The 16 bytes of `block` as 16 units of type T at out.
template <class T>
inline void store_widened(__m128i block, T* out) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(T) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
  } else if constexpr (sizeof(T) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(block, zero));
  } else {
    const __m128i low = _mm_unpacklo_epi8(block, zero);
    const __m128i high = _mm_unpackhi_epi8(block, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
  }
}
#endif

// Decodes well-formed UTF-8 whose every character fits in a unit of type T into the
// units out..out_end, which it fills exactly. Text is mostly ASCII between its other
// characters: the ASCII runs go 16 bytes a step, widened in lanes, and a block is
// stored whole wherever 16 units of room remain, though only its ASCII front counts.
template <class T>
inline void decode_utf8(const unsigned char* p, const unsigned char* end, T* out, T* out_end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (high == 0) {
      store_widened(block, out);
      p += 16;
      out += 16;
      continue;
    }
    const unsigned ascii = static_cast<unsigned>(__builtin_ctz(high));
    if (ascii > 0) {
      if (out_end - out >= 16) {
        store_widened(block, out);
      } else {
        for (unsigned i = 0; i < ascii; ++i) out[i] = static_cast<T>(p[i]);
      }
      p += ascii;
      out += ascii;
    }
    *out++ = decode_one<T>(p);
  }
#else
  (void)out_end;
#endif
  while (p < end) {
    if (*p < 0x80) {
      *out++ = static_cast<T>(*p++);
    } else {
      *out++ = decode_one<T>(p);
    }
  }
}

// Adds to `chars` the characters (bytes that continue none) of data[from, size), and
// raises `max_byte` to its largest byte.
inline void measure_utf8(const unsigned char* data, std::size_t from, std::size_t size,
                         std::size_t& chars, unsigned& max_byte) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));  // -65 signed
  __m128i largest = zero;
  __m128i total = zero;  // two 64-bit sums
  while (size - i >= 16) {
    // Counts per lane, summed into `total` before any lane can pass 255.
    __m128i counts = zero;
    for (int step = 0; step < 255 && size - i >= 16; ++step, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      largest = _mm_max_epu8(largest, block);
      // A byte above -65 as signed is ASCII or a lead: it starts a character.
      counts = _mm_sub_epi8(counts, _mm_cmpgt_epi8(block, last_continuation));
    }
    total = _mm_add_epi64(total, _mm_sad_epu8(counts, zero));
  }
  alignas(16) std::uint64_t sums[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), total);
  chars += static_cast<std::size_t>(sums[0] + sums[1]);
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
  for (unsigned char lane : lanes) max_byte = lane > max_byte ? lane : max_byte;
#endif
  for (; i < size; ++i) {
    const unsigned b = data[i];
    chars += (b & 0xC0) != 0x80;
    max_byte = b > max_byte ? b : max_byte;
  }
}

// The str of well-formed `text` whose first `ascii` bytes are ASCII.
inline PyObject* make_str(std::string_view text, std::size_t ascii) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (ascii == size) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (str == nullptr) return nullptr;
    if (size > 0) std::memcpy(PyUnicode_1BYTE_DATA(str), data, size);
    return str;
  }
  std::size_t chars = ascii;
  unsigned max_byte = 0;
  measure_utf8(data, ascii, size, chars, max_byte);
  const Py_UCS4 max_char = max_byte >= 0xF0 ? 0x10FFFF : max_byte >= 0xC4 ? 0xFFFF : 0xFF;
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(chars), max_char);
  if (str == nullptr) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      decode_utf8(data, data + size, PyUnicode_1BYTE_DATA(str), PyUnicode_1BYTE_DATA(str) + chars);
      break;
    case PyUnicode_2BYTE_KIND:
      decode_utf8(data, data + size, PyUnicode_2BYTE_DATA(str), PyUnicode_2BYTE_DATA(str) + chars);
      break;
    default:
      decode_utf8(data, data + size, PyUnicode_4BYTE_DATA(str), PyUnicode_4BYTE_DATA(str) + chars);
      break;
  }
  return str;
}

}  // namespace str_detail

// A new str from UTF-8 bytes known to be well-formed (strings the reader read with the
// check on, and decoded escapes, which never encode a surrogate). ASCII, by far the
// common case, is a plain copy; other text is measured in one pass (its character count,
// and from its widest lead byte the widest character: up to 0xC3 leads only
// U+0080..U+00FF, up to 0xEF nothing past U+FFFF), so that the kind is the narrowest that
// holds every character, as the interpreter's strs compare kind first, and decoded in a
// second. nullptr with an exception set when the allocation fails.
inline PyObject* str_from_valid_utf8(std::string_view text) {
  return str_detail::make_str(
      text,
      str_detail::ascii_prefix(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The same for bytes not known to be well-formed: every text the module hands back was
// read or checked by its own UTF-8 rules, but one that is not well-formed (which no reader
// lets through) goes to the interpreter's decoder, which raises, rather than become a
// str of the wrong characters.
inline PyObject* str_from_utf8(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t ascii = str_detail::ascii_prefix(data, text.size());
  if (ascii != text.size() &&
      !utf8::is_valid(text.data() + ascii, text.data() + text.size(), text.data() + text.size())) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  }
  return str_detail::make_str(text, ascii);
}

}  // namespace qm::py
