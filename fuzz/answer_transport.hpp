// A transport that answers every GET with one fixed status and body, and the credentials of one
// saved key: how the targets hand fuzzed bytes to readers of network answers.
#pragma once

#include <cstdint>
#include <string>

#include "sources/connector.hpp"

namespace fuzz {

class AnswerTransport final : public noxel_core::connector::Transport {
 public:
  AnswerTransport(std::uint16_t status, std::string body) : status_(status), body_(std::move(body)) {}
  std::expected<noxel_core::connector::Response, noxel_core::connector::TransportError> get(
      const noxel_core::connector::Request&) const override {
    return noxel_core::connector::Response{status_, body_};
  }

 private:
  std::uint16_t status_;
  std::string body_;
};

class OneKey final : public noxel_core::connector::Credentials {
 public:
  noxel_core::connector::Lookup get(std::string_view) const override {
    return noxel_core::connector::Credential{std::string(24, 'k'), {}};
  }
};

// The status an answer comes with, picked by one byte: mostly success, sometimes each refusal.
inline std::uint16_t status_for(std::uint8_t byte) {
  constexpr std::uint16_t kStatuses[] = {200, 200, 200, 200, 201, 204, 299, 401, 403, 404, 429, 500, 503};
  return kStatuses[byte % (sizeof kStatuses / sizeof *kStatuses)];
}

}  // namespace fuzz
