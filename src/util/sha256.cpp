#include "util/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace qm {

namespace {

// Fetched once: a fetch per call would look the algorithm up in the provider store
// every time. Never freed, as it must outlive every thread's context.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();  // no default provider: nothing can be hashed
    return m;
  }();
  return md;
}

// One context per thread, initialised for the algorithm once and reset per digest.
struct ThreadContext {
  EVP_MD_CTX* ctx = nullptr;
  ThreadContext() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) std::abort();
  }
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
};

}  // namespace

Digest sha256(std::string_view bytes) {
  thread_local ThreadContext context;
  Digest digest;
  unsigned int size = 0;
  // With the same algorithm already set up, init only resets the context's state.
  if (EVP_DigestInit_ex2(context.ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &size) != 1 || size != digest.size()) {
    std::abort();  // cannot happen with a fetched SHA-256 and a live context
  }
  return digest;
}

}  // namespace qm
