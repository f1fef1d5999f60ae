// Little-endian loads and stores for the two binary index formats. The formats are
// packed (a u32 may sit at any offset), so values are copied byte-wise with memcpy and
// never read through a cast pointer. The loads do not check bounds: a reader checks them
// once, with in_bounds, when it opens the bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qm::le {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

template <class T>
T byteswap_if_big(T value) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}

template <class T>
T load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return byteswap_if_big(value);
}

template <class T>
void store(void* p, T value) {
  value = byteswap_if_big(value);
  std::memcpy(p, &value, sizeof value);
}

template <class T>
void append(std::string& out, T value) {
  char bytes[sizeof(T)];
  store(bytes, value);
  out.append(bytes, sizeof bytes);
}

inline std::uint16_t load_u16le(const void* p) { return load<std::uint16_t>(p); }
inline std::uint32_t load_u32le(const void* p) { return load<std::uint32_t>(p); }
inline std::uint64_t load_u64le(const void* p) { return load<std::uint64_t>(p); }
inline void store_u16le(void* p, std::uint16_t v) { store(p, v); }
inline void store_u32le(void* p, std::uint32_t v) { store(p, v); }
inline void store_u64le(void* p, std::uint64_t v) { store(p, v); }
inline void append_u16le(std::string& out, std::uint16_t v) { append(out, v); }
inline void append_u32le(std::string& out, std::uint32_t v) { append(out, v); }
inline void append_u64le(std::string& out, std::uint64_t v) { append(out, v); }

// True when [offset, offset + width) lies inside a buffer of `size` bytes; written so
// that no sum can wrap.
constexpr bool in_bounds(std::size_t size, std::size_t offset, std::size_t width) {
  return offset <= size && width <= size - offset;
}

}  // namespace qm::le
