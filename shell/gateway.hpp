// The door every call of the page passes, whatever carried it (the window's ipc scheme, the
// browser mode's HTTP server): the permission check, the shell's own commands (event listeners,
// window dragging and maximizing), the command dispatcher, and the progress channels with their
// ordering rule.
//
// Channels. A call that carries a channel (a whole number under "onEvent") opens it for as long
// as the call runs. Every message sent on it before the answer is handed to the transport's sink,
// numbered from 1, in order; the answer then carries the count, and the channel closes, so a
// message sent after the answer is dropped (a late progress line never overwrites the page's
// finished state). A listener of `plugin:event|listen` keeps its channel open until
// `plugin:event|unlisten`. A channel message travels as JSON text: a string message is its own
// text, any other value its compact JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/acl.hpp"
#include "shell/window_shell.hpp"
#include "util/json.hpp"

namespace noxel_app {

// The answer's header that carries the number of messages its channel delivered.
inline constexpr std::string_view kEventsHeader = "x-fernhive-events";

struct GatewayRequest {
  // The command key, percent-decoded: an application command, or "plugin:<name>|<command>".
  std::string key;
  // The JSON arguments (an empty body is {}), or for `add_source_bytes` the file's raw bytes.
  std::string body;
  // Request headers, names in lower case (`add_source_bytes` reads "name").
  std::vector<std::pair<std::string, std::string>> headers;
  // Who calls, as the transport established it.
  std::string window = "main";
  acl::Origin origin = acl::Origin::Local;
  // The transport's own tag of where this call's channel messages go; handed back to the sink.
  std::uint64_t route = 0;
};

struct GatewayAnswer {
  int status = 200;         // 200 resolved, 400 rejected
  std::string body;         // the JSON text of the value or of the rejection
  std::uint64_t events = 0; // the messages the call's channel delivered before the answer
};

class Gateway {
 public:
  // Delivers one channel message to the page. Called with the gateway's lock held, so it must
  // only queue; for each channel the sequences come 1, 2, 3, ... in order.
  using Sink = std::function<void(std::uint64_t route, std::uint64_t channel, std::uint64_t sequence,
                                  std::string text)>;
  // One of the shell's own commands (a "plugin:" key): its arguments and the caller's route.
  using ShellCommand = std::function<Reply(const json::Value& args, std::uint64_t route)>;

  Gateway(const acl::Authority& authority, Sink sink);

  // The application's commands: the dispatcher's invoke handler (false for an unknown name).
  void on_invoke(WindowShell::InvokeHandler handler);
  // One of the shell's own commands, by its full key (e.g. "plugin:window|start_dragging").
  void on_shell_command(std::string key, ShellCommand command);

  // Handles one request; `done` runs once with the answer, on whichever thread answers.
  void handle(GatewayRequest request, std::function<void(GatewayAnswer)> done);

  // The window shell's `send`: hands the message to the sink while the channel is open, else drops it.
  void send(std::uint64_t channel, const json::Value& message);
  // Sends `payload` to every listener of `event` (e.g. "drag-drop").
  void emit(std::string_view event, const json::Value& payload);
  // Whether anything listens to `event`.
  bool listened(std::string_view event) const;
  // Closes every channel and listener of `route` (a page that went away).
  void forget_route(std::uint64_t route);

 private:
  struct Open {
    std::uint64_t route = 0;
    std::uint64_t sequence = 0;
  };
  struct Listener {
    std::string event;
    std::uint64_t channel = 0;
    std::uint64_t route = 0;
  };

  Reply listen(const json::Value& args, std::uint64_t route);
  Reply unlisten(const json::Value& args);
  void send_locked(std::uint64_t channel, std::string text);

  const acl::Authority& authority_;
  Sink sink_;
  WindowShell::InvokeHandler invoke_;
  std::map<std::string, ShellCommand, std::less<>> shell_commands_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Open> open_;           // channel → its state
  std::map<std::uint64_t, Listener> listeners_;  // listener id → listener
  std::uint64_t next_listener_ = 1;
};

}  // namespace noxel_app
