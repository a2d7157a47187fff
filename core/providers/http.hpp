// The one way the application's own code talks to the outside: a blocking HTTPS client that may
// reach only the hosts it was made for.
//
// Every address is checked against the client's host list before the HTTP library sees it. The
// client follows no redirect (a 3xx comes back as an answer), uses no proxy (also when the
// environment names one), bounds each call with one time limit from the start of the request to
// the last byte of the answer, and reads at most 5,242,880 bytes of an answer body. Every status
// is an answer. A failure says whether the request may have reached the server: the API engine
// decides from that whether a failed request may have been charged.
//
// Server certificates are checked against the system's trust store only; neither a setting nor
// an environment variable adds a trust anchor.
//
// A client may be used from several threads at once. It keeps nothing but its host list and a
// few idle connections.
//
// Every client watches the program's quitting switch (util/quitting.hpp): once it is thrown, a
// call in progress ends within about a second and a later call ends before it connects, each
// with a failure that says Fernhive is quitting (and whether the request may have reached the
// server, as for any other failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/remote.hpp"
#include "providers/api_transport.hpp"
#include "sources/connector.hpp"
#include "sources/google_docs.hpp"
#include "util/quitting.hpp"
#include "util/result.hpp"

namespace noxel_core::custom_ai {
struct Address;
}

namespace noxel_core::http {

using api_transport::Exchange;
using api_transport::Header;
using api_transport::SendFailure;

// The most answer body a client reads, in bytes.
inline constexpr std::size_t kMaxBody = 5'242'880;

class HttpClient final : public api_transport::ApiTransport,
                         public connector::Transport,
                         public google_docs::FormPost,
                         public writes::WriteTransport {
 public:
  // A client for exactly these hosts ("host" or "host:port", compared byte for byte), refusing
  // plain http when `https_only` is set, with a time limit for each whole call.
  static HttpClient build(std::vector<std::string> hosts, bool https_only, std::chrono::seconds timeout);
  // build(hosts, true, 120 s): key checks, connectors, Google, Notion, approved writes.
  static HttpClient general(std::vector<std::string> hosts);
  // build(hosts, true, 300 s): AI requests and model lists.
  static HttpClient for_models(std::vector<std::string> hosts);
  // The person's own AI service: only the address's host, plain http only when the checked
  // address itself is http (which the address check allows for this computer alone), 300 s.
  static HttpClient for_own_service(const custom_ai::Address& address);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient() override;

  const std::vector<std::string>& hosts() const { return hosts_; }
  bool https_only() const { return https_only_; }

  // Sends one request. Methods: "GET" (a given body is ignored), "POST" and "PUT" (a body is
  // required) and "PATCH" (a body is required, and only to the address `patch_allowed`
  // accepts). The headers go out in the given order; the body goes out unchanged, with no
  // content type of the client's own.
  std::expected<Exchange, SendFailure> read_classified(std::string_view url, std::string_view method,
                                                       const std::vector<Header>& headers,
                                                       const std::optional<std::string>& body) const;

  // ApiTransport.
  std::expected<api_transport::Reply, SendFailure> post(std::string_view url, const std::vector<Header>& headers,
                                                     const json::Value& body) const override;
  std::expected<api_transport::HintedReply, SendFailure> post_with_hints(std::string_view url,
                                                                      const std::vector<Header>& headers,
                                                                      const json::Value& body) const override;
  // connector::Transport: one GET; any status is a response.
  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) const override;
  // google_docs::FormPost: one form POST; any status is an answer.
  Result<google_docs::FormAnswer> post_form(std::string_view url,
                                            const std::vector<google_docs::FormField>& fields) const override;
  // writes::WriteTransport: one request with an optional JSON body; any status is an answer,
  // its body read as JSON (null when it is not JSON).
  Result<writes::Answer> send(std::string_view method, std::string_view url, const std::vector<Header>& headers,
                              const std::optional<json::Value>& body) const override;

 private:
  friend class HttpClientTestAccess;  // defined only by the tests: trusts a throw-away authority
  struct Agent;

  HttpClient(std::vector<std::string> hosts, bool https_only, std::chrono::milliseconds timeout,
             std::string extra_trust_pem, const quitting::Switch& quit = quitting::program());

  std::vector<std::string> hosts_;
  bool https_only_ = true;
  std::unique_ptr<Agent> agent_;
};

// The address's host (with its port when written) when the client may reach it, else the
// sentence that says why not. Nothing is resolved or connected.
Result<std::string> checked_host(std::string_view url, std::span<const std::string> hosts, bool https_only);

// Whether the address is the one PATCH target: the children of one block of a Notion page,
// "https://api.notion.com/v1/blocks/<36-character block id>/children".
bool patch_allowed(std::string_view url);

// Whether a failed transfer may have reached the server, from the HTTP library's result code
// and whether a connection to the server had been made (or an idle one taken up). False only
// when nothing can have left this machine: the request or address was unusable, the name was
// not found, no connection was made, or the time ran out (or the quitting switch ended the
// transfer) before a connection was made.
bool may_have_reached_server(int curl_code, bool connected);

}  // namespace noxel_core::http
