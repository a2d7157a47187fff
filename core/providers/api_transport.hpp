// The transport AI provider requests go out through, and what one send gives back. The
// host-limited HTTPS client (providers/http.hpp) implements it; the API engine sends through it;
// tests pass scripted ones (testkit/api_transport_fake.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stage/api_limits.hpp"
#include "util/json.hpp"

namespace noxel_core::api_transport {

// A request header, sent as given: (name, value).
using Header = std::pair<std::string, std::string>;

// A request that got an answer, whatever its status.
struct Exchange {
  std::string body;  // valid UTF-8, at most 5,242,880 bytes
  std::uint16_t status = 0;
  api_limits::Hints hints;  // read from the answer's headers
};

// A request that got no usable answer. `sent` is false only when the request certainly did not
// leave this machine; when it is true the provider may have received (and charged) it.
struct SendFailure {
  std::string message;
  bool sent = false;

  friend bool operator==(const SendFailure&, const SendFailure&) = default;
};

// The answer to a JSON POST: its status and body (JSON null for a 4xx answer that was not JSON).
struct Reply {
  std::uint16_t status = 0;
  json::Value body;
};

// The same with the rate-limit hints of the answer's headers.
struct HintedReply {
  std::uint16_t status = 0;
  json::Value body;
  api_limits::Hints hints;
};

class ApiTransport {
 public:
  virtual ~ApiTransport();
  // Sends one POST whose body is the value as compact JSON. Every status is an answer; an answer
  // that is not JSON is a failure unless its status is 400 to 499.
  virtual std::expected<Reply, SendFailure> post(std::string_view url, const std::vector<Header>& headers,
                                                 const json::Value& body) const = 0;
  // The same, with the answer's rate-limit hints. The engine sends only through this one.
  virtual std::expected<HintedReply, SendFailure> post_with_hints(std::string_view url,
                                                                  const std::vector<Header>& headers,
                                                                  const json::Value& body) const = 0;
};

}  // namespace noxel_core::api_transport
