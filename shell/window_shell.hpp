// The window shell as the program sees it: the builder's managed state, the invoke handler that
// receives each call of the page, progress channels, the windows, the menu, the tray, desktop
// notifications, the resource folder and the exit of the process. The program talks to the
// shell only through this interface; the headless implementation beside it is driven by tests.
//
// Window queries and actions, tray texts, notifications, channel messages and the answer of a
// call may be used from any thread; an implementation with a thread of its own marshals them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tray.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using noxel_core::Result;

// How a call ends: the value it resolves to, or the rejection (a sentence, or for a few commands
// an array of sentences).
using Reply = std::expected<json::Value, json::Value>;

// The means to answer one call. Only the first answer is delivered; later ones are dropped.
class Responder {
 public:
  using Deliver = std::function<void(Reply)>;
  explicit Responder(Deliver deliver);

  void answer(Reply reply) const;
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> used{false};
  };
  std::shared_ptr<State> state_;
};

// One call of the page.
struct Call {
  std::string name;
  // The arguments object (keys in lower camel case); null when the call carried a raw body.
  json::Value args = json::Value::object();
  // A raw request body and its headers, for the one command that takes bytes.
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  Responder respond;
  // When the call arrived from the page.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

// One entry of a menu.
struct MenuItem {
  enum class Kind { About, Hide, Undo, Redo, Cut, Copy, Paste, SelectAll, Separator, Custom };
  Kind kind = Kind::Separator;
  // Custom items only.
  std::string id;
  std::string text;
  std::string accelerator;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;

  friend bool operator==(const Submenu&, const Submenu&) = default;
};

using MenuBar = std::vector<Submenu>;

// One entry of the tray's menu: a separator, or a text with an id, enabled or only shown.
using TrayEntry = noxel_platform::tray::Entry;

enum class WindowEvent { CloseRequested, Focused, Moved, Other };

struct RunEvent {
  enum class Kind { ExitRequested, Reopen, Other };
  Kind kind = Kind::Other;
  // ExitRequested only: the code asked for; none when the shell asks because its last window
  // closed.
  std::optional<int> code;
};

class WindowShell {
 public:
  // Answers true when it handled the call (and will answer it), false when the name is unknown.
  using InvokeHandler = std::function<bool(Call)>;
  // Handlers of the window and run-loop events answer true to cancel the event.
  using WindowHandler = std::function<bool(WindowShell&, std::string_view label, WindowEvent)>;
  using RunHandler = std::function<bool(WindowShell&, const RunEvent&)>;
  using MenuHandler = std::function<void(WindowShell&, std::string_view id)>;

  virtual ~WindowShell() = default;

  // ---- the builder ----
  virtual void on_invoke(InvokeHandler handler) = 0;
  virtual void on_window(WindowHandler handler) = 0;
  virtual void on_run(RunHandler handler) = 0;
  virtual void on_menu(MenuHandler handler) = 0;

  // The managed state, kept for the life of the process.
  virtual void manage(std::shared_ptr<void> state) = 0;
  virtual std::shared_ptr<void> managed() const = 0;

  // ---- windows ----
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) { return {}; }
  // Whether the window has the focus, and whether it is visible; none when the shell cannot tell.
  virtual std::optional<bool> is_focused(std::string_view label) const { return std::nullopt; }
  virtual std::optional<bool> is_visible(std::string_view label) const { return std::nullopt; }

  // ---- channels, menu, tray, notifications ----
  virtual void send(std::uint64_t channel, json::Value message) = 0;
  // Sends `payload` to every listener the page has of the program's event `event` ("work"): an event
  // of the program's own, not the answer of a call. Nothing where the shell has no page.
  virtual void emit(std::string_view event, json::Value payload) {}
  virtual Result<void> set_menu(MenuBar menu) = 0;
  // Desktop notices: `handler` runs when the person clicks any notice of the program.
  virtual void on_notice_click(std::function<void()> handler) = 0;
  // The tray icon with its menu, the texts of its entries by id, and the handler of a chosen entry.
  virtual Result<void> start_tray(std::vector<TrayEntry> entries) = 0;
  virtual void on_tray(MenuHandler handler) = 0;
  virtual void set_tray_text(std::string_view id, std::string text) = 0;
  // Runs `turn` on a background thread at once and then every `period`, until the shell ends.
  virtual void every(std::chrono::milliseconds period, std::function<void()> turn) = 0;
  // Requests a desktop notice; a later notice of the same `id` replaces the earlier one.
  virtual Result<void> notify(std::uint32_t id, std::string_view title, std::string_view body) = 0;

  // ---- resources ----
  virtual fs::path resource_folder() const = 0;
  virtual std::string default_icon() const = 0;

  // Asks the event loop to end the process with `code`; the run handler sees the request first.
  virtual void exit(int code) = 0;
};

template <typename T>
std::shared_ptr<T> managed_as(const WindowShell& shell) {
  return std::static_pointer_cast<T>(shell.managed());
}

}  // namespace noxel_app
