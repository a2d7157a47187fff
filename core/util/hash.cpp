/*
 * Wraps OpenSSL's digest and base64 calls behind string views. One-shot hashing goes through
 * sha256, whose raw bytes hex turns into text; Sha256 keeps a context between updates for input
 * that arrives in pieces and ends in the same hex form.
 */
#include "util/hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace noxel_core::hash {

Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up don't become negative indexes: 0xAF gives 10 and 15,
  // hence "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Digest d = sha256(bytes);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered without an early exit; volatile keeps the compiler from adding one.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string base64(std::string_view bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 4 bytes need 9, and the resize
  // leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalises the context, so call it once, after the last update.
std::string Sha256::hex_digest() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace noxel_core::hash
