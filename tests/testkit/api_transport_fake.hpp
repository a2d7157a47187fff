// An `api_transport::ApiTransport` that answers from a script and keeps every request it was
// given, for tests of the API engine and of whatever sends through it.
#pragma once

#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/api_transport.hpp"

namespace testkit {

class FakeApiTransport final : public noxel_core::api_transport::ApiTransport {
 public:
  using Header = noxel_core::api_transport::Header;
  using HintedReply = noxel_core::api_transport::HintedReply;
  using SendFailure = noxel_core::api_transport::SendFailure;
  using Answer = std::expected<HintedReply, SendFailure>;

  // One request as it was handed over.
  struct Sent {
    std::string url;
    std::vector<Header> headers;
    noxel_core::json::Value body;
  };

  // The answers still to give, first one next. A send with none left fails as certainly not
  // sent ("no reply was scripted"), so a test that expects fewer sends than it scripted sees it.
  mutable std::deque<Answer> replies;
  // Every request, in order, whichever of the two calls sent it.
  mutable std::vector<Sent> sent;

  // An answer with this status, body and rate-limit hints.
  static Answer answer(std::uint16_t status, noxel_core::json::Value body,
                       noxel_core::api_limits::Hints hints = {}) {
    return HintedReply{status, std::move(body), hints};
  }
  // A send that failed; `sent`: whether it may have reached the provider.
  static Answer failure(std::string message, bool sent) {
    return std::unexpected(SendFailure{std::move(message), sent});
  }

  std::expected<noxel_core::api_transport::Reply, SendFailure> post(std::string_view url,
                                                                    const std::vector<Header>& headers,
                                                                    const noxel_core::json::Value& body) const override {
    Answer next = post_with_hints(url, headers, body);
    if (!next) return std::unexpected(std::move(next).error());
    return noxel_core::api_transport::Reply{next->status, std::move(next->body)};
  }

  Answer post_with_hints(std::string_view url, const std::vector<Header>& headers,
                         const noxel_core::json::Value& body) const override {
    sent.push_back(Sent{std::string(url), headers, body});
    if (replies.empty()) return failure("no reply was scripted", false);
    Answer next = std::move(replies.front());
    replies.pop_front();
    return next;
  }
};

}  // namespace testkit
