// The person's own OpenAI-compatible AI service (route R13): a hosted service or an AI app on
// this computer such as Ollama or LM Studio. Which addresses and model names it accepts, and a
// check that a service answers at an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::connector {
class Transport;
}

namespace noxel_core::custom_ai {

// A checked address of the own service.
struct Address {
  // Scheme, "://", the lower-cased host (with its port when one was given) and the path, without
  // trailing slashes or a final "/chat/completions", "/completions" or "/models".
  std::string url;
  // The lower-cased host, with ":port" when one was given: the only host R13's client may reach.
  std::string host;
  // The host is "localhost" or "127.0.0.1": the service is an app on this computer.
  bool local = false;

  friend bool operator==(const Address&, const Address&) = default;
};

// The two sentences that follow every address problem and the 404 answer of `check_service`.
std::string_view address_hint();

// Turns a typed address into an `Address`, or gives the first problem as a sentence followed by a
// space and `address_hint()`. Surrounding white space is ignored; https is required, except that
// plain http is allowed for localhost or 127.0.0.1 with a port.
Result<Address> check_address(std::string_view typed);

// Whether the text can name a model of the own service: 1 to 128 bytes of ASCII letters, digits,
// '@', '+', '-', '.', '/', ':' or '_'. The text is judged as given (callers trim first).
bool model_ok(std::string_view model);

// Asks the service at `address` for its models (GET {url}/models, with "Authorization: Bearer
// {key}" when a key is given) and gives up to 50 usable model names in the order listed, or a
// sentence that tells the person what to do. The sentences never carry the network error.
Result<std::vector<std::string>> check_service(const Address& address, const std::optional<std::string>& key,
                                               const connector::Transport& transport);

}  // namespace noxel_core::custom_ai
