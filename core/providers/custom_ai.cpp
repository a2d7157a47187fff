/*
 * Turns a typed service address into one fixed form and asks the service there which models it
 * has. `check_address` comes first: `check_service` builds its request from the resulting
 * `Address` and does not look at its parts again. Both report a failure as a full sentence for the
 * person, and the first problem met ends the work, so the order of the tests decides which
 * sentence is shown. Nothing is kept between calls, and the network is reached only through the
 * transport the caller passes in.
 */
#include "providers/custom_ai.hpp"

#include <charconv>

#include <fmt/format.h>

#include "sources/connector.hpp"
#include "store/route.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_core::custom_ai {

namespace {

// ---- Sentences ----

constexpr std::string_view kHint =
    "It usually looks like https://api.example.com/v1 or, for an app on this computer, "
    "http://localhost:11434/v1. The service's own help pages call it the \"base URL\" or "
    "\"OpenAI-compatible endpoint\".";
// This sentence and the ones down to `kPathCharacters` go through `address_problem`, which adds
// the hint, so they do not repeat it.
constexpr std::string_view kEmpty = "Type the service's address.";
// Also given for control characters such as a tab or 0x7F.
constexpr std::string_view kSpace = "The address has a space in it.";
constexpr std::string_view kScheme = "The address must start with https://.";
constexpr std::string_view kExtraParts = "Use only the address, with no user name, password, ? or # parts.";
constexpr std::string_view kHostName = "The part after https:// is not a usable server name.";
constexpr std::string_view kPort = "The number after the colon is not a usable port.";
constexpr std::string_view kPlainHttp =
    "The address must start with https://, so what is sent is encrypted. Plain http:// is allowed only for an "
    "app on this computer, such as http://localhost:11434.";
constexpr std::string_view kPathCharacters = "The address has characters that are not allowed.";

constexpr std::string_view kNothingLocal =
    "Nothing answered at that address on this computer. Check the app (such as Ollama or LM Studio) is open and "
    "its server is switched on, and that the port number matches.";
constexpr std::string_view kUnreachable =
    "That address could not be reached. Check it is typed correctly and that this computer is online.";
constexpr std::string_view kKeyRefused = "The service refused this key. Check you copied all of it.";
constexpr std::string_view kKeyNeeded = "The service needs a key. Paste the key from the service's website.";
// The placeholder takes the address hint, as a wrong path is the likely cause here.
constexpr std::string_view kNoService = "The address answered, but has no AI service there (status 404). {}";
constexpr std::string_view kNotNow = "The service could not be checked right now (status {}). Try again in a minute.";
constexpr std::string_view kNotJson =
    "The address answered, but not like an AI service. Check it ends where the service's help says, often with "
    "/v1.";

// Counts accepted names only; skipped entries do not use it up.
constexpr std::size_t kMaxModels = 50;

// Gives the bare error value, which turns into a failed `Result` of the caller's type.
std::unexpected<std::string> address_problem(std::string_view sentence) {
  return fail(fmt::format("{} {}", sentence, kHint));
}

// Spelled out instead of `std::isalnum`, which depends on the locale and is undefined for negative
// values. Bytes of non-ASCII letters fail here.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Walks the labels between the dots. "a.b" gives "a", then "b", and with no dot left the host is
// accepted. A final dot or two in a row leave an empty label, so "ai..example.com" is refused.
bool usable_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The test for empty must come first, because `front()` on an empty view is undefined.
    if (label.empty() || label.front() == '-') return false;
    for (char c : label)
      if (!is_ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Empty text and a number too big for the type come back as errors from `from_chars`. `stop ==
// end` refuses "80x", where the reading stops early.
bool usable_port(std::string_view port) {
  unsigned long value = 0;
  const char* end = port.data() + port.size();
  auto [stop, error] = std::from_chars(port.data(), end, value);  // no sign, no space: digits only
  return error == std::errc() && stop == end && value >= 1 && value <= 65535;
}

// Takes the ending off at most once and leaves `s` alone when it does not match.
bool strip_suffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

}  // namespace

std::string_view address_hint() { return kHint; }

Result<Address> check_address(std::string_view typed) {
  std::string_view s = text::trim(typed);
  if (s.empty()) return address_problem(kEmpty);

  // `next_scalar` moves `pos` on; the loop has no step of its own. Going by character and not by
  // byte matters: "É" holds the byte 0x89, which would look like a control character.
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = text::next_scalar(s, pos);
    if (text::is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return address_problem(kSpace);
  }

  bool https;
  std::string_view rest;
  if (s.starts_with("https://")) {
    https = true;
    rest = s.substr(8);
  } else if (s.starts_with("http://")) {
    https = false;
    rest = s.substr(7);
  } else {
    return address_problem(kScheme);
  }

  if (rest.find_first_of("#?@\\") != std::string_view::npos) return address_problem(kExtraParts);

  // Without a slash, `substr(0, npos)` takes the whole rest as host and the path is empty. Only
  // the host part is lower-cased, as case can matter in a path.
  std::size_t slash = rest.find('/');
  std::string authority = text::ascii_lower(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // `host` and `port` are views into `authority`, which must stay unchanged while they are in use.
  std::string_view host = authority;
  // Keeps "no port" apart from "a colon with nothing after it"; the second reaches `usable_port`
  // as empty text and is refused.
  std::optional<std::string_view> port;
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }

  if (!usable_host(host)) return address_problem(kHostName);
  if (port && !usable_port(*port)) return address_problem(kPort);

  bool local = host == "localhost" || host == "127.0.0.1";
  if (!https && !(local && port)) return address_problem(kPlainHttp);

  for (char c : path)
    if (!is_ascii_alnum(c) && c != '/' && c != '.' && c != '_' && c != '-' && c != '~')
      return address_problem(kPathCharacters);

  // The endings come off the path only: a host named "models" stays the host.
  std::string trimmed(path);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // The longest ending goes first, since taking "/completions" off "/v1/chat/completions" would
  // leave "/v1/chat". The trailing slashes had to go before that, or "/models/" would not match.
  strip_suffix(trimmed, "/chat/completions");
  strip_suffix(trimmed, "/completions");
  strip_suffix(trimmed, "/models");
  std::string url = fmt::format("{}://{}{}", https ? "https" : "http", authority, trimmed);

  return Address{std::move(url), std::string(authority), local};
}

// The same rule as the route's own, so a name accepted here is one the route accepts.
bool model_ok(std::string_view model) { return route::own_service_name(model); }

Result<std::vector<std::string>> check_service(const Address& address, const std::optional<std::string>& key,
                                               const connector::Transport& transport) {
  // The address has had a final "/models" taken off already, so adding it here does not double it.
  connector::Request request{address.url + "/models", {}};
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);

  auto answer = transport.get(request);
  // The transport's error is dropped on purpose of the wording: only `local` picks the sentence.
  if (!answer) return fail(std::string(address.local ? kNothingLocal : kUnreachable));

  std::uint16_t status = answer->status;
  // A redirect counts as a failure too: 302 ends in the "try again" sentence.
  if (status < 200 || status > 299) {
    if (status == 401 || status == 403) return fail(std::string(key ? kKeyRefused : kKeyNeeded));
    if (status == 404) return fail(fmt::format(fmt::runtime(kNoService), kHint));
    return fail(fmt::format(fmt::runtime(kNotNow), status));
  }

  auto body = json::parse(answer->body);
  // An empty body is not JSON, so a 204 ends here although its status is a success.
  if (!body) return fail(std::string(kNotJson));

  const json::Value* list = nullptr;
  if (body->is_object()) {
    // The first member that is an array wins, even an empty one: with an empty "data", "models" is
    // not read. `list` points into `body`, which has to outlive it.
    for (const char* member : {"data", "models"}) {
      auto it = body->find(member);
      if (it != body->end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }

  std::vector<std::string> models;
  // JSON without a list is a success with no names, not an error: the service answered but named
  // no models.
  if (!list) return models;
  for (const auto& entry : *list) {
    if (models.size() == kMaxModels) break;
    if (!entry.is_object()) continue;
    const std::string* name = nullptr;
    // A text "id" settles the name even when `model_ok` then refuses it; "name" is tried only when
    // "id" is missing or not text.
    for (const char* member : {"id", "name"}) {
      auto it = entry.find(member);
      if (it != entry.end() && it->is_string()) {
        name = &it->get_ref<const std::string&>();
        break;
      }
    }
    if (name && model_ok(*name)) models.push_back(*name);
  }
  return models;
}

}  // namespace noxel_core::custom_ai
