// A `connector::Transport` and a `connector::Credentials` that answer from memory, for tests of
// code that asks one GET or reads one key. The transport records every request it was given.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/connector.hpp"

namespace testkit {

class ScriptedTransport final : public noxel_core::connector::Transport {
 public:
  using Answer = std::expected<noxel_core::connector::Response, noxel_core::connector::TransportError>;

  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {}
  static ScriptedTransport answering(std::uint16_t status, std::string body) {
    return ScriptedTransport(noxel_core::connector::Response{status, std::move(body)});
  }
  static ScriptedTransport failing(std::string why) {
    return ScriptedTransport(std::unexpected(noxel_core::connector::TransportError::network(std::move(why))));
  }

  Answer get(const noxel_core::connector::Request& request) const override {
    requests.push_back(request);
    return answer_;
  }

  mutable std::vector<noxel_core::connector::Request> requests;

 private:
  Answer answer_;
};

class FixedCredentials final : public noxel_core::connector::Credentials {
 public:
  std::map<std::string, std::string, std::less<>> secrets;  // name -> secret

  noxel_core::connector::Lookup get(std::string_view name) const override {
    asked.emplace_back(name);
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::nullopt;
    return noxel_core::connector::Credential{it->second, {}};
  }

  mutable std::vector<std::string> asked;
};

}  // namespace testkit
