/*
 * Answers the page's requests: it checks permission, parses the arguments, then routes by key to
 * the listener commands, a registered shell command or the application's invoke handler. An
 * application call with a channel gets an entry in `open_` before the handler runs, `send` numbers
 * messages through that entry, and the answer removes it. Listeners live in `listeners_` and hold
 * an `open_` entry too, so both kinds of channel share one id space. One non-recursive mutex
 * guards the maps and the handlers, so handlers are copied out and run unlocked. Handlers should
 * be registered before requests arrive, or keys answer "not found".
 */
#include "shell/gateway.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace noxel_app {

namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kRawCommand = "add_source_bytes";

// Encoded as a JSON string, so the body includes its quotes. The count is 0 because each use comes
// before the request has opened a channel.
GatewayAnswer gateway_rejection(std::string sentence) {
  return GatewayAnswer{400, json::compact(json::Value(std::move(sentence))), 0};
}

GatewayAnswer gateway_answer_of(const Reply& reply, std::uint64_t events) {
  if (reply) return GatewayAnswer{200, json::compact(*reply), events};
  return GatewayAnswer{400, json::compact(reply.error()), events};
}

std::string gateway_text(const json::Value& message) {
  // A string is sent without JSON quotes: "done" travels as done, while {"a":1} travels as its
  // JSON text.
  if (message.is_string()) return message.get<std::string>();
  return json::compact(message);
}

// A channel id the page put under `key`: a whole number, or none when the key is absent.
std::optional<std::uint64_t> gateway_channel(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto at = args.find(key);
  if (at == args.end()) return std::nullopt;
  // Tested before the signed case so that ids above the signed 64-bit maximum are kept. A value
  // such as -1 or "7" gives none.
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The authority is kept by reference and must outlive the gateway.
Gateway::Gateway(const acl::Authority& authority, Sink sink) : authority_(authority), sink_(std::move(sink)) {}

void Gateway::on_invoke(WindowShell::InvokeHandler handler) {
  std::lock_guard held(mutex_);
  invoke_ = std::move(handler);
}

void Gateway::on_shell_command(std::string key, ShellCommand command) {
  std::lock_guard held(mutex_);
  // Registering a key again replaces its earlier command.
  shell_commands_.insert_or_assign(std::move(key), std::move(command));
}

void Gateway::handle(GatewayRequest request, std::function<void(GatewayAnswer)> done) {
  // Permission comes before parsing, so a refused caller gets the permission sentence even when
  // its body is malformed.
  auto allowed = authority_.check(request.key, request.window, request.origin);
  if (!allowed) return done(gateway_rejection(std::move(allowed.error())));

  bool raw = request.key == kRawCommand;
  json::Value args = json::Value::object();
  // Raw bytes are never parsed, and an empty body leaves `args` as {}.
  if (!raw && !request.body.empty()) {
    auto parsed = json::parse(request.body);
    // `listen` and `unlisten` rely on this check: an array such as [1] stops here, so they always
    // receive an object.
    if (!parsed || !parsed->is_object())
      return done(gateway_rejection(fmt::format("The arguments of {} are not a JSON object.", request.key)));
    args = std::move(*parsed);
  }

  // These two keys are matched before the map lookup, so a shell command registered under either
  // would not be reached.
  if (request.key == kListen) return done(gateway_answer_of(listen(args, request.route), 0));
  if (request.key == kUnlisten) return done(gateway_answer_of(unlisten(args), 0));

  if (request.key.starts_with("plugin:")) {
    ShellCommand command;
    {
      std::lock_guard held(mutex_);
      auto found = shell_commands_.find(request.key);
      // Copied under the lock and run after it, so the command may itself call `send` or `emit`,
      // which take the same mutex.
      if (found != shell_commands_.end()) command = found->second;
    }
    if (!command) return done(gateway_rejection(fmt::format("Command {} not found", request.key)));
    Reply reply = std::unexpected(json::Value("The command failed."));
    try {
      reply = command(args, request.route);
    } catch (const std::exception& e) {
      reply = std::unexpected(json::Value(std::string(e.what())));
    }
    return done(gateway_answer_of(reply, 0));
  }

  // An application command: its channel is open from here until its answer.
  std::optional<std::uint64_t> channel = raw ? std::nullopt : gateway_channel(args, "onEvent");
  WindowShell::InvokeHandler invoke;
  {
    std::lock_guard held(mutex_);
    invoke = invoke_;
    if (channel) {
      if (open_.contains(*channel))
        return done(gateway_rejection(fmt::format("The progress channel {} is already in use.", *channel)));
      // Opened before the handler runs, so messages sent from inside it already find their
      // channel.
      open_.emplace(*channel, Open{request.route, 0});
    }
  }

  // Captures `this`, so the gateway must outlive a call that holds a channel until that call is
  // answered.
  auto finish = [this, channel, done = std::move(done)](Reply reply) {
    std::uint64_t events = 0;
    if (channel) {
      std::lock_guard held(mutex_);
      auto found = open_.find(*channel);
      if (found != open_.end()) {
        // Count and removal share one lock: a message racing with the answer is either counted or
        // dropped. After three sends the answer carries 3.
        events = found->second.sequence;
        open_.erase(found);
      }
    }
    // Runs after the lock is released, so `done` may call the gateway again.
    done(gateway_answer_of(reply, events));
  };
  // The responder delivers only the first answer, so `finish` runs once.
  Responder responder(std::move(finish));

  // The responder is copied into the call and also kept here, for the exception and "not found"
  // paths below.
  Call call{request.key, std::move(args), std::nullopt, {}, responder};
  if (raw) {
    call.args = json::Value(nullptr);
    call.body = std::move(request.body);
    call.headers = std::move(request.headers);
  }

  bool taken = false;
  if (invoke) {
    try {
      taken = invoke(std::move(call));
    } catch (const std::exception& e) {
      // A handler may answer and then throw; its first answer stands and the exception text is
      // discarded.
      if (!responder.answered()) responder.answer(std::unexpected(json::Value(std::string(e.what()))));
      return;
    }
  }
  // Reached with no handler installed, or with one that returned false for the name.
  if (!taken) responder.answer(std::unexpected(json::Value(fmt::format("Command {} not found", request.key))));
}

void Gateway::send(std::uint64_t channel, const json::Value& message) {
  std::string text = gateway_text(message);
  std::lock_guard held(mutex_);
  send_locked(channel, std::move(text));
}

// The caller must hold `mutex_`. A message for a closed channel uses up no number.
void Gateway::send_locked(std::uint64_t channel, std::string text) {
  auto found = open_.find(channel);
  if (found == open_.end()) return;
  std::uint64_t sequence = ++found->second.sequence;
  if (sink_) sink_(found->second.route, channel, sequence, std::move(text));
}

void Gateway::emit(std::string_view event, const json::Value& payload) {
  std::string text = gateway_text(payload);
  std::lock_guard held(mutex_);
  // Each listener has its own channel, so the same event can carry a different sequence number for
  // each.
  for (const auto& [id, listener] : listeners_)
    if (listener.event == event) send_locked(listener.channel, text);
}

bool Gateway::listened(std::string_view event) const {
  std::lock_guard held(mutex_);
  for (const auto& [id, listener] : listeners_)
    if (listener.event == event) return true;
  return false;
}

void Gateway::forget_route(std::uint64_t route) {
  std::lock_guard held(mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.route == route; });
  // The calls themselves go on running; only their channels close.
  std::erase_if(open_, [&](const auto& entry) { return entry.second.route == route; });
}

Reply Gateway::listen(const json::Value& args, std::uint64_t route) {
  auto event = args.find("event");
  if (event == args.end() || !event->is_string() || event->get<std::string>().empty())
    return std::unexpected(json::Value("invalid args `event` for command `listen`: expected an event name"));
  auto channel = gateway_channel(args, "handler");
  if (!channel) return std::unexpected(json::Value("invalid args `handler` for command `listen`: expected a channel"));
  std::lock_guard held(mutex_);
  if (open_.contains(*channel))
    return std::unexpected(json::Value(fmt::format("The progress channel {} is already in use.", *channel)));
  // Listener ids are separate from channel ids: the first listener gets 1 even if its channel is
  // 41, and `unlisten` expects that 1 as "eventId".
  std::uint64_t id = next_listener_++;
  listeners_.emplace(id, Listener{event->get<std::string>(), *channel, route});
  open_.emplace(*channel, Open{route, 0});
  return json::Value(id);
}

Reply Gateway::unlisten(const json::Value& args) {
  auto id = gateway_channel(args, "eventId");
  if (!id) return std::unexpected(json::Value("invalid args `eventId` for command `unlisten`: expected a whole number"));
  std::lock_guard held(mutex_);
  auto found = listeners_.find(*id);
  // An unknown id still resolves with null, so unlistening twice does no harm.
  if (found != listeners_.end()) {
    open_.erase(found->second.channel);
    listeners_.erase(found);
  }
  return json::Value(nullptr);
}

}  // namespace noxel_app
