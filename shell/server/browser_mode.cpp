#include "shell/server/browser_mode.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "shell/startup.hpp"
#include "sources/sources.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace browser {

namespace {

constexpr std::string_view kCallPrefix = "/ipc/";
constexpr std::string_view kChannelPrefix = "/channel/";
constexpr std::string_view kTicketPath = "/ticket";
constexpr std::string_view kTokenHeader = "x-fernhive-token";
constexpr std::string_view kCallHeader = "x-fernhive-call";
constexpr std::string_view kBridgePath = "/__bridge.js";
constexpr std::string_view kBridgeTag = R"(<script src="/__bridge.js"></script>)";
constexpr std::string_view kModuleScript = R"(<script type="module")";

// A page's stream id: 32 hexadecimal digits.
bool stream_id_valid(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool same_ascii_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && noxel_core::text::ascii_lower(a) == noxel_core::text::ascii_lower(b);
}

http::Response plain_answer(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"},
           {"X-Content-Type-Options", "nosniff"}},
          std::move(text),
          nullptr};
}

// The value of `key` in a query string ("a=1&token=x"), or none.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) != key) continue;
    return noxel_core::app::percent_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
  }
  return std::nullopt;
}

// The page with the bridge's script tag before its module script (or at the end of its head).
std::string with_bridge_tag(std::string page) {
  std::size_t at = page.find(kModuleScript);
  if (at == std::string::npos) at = page.find("</head>");
  if (at == std::string::npos) at = 0;
  page.insert(at, kBridgeTag);
  return page;
}

struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<GatewayAnswer> answer;
};

// The last event id a page names when its stream comes back: the Last-Event-ID header (an
// EventSource reconnecting by itself) or the query's `last` (the page opening a new one).
std::optional<std::uint64_t> last_seen_of(const http::Request& request) {
  std::optional<std::string> given;
  if (const std::string* header = request.header("last-event-id")) {
    given = *header;
  } else {
    given = query_value(request.query, "last");
  }
  std::uint64_t value = 0;
  if (!given) return std::nullopt;
  auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), value);
  if (error != std::errc() || end != given->data() + given->size()) return std::nullopt;
  return value;
}

}  // namespace

http::Limits call_limits() {
  http::Limits limits;
  // A source file at the intake's limit, and room for a call's JSON arguments beside it.
  limits.body_bytes = static_cast<std::size_t>(noxel_core::sources::kMostBytes) + (std::size_t{1} << 20);
  return limits;
}

// ---- the server ----

BrowserServer::BrowserServer(const acl::Authority& authority, ServeOptions options)
    : authority_(authority),
      options_(std::move(options)),
      files_(*options_.assets),
      gateway_(authority_, [this](std::uint64_t route, std::uint64_t channel, std::uint64_t sequence, std::string text) {
        streams_.queue(route, channel, sequence, text);
      }) {
  // There is no window to drag or maximize in a web browser.
  auto nothing = [](const json::Value&, std::uint64_t) -> Reply { return json::Value(nullptr); };
  gateway_.on_shell_command("plugin:window|start_dragging", nothing);
  gateway_.on_shell_command("plugin:window|internal_toggle_maximize", nothing);
}

Result<std::unique_ptr<BrowserServer>> BrowserServer::start(const acl::Authority& authority, ServeOptions options) {
  if (options.assets == nullptr) return noxel_core::fail("the browser mode has no page to serve");
  const std::uint16_t port = options.port;
  const http::Limits limits = options.limits;
  std::unique_ptr<BrowserServer> made(new BrowserServer(authority, std::move(options)));
  auto server = http::Server::listen(port, limits);
  if (!server) return std::unexpected(server.error());
  made->port_ = (*server)->port();
  made->server_ = std::move(*server);
  auto* self = made.get();
  auto serving = made->server_->serve(
      [self](const http::Head& head) { return self->judge(head); },
      [self](const http::Request& request, http::Exchange& exchange) { self->handle(request, exchange); });
  if (!serving) return std::unexpected(serving.error());
  return made;
}

BrowserServer::~BrowserServer() { stop(); }

void BrowserServer::stop() {
  stopping_ = true;
  streams_.stop();
  if (server_) server_->stop();
}

std::uint16_t BrowserServer::port() const { return port_; }

std::string BrowserServer::address() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", port_, options_.token);
}

bool BrowserServer::own_host(std::string_view host) const {
  return same_ascii_text(host, fmt::format("127.0.0.1:{}", port_)) ||
         same_ascii_text(host, fmt::format("localhost:{}", port_));
}

bool BrowserServer::own_origin(std::string_view origin) const {
  return same_ascii_text(origin, fmt::format("http://127.0.0.1:{}", port_)) ||
         same_ascii_text(origin, fmt::format("http://localhost:{}", port_));
}

bool BrowserServer::has_token(const http::Head& head) const {
  bool found = false;
  for (const auto& [name, value] : head.headers) {
    if (name == kTokenHeader) found = same_secret(value, options_.token) || found;
  }
  return found;
}

http::Verdict BrowserServer::judge(const http::Head& head) {
  auto refuse = [](int status, std::string text) { return http::Verdict{plain_answer(status, std::move(text))}; };
  const std::string* host = head.header("host");
  if (host == nullptr || !own_host(*host)) return refuse(403, "This server answers only at its own address.");
  const std::string* origin = head.header("origin");
  if (origin != nullptr && !own_origin(*origin)) return refuse(403, "Requests from other sites are refused.");
  if (head.method == "POST" && origin == nullptr) return refuse(403, "A call must say which page it comes from.");

  const bool is_call = head.path.starts_with(kCallPrefix);
  const bool is_ticket = head.path == kTicketPath;
  const bool is_channel = head.path.starts_with(kChannelPrefix);
  if (is_call || is_ticket || is_channel) {
    std::string_view allowed = is_channel ? "GET" : "POST";
    if (head.method != allowed) {
      auto refused = plain_answer(405, fmt::format("Use {} here.", allowed));
      refused.headers.emplace_back("Allow", std::string(allowed));
      return {std::move(refused)};
    }
    const bool token = has_token(head);
    if (is_channel) {
      // A browser's event stream cannot send the token: it shows a ticket that a call made.
      const auto ticket = query_value(head.query, "ticket");
      if (!token && !(ticket && tickets_.redeem(*ticket))) {
        return refuse(401, "Open Fernhive from the address it printed when it started.");
      }
      if (!stream_id_valid(std::string_view(head.path).substr(kChannelPrefix.size()))) {
        return refuse(400, "A page's stream id is 32 hexadecimal digits.");
      }
      return {};
    }
    if (!token) return refuse(401, "Open Fernhive from the address it printed when it started.");
    if (is_ticket) {
      auto ticket = tickets_.issue();
      if (!ticket) return refuse(500, "Fernhive could not make a ticket for the page's events.");
      return {http::Response{200,
                             {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"}},
                             json::compact(json::Value{{"ticket", *ticket}}),
                             nullptr}};
    }
    if (const std::string* stream = head.header("x-fernhive-stream"); stream != nullptr && !stream_id_valid(*stream)) {
      return refuse(400, "A page's stream id is 32 hexadecimal digits.");
    }
    if (const std::string* id = head.header(kCallHeader); id != nullptr && !call_id_valid(*id)) {
      return refuse(400, "A call's id is 32 hexadecimal digits.");
    }
    return {};
  }
  if (head.method != "GET" && head.method != "HEAD") {
    auto refused = plain_answer(405, "Only GET and HEAD are taken here.");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return {std::move(refused)};
  }
  return {file(head)};
}

void BrowserServer::handle(const http::Request& request, http::Exchange& exchange) {
  if (request.path.starts_with(kCallPrefix)) {
    call(request, exchange);
  } else {
    stream(request, exchange);
  }
}

void BrowserServer::stream(const http::Request& request, http::Exchange& exchange) {
  std::string_view id = std::string_view(request.path).substr(kChannelPrefix.size());
  std::vector<std::uint64_t> forgotten;
  streams_.route_of(id, forgotten);
  for (auto route : forgotten) gateway_.forget_route(route);
  streams_.serve(id, exchange, last_seen_of(request));
}

namespace {

http::Response call_answer(GatewayAnswer answer) {
  return {answer.status,
          {{"Content-Type", "application/json"},
           {"Cache-Control", "no-store"},
           {"X-Content-Type-Options", "nosniff"},
           {std::string(kEventsHeader), std::to_string(answer.events)}},
          std::move(answer.body),
          nullptr};
}

}  // namespace

void BrowserServer::call(const http::Request& request, http::Exchange& exchange) {
  GatewayRequest forwarded;
  forwarded.key = noxel_core::app::percent_decode(std::string_view(request.path).substr(kCallPrefix.size()));
  // A call the page sends again under its id (its connection closed before the answer came) is
  // answered from the record of its first sending and never runs twice.
  const std::string* id = request.header(kCallHeader);
  if (id != nullptr) {
    switch (calls_.see(*id, forwarded.key)) {
      case CallRecord::Sight::First:
        break;
      case CallRecord::Sight::Repeat: {
        auto recorded = calls_.await(*id, [this] { return stopping_.load(); });
        if (!recorded) {
          exchange.respond(plain_answer(503, "Fernhive is quitting."));
        } else {
          exchange.respond(call_answer(std::move(*recorded)));
        }
        return;
      }
      case CallRecord::Sight::OtherCommand:
        exchange.respond(call_answer({409, json::compact(json::Value("This call's id belongs to another call.")), 0}));
        return;
    }
  }
  forwarded.body = request.body;
  // The token stays here: no command sees it.
  for (const auto& [name, value] : request.headers) {
    if (name != "cookie" && name != kTokenHeader) forwarded.headers.emplace_back(name, value);
  }
  forwarded.window = "main";
  forwarded.origin = acl::Origin::Local;
  if (const std::string* stream = request.header("x-fernhive-stream")) {
    std::vector<std::uint64_t> forgotten;
    forwarded.route = streams_.route_of(*stream, forgotten, true);
    for (auto route : forgotten) gateway_.forget_route(route);
  }
  const std::uint64_t route = forwarded.route;
  auto slot = std::make_shared<AnswerSlot>();
  gateway_.handle(std::move(forwarded), [slot](GatewayAnswer answer) {
    std::lock_guard held(slot->mutex);
    slot->answer = std::move(answer);
    slot->ready.notify_all();
  });
  std::optional<GatewayAnswer> answer;
  {
    std::unique_lock held(slot->mutex);
    while (!slot->answer && !stopping_) slot->ready.wait_for(held, std::chrono::milliseconds(200));
    answer = std::move(slot->answer);
  }
  streams_.call_ended(route);
  if (!answer) {
    exchange.respond(plain_answer(503, "Fernhive is quitting."));
    return;
  }
  if (id != nullptr) calls_.finish(*id, *answer);
  exchange.respond(call_answer(std::move(*answer)));
}

http::Response BrowserServer::file(const http::Head& head) const {
  if (auto given = query_value(head.query, "token")) {
    if (!same_secret(*given, options_.token)) {
      return plain_answer(403, "This address's token is not the one Fernhive printed when it started. "
                               "Open the address it printed.");
    }
    // An address of the earlier form: the token moves to the fragment, which the browser never
    // sends to a server (nor in a Referer). The page is always at "/": nothing of the request goes
    // into the answer, so no path can send the token elsewhere ("//other.example/?token=…").
    return {303,
            {{"Location", fmt::format("/#token={}", options_.token)},
             {"Cache-Control", "no-store"},
             {"Referrer-Policy", "no-referrer"}},
            {},
            nullptr};
  }
  if (head.path == kBridgePath) {
    return {200,
            {{"Content-Type", "text/javascript; charset=utf-8"},
             {"Cache-Control", "no-store"},
             {"X-Content-Type-Options", "nosniff"}},
            options_.bridge,
            nullptr};
  }
  // Each file is unpacked once and its bytes shared by every answer, so a burst of requests for
  // the largest one costs the door no unpacking.
  auto served = assets::serve(files_, options_.policy, head.target);
  if (!served) return plain_answer(404, "There is no such page.");
  http::Response answer{200,
                        {{"Content-Type", served->content_type},
                         {"Cache-Control", "no-store"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"}},
                        std::move(served->body),
                        std::move(served->shared)};
  if (served->policy) {
    answer.headers.emplace_back("Content-Security-Policy", *served->policy);
    answer.body = with_bridge_tag(std::move(answer.body));
  }
  return answer;
}

void connect(BrowserServer& server, const std::shared_ptr<HeadlessShell>& shell) {
  Gateway& gateway = server.gateway();
  gateway.on_invoke([weak = std::weak_ptr<HeadlessShell>(shell)](Call call) {
    auto held = weak.lock();
    return held && held->offer(std::move(call));
  });
  shell->send_to([&gateway](std::uint64_t channel, const json::Value& message) { gateway.send(channel, message); });
  shell->emit_to([&gateway](std::string_view event, const json::Value& payload) { gateway.emit(event, payload); });
}

}  // namespace browser

namespace {

constexpr std::string_view kNoDisplayBrowser =
    "No display found: Fernhive runs in the browser mode. Open the address below in a web browser on this computer.";

bool has_display() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

std::expected<OpenedShell, int> open_browser_shell(const AppContext& context, std::uint16_t port) {
  auto token = noxel_core::random::random_hex(16);
  if (!token) {
    std::fprintf(stderr, "Fernhive could not make the token of its address: %s\n", token.error().c_str());
    return std::unexpected(1);
  }
  browser::ServeOptions options;
  options.port = port;
  options.token = std::move(*token);
  options.assets = context.assets;
  options.policy = context.security.csp;
  options.bridge = std::string(bridge_script());
  auto started = browser::BrowserServer::start(context.authority, std::move(options));
  if (!started) {
    // A port the person chose may be taken by another program: any free one will do as well.
    const std::string advice =
        port != 0 ? " Start Fernhive with another port after --port, or without --port to take any free port." : "";
    std::fprintf(stderr, "%s%s\n", started.error().c_str(), advice.c_str());
    return std::unexpected(1);
  }
  std::shared_ptr<browser::BrowserServer> server = std::move(*started);

  auto opened = open_headless_shell();
  if (!opened) return opened;
  browser::connect(*server, std::static_pointer_cast<HeadlessShell>(opened->shell));
  opened->port = server->port();
  // The address is printed once the program is set up and about to serve calls; without a display,
  // where the person may have expected the window, a line on standard error says why it comes
  // instead. A start that is refused ends before this, so the line never stands without an address.
  opened->run = [server, run = std::move(opened->run)] {
    if (!has_display()) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoDisplayBrowser.size()), kNoDisplayBrowser.data());
      std::fflush(stderr);
    }
    std::printf("Fernhive is running at %s\n", server->address().c_str());
    std::fflush(stdout);
    return run();
  };
  return opened;
}

}  // namespace noxel_app
