// The test-only way to make a public page fetcher that reaches loopback servers: its own resolver,
// its own test of which resolved and connected addresses are allowed, the servers' port in place
// of 443, a throw-away certificate authority besides the system's trust store, and any time
// limit. The program itself cannot reach this constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sources/webpage.hpp"

namespace noxel_core::webpage {

class PublicWebTestAccess {
 public:
  static PublicWeb make(Resolver resolver, std::function<bool(std::string_view)> keep,
                        std::function<bool(const sockaddr*)> connect, std::uint16_t port, std::string trust_pem,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000)) {
    return PublicWeb(std::move(resolver), std::move(keep), std::move(connect), port, std::move(trust_pem), timeout);
  }
};

}  // namespace noxel_core::webpage
