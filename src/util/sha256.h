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

// SHA-256 of bytes given in pieces: the digest of the concatenation of every update().
// It runs on a second digest state of the thread, so sha256() may be called meanwhile,
// but a thread has one Sha256Stream open at a time. Not movable; lives on one thread.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();

  void update(std::string_view bytes);
  // The digest of everything given; the stream then starts over, empty.
  Digest finish();

 private:
  void* context_;
};

}  // namespace qm
