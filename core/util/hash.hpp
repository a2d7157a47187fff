// SHA-256 and base64 over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace noxel_core::hash {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes: 64 characters.
std::string sha256_hex(std::string_view bytes);

std::string hex(std::string_view bytes);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// Whether two secrets (tokens, keys) are equal, in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// Incremental SHA-256, for contents read in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();

 private:
  void* ctx_;
};

}  // namespace noxel_core::hash

namespace noxel_core::engine {
// The one function for the hex SHA-256 of bytes used across the system.
using hash::sha256_hex;
}  // namespace noxel_core::engine
