/*
 * Feeds pieces of data into one OpenSSL digest context and returns the SHA-256 as hex text.
 * HexFinal closes the digest, so it must come last.
 */
#include "pkg/base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace base {

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: cannot initialise digest");
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(ByteView b) { EVP_DigestUpdate(state_->ctx, b.data(), b.size()); }

std::string Sha256Stream::HexFinal() {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n becomes 32 for SHA-256, giving 64 hex digits.
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  return HexEncode(ByteView(md, n));
}

}  // namespace base
