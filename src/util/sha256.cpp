#include "util/sha256.h"

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qm {

namespace {

// The algorithm is fetched once per process. EVP's own init frees and re-creates the
// provider's digest state on every call, so the digest functions of the provider that
// served the fetch are taken from its dispatch table once as well: a call is then
// init, update and final on a per-thread state, with no look-up and no allocation.
// Should the provider not expose them, the EVP calls on a per-thread context serve.
struct Sha256Impl {
  const EVP_MD* md = nullptr;  // never freed: it keeps its provider loaded
  void* provider_ctx = nullptr;
  OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;

  bool direct() const { return newctx && freectx && init && update && final; }
};

// Whether one of the colon-separated names of an implementation names `md`.
bool names_match(const EVP_MD* md, std::string_view names) {
  while (!names.empty()) {
    std::size_t colon = names.find(':');
    std::string name(names.substr(0, colon));
    if (EVP_MD_is_a(md, name.c_str())) return true;
    if (colon == std::string_view::npos) break;
    names.remove_prefix(colon + 1);
  }
  return false;
}

void take_dispatch(Sha256Impl& impl, const OSSL_DISPATCH* fns) {
  for (; fns->function_id != 0; ++fns) {
    switch (fns->function_id) {
      case OSSL_FUNC_DIGEST_NEWCTX:
        impl.newctx = OSSL_FUNC_digest_newctx(fns);
        break;
      case OSSL_FUNC_DIGEST_FREECTX:
        impl.freectx = OSSL_FUNC_digest_freectx(fns);
        break;
      case OSSL_FUNC_DIGEST_INIT:
        impl.init = OSSL_FUNC_digest_init(fns);
        break;
      case OSSL_FUNC_DIGEST_UPDATE:
        impl.update = OSSL_FUNC_digest_update(fns);
        break;
      case OSSL_FUNC_DIGEST_FINAL:
        impl.final = OSSL_FUNC_digest_final(fns);
        break;
      default:
        break;
    }
  }
}

Sha256Impl load() {
  Sha256Impl impl;
  impl.md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (impl.md == nullptr) std::abort();  // no provider offers SHA-256: nothing can be hashed
  const OSSL_PROVIDER* provider = EVP_MD_get0_provider(impl.md);
  if (provider == nullptr) return impl;
  int no_cache = 0;
  const OSSL_ALGORITHM* algorithms =
      OSSL_PROVIDER_query_operation(provider, OSSL_OP_DIGEST, &no_cache);
  if (algorithms == nullptr) return impl;
  for (const OSSL_ALGORITHM* a = algorithms; a->algorithm_names != nullptr; ++a) {
    if (names_match(impl.md, a->algorithm_names)) {
      take_dispatch(impl, a->implementation);
      break;
    }
  }
  OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_DIGEST, algorithms);
  impl.provider_ctx = OSSL_PROVIDER_get0_provider_ctx(provider);
  if (!impl.direct()) impl = Sha256Impl{impl.md};
  return impl;
}

const Sha256Impl& implementation() {
  static const Sha256Impl impl = load();
  return impl;
}

// One digest state per thread, made on the thread's first call and kept for its life.
struct ThreadContext {
  const Sha256Impl& impl = implementation();
  void* state = nullptr;      // the provider's state, when direct
  EVP_MD_CTX* ctx = nullptr;  // otherwise an EVP context
  ThreadContext() {
    if (impl.direct()) {
      state = impl.newctx(impl.provider_ctx);
    } else {
      ctx = EVP_MD_CTX_new();
    }
    if (state == nullptr && ctx == nullptr) std::abort();
  }
  ~ThreadContext() {
    if (state != nullptr) impl.freectx(state);
    EVP_MD_CTX_free(ctx);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
};

void begin(ThreadContext& context) {
  const bool ok = context.state != nullptr
                      ? context.impl.init(context.state, nullptr) == 1
                      : EVP_DigestInit_ex2(context.ctx, context.impl.md, nullptr) == 1;
  if (!ok) std::abort();  // cannot fail for SHA-256 on a live state
}

void update(ThreadContext& context, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool ok = context.state != nullptr
                      ? context.impl.update(context.state, data, bytes.size()) == 1
                      : EVP_DigestUpdate(context.ctx, data, bytes.size()) == 1;
  if (!ok) std::abort();
}

Digest finish(ThreadContext& context) {
  Digest digest;
  bool ok;
  if (context.state != nullptr) {
    std::size_t size = 0;
    ok = context.impl.final(context.state, digest.data(), &size, digest.size()) == 1 &&
         size == digest.size();
  } else {
    unsigned int size = 0;
    ok = EVP_DigestFinal_ex(context.ctx, digest.data(), &size) == 1 && size == digest.size();
  }
  if (!ok) std::abort();
  return digest;
}

// The state of the thread's open Sha256Stream, apart from the one sha256() uses.
ThreadContext& stream_context() {
  thread_local ThreadContext context;
  return context;
}

}  // namespace

Digest sha256(std::string_view bytes) {
  thread_local ThreadContext context;
  begin(context);
  update(context, bytes);
  return finish(context);
}

Sha256Stream::Sha256Stream() : context_(&stream_context()) {
  begin(*static_cast<ThreadContext*>(context_));
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  qm::update(*static_cast<ThreadContext*>(context_), bytes);
}

Digest Sha256Stream::finish() {
  ThreadContext& context = *static_cast<ThreadContext*>(context_);
  Digest digest = qm::finish(context);
  begin(context);
  return digest;
}

}  // namespace qm
