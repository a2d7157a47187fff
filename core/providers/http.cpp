/*
 * Sends the application's HTTP requests through libcurl, and only to listed hosts. The public
 * calls all pass through read_classified, which checks address, method and headers, borrows a
 * handle from the agent's pool, runs the transfer and returns the handle before it judges the
 * outcome. While libcurl runs, the callbacks record body, headers and progress in a Transfer on
 * the caller's stack. Those notes and the result code decide whether a failure counts as having
 * possibly reached the server. The callers then only shape the body, as JSON or as plain text.
 */
#include "providers/http.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "providers/custom_ai.hpp"
#include "providers/hosts.hpp"
#include "sources/curl_easy.hpp"
#include "util/text.hpp"

namespace noxel_core::http {

namespace {

// ---- Sentences ----

constexpr std::string_view kSpaces = "the address has spaces or control characters";
constexpr std::string_view kHttpsOnly = "only https addresses are allowed";
constexpr std::string_view kNotHttp = "the address is not http or https";
constexpr std::string_view kNoHost = "the address has no usable host";

std::string not_listed(std::string_view authority) {
  return fmt::format("the host {} is not on this client's list", text::debug_quote(authority));
}
std::string not_a_request(std::string_view method) { return fmt::format("{} is not a request this client makes", method); }
using curl_easy::request_failed;
std::string unreadable(std::string_view why) { return fmt::format("the answer could not be read: {}", why); }
std::string not_json(std::uint16_t status) { return fmt::format("the answer (status {}) was not JSON", status); }

// Spells out the value of kMaxBody, so the two must change together.
constexpr std::string_view kTooLong = "the answer is longer than 5242880 bytes";
constexpr std::string_view kNotUtf8 = "the answer is not valid UTF-8 text";
// Handed to libcurl through data(), so it must stay a literal with its closing NUL.
constexpr std::string_view kUserAgent = "Fernhive";

constexpr std::chrono::seconds kGeneralTimeout{120};
constexpr std::chrono::seconds kModelTimeout{300};

// Idle connections kept per client.
constexpr std::size_t kIdleHandles = 4;

// ---- Checks ----

bool control_or_space(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c);
}

// RFC 9110 token characters: what a header name may be made of.
bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61), while '@'
  // (0x40) becomes 0x60, just below the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold anything but line breaks, NUL and the other control characters
// (tab excepted): nothing in it can start another header.
bool value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Returns the sentence for the first bad header. It names the header but leaves the value out, so
// a key sent in a header does not end up in an error message.
std::optional<std::string> header_problem(const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && token_char(c);
    if (!name_ok) return fmt::format("the header name {} is not valid", text::debug_quote(name));
    for (unsigned char c : value)
      if (!value_char(c)) return fmt::format("the value of the header {} is not valid", name);
  }
  return std::nullopt;
}

// For received values, and narrower than value_char: bytes above 0x7E are refused too, so what is
// kept is plain ASCII text.
bool printable_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// ---- One transfer ----

struct Transfer {
  curl_easy::Body body{kMaxBody};
  std::vector<Header> headers;  // of the latest response head
  int head_status = 0;          // status of the latest response head
  bool head_done = false;       // a final (non-1xx) response head was read completely
  bool connected = false;       // a connection was ready and the request was about to go out
};

// libcurl compares the returned count with the bytes it handed over and ends the transfer with a
// write error when they differ.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->body.append(data, size * count);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  curl_easy::HeaderLine line = curl_easy::read_header_line(data, n);
  switch (line.kind) {
    case curl_easy::HeaderLine::Kind::status:
      // One transfer can bring several heads, such as a 100 before the 200. Each status line
      // starts afresh, so fields of an interim head do not mix with those of the final one.
      t->headers.clear();
      t->head_done = false;
      t->head_status = line.status;
      break;
    case curl_easy::HeaderLine::Kind::end:
      // The end of a 1xx head leaves the flag unset, because the real answer has yet to come.
      if (t->head_status >= 200) t->head_done = true;
      break;
    case curl_easy::HeaderLine::Kind::field:
      // A field with an unprintable value is dropped without failing the transfer.
      if (printable_value(line.value)) t->headers.emplace_back(std::string(line.name), std::string(line.value));
      break;
    case curl_easy::HeaderLine::Kind::other:
      break;
  }
  // Any other count would make libcurl abort the transfer.
  return n;
}

// libcurl calls this once the connection is ready, TLS included, and before it sends the request.
// It is also called for a reused connection, where the connect time can be zero.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// The library's words for a failure. A time-out says "timeout" and "timed out" whatever the
// library's own words are, so every reader of the sentence recognises it.
std::string describe(CURLcode code, const char* detail, bool connected) {
  std::string words = curl_easy::describe(code, detail);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fmt::format("timeout: the request timed out {} ({})",
                       connected ? "before its answer arrived" : "before a connection was made", words);
  }
  return words;
}

// Owns the parsed address. It must not be copied, since both copies would free the same handle;
// the pointer is null when memory ran out.
struct Url {
  CURLU* url = curl_url();
  ~Url() { curl_url_cleanup(url); }
};

// `name` must be given in lower case, as only the names in the list are folded.
bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::ascii_lower(h.first) == name) return true;
  return false;
}

}  // namespace

// ---- The agent: settings fixed at construction and a small pool of idle handles ----

struct HttpClient::Agent {
  std::chrono::milliseconds timeout;
  const quitting::Switch* quit = nullptr;
  std::string extra_trust_pem;
  std::mutex mutex;
  std::vector<CURL*> idle;

  // Frees the idle handles only. One borrowed by a running call is not in the list, so the client
  // must outlive its calls.
  ~Agent() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // Gives each call a handle of its own, since libcurl forbids using one from two threads at once.
  // The most recently returned handle goes out first; the result is null when a new one cannot be
  // made.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Forgets every option (the connections stay with the handle for the next call).
  void give(CURL* h) {
    // The options point at the finished call's stack (error buffer, Transfer, body), so they must
    // be gone before another thread can take the handle.
    curl_easy_reset(h);
    std::lock_guard lock(mutex);
    // If six calls end together, four handles stay and two are closed with their connections.
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::vector<std::string> hosts, bool https_only, std::chrono::milliseconds timeout,
                       std::string extra_trust_pem, const quitting::Switch& quit)
    : hosts_(std::move(hosts)), https_only_(https_only), agent_(std::make_unique<Agent>()) {
  // Must come before any handle is made.
  curl_easy::global_init();
  agent_->timeout = timeout;
  // Only the address is kept, so the switch must outlive the client.
  agent_->quit = &quit;
  agent_->extra_trust_pem = std::move(extra_trust_pem);
}

// These are defined here because Agent is incomplete in the header and unique_ptr needs the full
// type to delete it. A client that was moved from has no agent and must not send.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpClient HttpClient::build(std::vector<std::string> hosts, bool https_only, std::chrono::seconds timeout) {
  return HttpClient(std::move(hosts), https_only, timeout, {});
}

HttpClient HttpClient::general(std::vector<std::string> hosts) { return build(std::move(hosts), true, kGeneralTimeout); }

HttpClient HttpClient::for_models(std::vector<std::string> hosts) {
  return build(std::move(hosts), true, kModelTimeout);
}

HttpClient HttpClient::for_own_service(const custom_ai::Address& address) {
  // The scheme of the address sets the rule: an https address gives a client that refuses plain
  // http.
  return build({address.host}, address.url.starts_with("https://"), kModelTimeout);
}

// ---- Checks ----

Result<std::string> checked_host(std::string_view url, std::span<const std::string> hosts, bool https_only) {
  // Looks at the whole address, path and query included, one decoded character at a time, so white
  // space outside ASCII is found as well; next_scalar moves `pos` on.
  for (std::size_t pos = 0; pos < url.size();)
    if (control_or_space(text::next_scalar(url, pos))) return fail(std::string(kSpaces));

  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (https_only) {
    return fail(std::string(kHttpsOnly));
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail(std::string(kNotHttp));
  }

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) return fail(std::string(kNoHost));
  for (const auto& host : hosts)
    if (host == authority) return std::string(authority);
  return fail(not_listed(authority));
}

bool patch_allowed(std::string_view url) {
  const std::string prefix = hosts::https(hosts::kNotionApi) + "/v1/blocks/";
  constexpr std::string_view suffix = "/children";
  constexpr std::size_t id_length = 36;
  // The exact length comes first: it keeps prefix, id and suffix from overlapping, makes the
  // substr below valid and leaves no room for a query.
  if (url.size() != prefix.size() + id_length + suffix.size()) return false;
  if (!url.starts_with(prefix) || !url.ends_with(suffix)) return false;
  std::string_view id = url.substr(prefix.size(), id_length);
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Hyphens stand at these places and hex digits of either case everywhere else, the 8-4-4-4-12
    // form of a UUID.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// A code not listed counts as having possibly reached the server, so an unforeseen failure is not
// mistaken for one that cannot have been charged.
bool may_have_reached_server(int curl_code, bool connected) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return false;
    // These two can strike at any moment: a time-out while the name is looked up gives false, one
    // while waiting for the answer gives true.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
      return connected;
    default:
      return true;
  }
}

// ---- Sending ----

std::expected<Exchange, SendFailure> HttpClient::read_classified(std::string_view url, std::string_view method,
                                                                 const std::vector<Header>& headers,
                                                                 const std::optional<std::string>& body) const {
  // For everything refused before the transfer starts: nothing was sent, so the flag is false.
  auto refused = [](std::string message) { return std::unexpected(SendFailure{std::move(message), false}); };

  auto authority = checked_host(url, hosts_, https_only_);
  if (!authority) return refused(std::move(authority).error());

  bool get = method == "GET";
  // Method names are compared exactly, so "get" is refused, and so is PATCH to any address but the
  // one allowed.
  bool with_body = method == "POST" || method == "PUT" || (method == "PATCH" && patch_allowed(url));
  if (!get && !(with_body && body)) return refused(not_a_request(method));

  if (auto problem = header_problem(headers)) return refused(request_failed(*problem));

  // The library parses the address itself; it must find the very host that was checked.
  Url parsed;
  if (!parsed.url) return refused(request_failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  const std::string url_text(url);
  if (CURLUcode uc = curl_url_set(parsed.url, CURLUPART_URL, url_text.c_str(), 0); uc != CURLUE_OK)
    return refused(request_failed(curl_url_strerror(uc)));
  {
    char* host = nullptr;
    char* port = nullptr;
    std::string seen;
    // With no flags given, libcurl reports a port only when the address has one, so "host:8443" is
    // put together again as written. Any difference from the checked authority is refused.
    if (curl_url_get(parsed.url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) seen = host;
    if (curl_url_get(parsed.url, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) seen += std::string(":") + port;
    curl_free(host);
    curl_free(port);
    if (seen != *authority) return refused(std::string(kNoHost));
  }

  curl_easy::Slist list;
  bool listed = true;
  // "name;" is how libcurl is told to send a header with an empty value; "name:" would remove the
  // header instead.
  for (const auto& [name, value] : headers)
    listed = listed && list.add(value.empty() ? name + ";" : name + ": " + value);
  // The library's own defaults that the caller did not ask for: a form content type on bodies
  // and a 100-continue wait on large ones.
  if (!has_header(headers, "content-type")) listed = listed && list.add("Content-Type:");
  if (!has_header(headers, "expect")) listed = listed && list.add("Expect:");
  if (!listed) return refused(request_failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

  // Asked before a handle is taken, so a call made while quitting ends without connecting.
  if (agent_->quit->thrown()) return refused(request_failed(curl_easy::kQuitting));
  // From here until give() there must be no return, or the handle would be lost.
  CURL* h = agent_->take();
  if (!h) return refused(request_failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

  Transfer t;
  char errors[CURL_ERROR_SIZE] = {};
  // Passes on the parsed address that was just compared, so libcurl does not read the text a
  // second time. `parsed` must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.url);
  curl_easy::set_common(h, {.errors = errors,
                            .protocols = https_only_ ? "https" : "http,https",
                            .timeout = agent_->timeout,
                            .trust_pem = agent_->extra_trust_pem,
                            .user_agent = kUserAgent.data(),
                            .headers = list.get(),
                            .on_body = on_body,
                            .on_header = on_header,
                            .transfer = &t,
                            .quit = agent_->quit});
  // Ends the transfer early when the server announces a longer body; the limit in Transfer's body
  // covers answers whose length is not announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  if (get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body contain NUL bytes. libcurl does not copy the body given in the
    // next option, so it must stay in place during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    // Changes only the method word; the request is still sent as a POST with its body. libcurl
    // copies this string, so the temporary is enough.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_off_t connect_time = 0;
  // All results are read before give(), after which another thread may already be using the
  // handle.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  // Either sign is enough: the callback also covers a reused connection, the connect time one that
  // was made but never became ready for the request, such as when TLS fails.
  bool connected = t.connected || connect_time > 0;
  std::string detail = errors;
  agent_->give(h);

  if (code != CURLE_OK) {
    // Asked first, because a body cut off by on_body ends as a plain write error that says nothing
    // about length.
    if (t.body.too_long || code == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected(SendFailure{unreadable(kTooLong), true});
    // A complete final head proves that the server was reached, whatever the code says.
    if (t.head_done) return std::unexpected(SendFailure{unreadable(describe(code, detail.c_str(), true)), true});
    return std::unexpected(SendFailure{request_failed(describe(code, detail.c_str(), connected)),
                                       may_have_reached_server(code, connected)});
  }
  // Applies to every status, so an error page in another encoding is a failure too.
  if (!text::is_valid_utf8(t.body.bytes)) return std::unexpected(SendFailure{unreadable(kNotUtf8), true});
  return Exchange{std::move(t.body.bytes), static_cast<std::uint16_t>(status), api_limits::Hints::from_headers(t.headers)};
}

// ---- The interfaces ----

std::expected<api_transport::HintedReply, SendFailure> HttpClient::post_with_hints(std::string_view url,
                                                                                const std::vector<Header>& headers,
                                                                                const json::Value& body) const {
  auto exchange = read_classified(url, "POST", headers, json::compact(body));
  if (!exchange) return std::unexpected(std::move(exchange).error());
  auto value = json::parse(exchange->body);
  if (value) return api_transport::HintedReply{exchange->status, std::move(*value), exchange->hints};
  // A refusal such as a 429 with an HTML page still hands its status and hints to the caller, with
  // a null body. At any other status, a 200 or 502 for instance, an answer that is not JSON is a
  // failure that reached the server.
  if (exchange->status >= 400 && exchange->status <= 499)
    return api_transport::HintedReply{exchange->status, json::Value(nullptr), exchange->hints};
  return std::unexpected(SendFailure{not_json(exchange->status), true});
}

std::expected<api_transport::Reply, SendFailure> HttpClient::post(std::string_view url, const std::vector<Header>& headers,
                                                               const json::Value& body) const {
  auto reply = post_with_hints(url, headers, body);
  if (!reply) return std::unexpected(std::move(reply).error());
  return api_transport::Reply{reply->status, std::move(reply->body)};
}

std::expected<connector::Response, connector::TransportError> HttpClient::get(const connector::Request& request) const {
  auto exchange = read_classified(request.url, "GET", request.headers, std::nullopt);
  // Only the message is passed on; whether the server may have been reached is dropped here, and
  // in post_form and send as well.
  if (!exchange) return std::unexpected(connector::TransportError::network(std::move(exchange).error().message));
  return connector::Response{exchange->status, std::move(exchange->body)};
}

Result<google_docs::FormAnswer> HttpClient::post_form(std::string_view url,
                                                      const std::vector<google_docs::FormField>& fields) const {
  auto exchange = read_classified(url, "POST", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  google_docs::form_body(fields));
  if (!exchange) return fail(std::move(exchange).error().message);
  return google_docs::FormAnswer{exchange->status, std::move(exchange->body)};
}

Result<writes::Answer> HttpClient::send(std::string_view method, std::string_view url,
                                        const std::vector<Header>& headers,
                                        const std::optional<json::Value>& body) const {
  // Stays empty when no body is given, which read_classified accepts for GET alone.
  std::optional<std::string> text;
  if (body) text = json::compact(*body);
  auto exchange = read_classified(url, method, headers, text);
  if (!exchange) return fail(std::move(exchange).error().message);
  auto value = json::parse(exchange->body);
  // Unlike post_with_hints, an answer that is not JSON is accepted at any status, so the caller
  // must judge by the status and expect null.
  return writes::Answer{exchange->status, value ? std::move(*value) : json::Value(nullptr)};
}

}  // namespace noxel_core::http
