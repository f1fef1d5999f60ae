// SHA-256 (FIPS 180-4) of a byte string, through OpenSSL's libcrypto. The algorithm is
// fetched once per process and a digest context kept per thread, so a call does no
// look-up and no allocation. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);

}  // namespace qm
