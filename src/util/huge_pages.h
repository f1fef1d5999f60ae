// Asks the system to back a large buffer with huge pages where it can, before the buffer
// is first written: a list of hundreds of megabytes filled once then takes a few hundred
// page faults instead of a hundred thousand. Only advice; nothing fails.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qm {

inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// advise_huge_pages for the room a vector has reserved.
template <class Vector>
void advise_huge_pages(const Vector& v) {
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

}  // namespace qm
