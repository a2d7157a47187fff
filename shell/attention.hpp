// Desktop notices: the two preference files, the notification status the Settings screen shows,
// the notice poller's turn (new decisions while the window is not in front), the end-of-run
// notice, the test notice and what a click on a notice does. The desktop facilities themselves
// (the notification server, the window's focus) are reached through `Desk`, so tests drive the
// logic with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "review/attention.hpp"
#include "shell/notice_state.hpp"
#include "shell/shared.hpp"
#include "shell/window_shell.hpp"
#include "util/json.hpp"
#include "util/named_lock.hpp"
#include "util/result.hpp"

namespace noxel_app::attention {

namespace json = noxel_core::json;

inline constexpr std::uint32_t kDecisionNotice = 200;
inline constexpr std::uint32_t kTestNotice = 201;
inline constexpr std::uint32_t kRunNotice = 202;

// What the notices need of the desktop.
class Desk {
 public:
  virtual ~Desk() = default;
  // Requests a notice; a later one of the same id replaces the earlier.
  virtual noxel_core::Result<void> notify(std::uint32_t id, std::string_view title, std::string_view body) = 0;
  // Whether the main window exists, has the focus and is visible; a question the desktop cannot
  // answer counts as yes, a missing window as no.
  virtual bool window_in_front() = 0;
  // Un-minimises, shows and focuses the main window, ignoring failures.
  virtual void bring_forward() = 0;
};

// The desk of the window shell: its notices and its window "main".
class ShellDesk final : public Desk {
 public:
  explicit ShellDesk(WindowShell& shell) : shell_(shell) {}
  noxel_core::Result<void> notify(std::uint32_t id, std::string_view title, std::string_view body) override;
  bool window_in_front() override;
  void bring_forward() override;

 private:
  WindowShell& shell_;
};

Status attention_status(Attention& attention, bool take_open);
noxel_core::Result<Status> set_notifications(const fs::path& dir, Attention& attention, bool on);
noxel_core::Result<Status> set_notification_names(const fs::path& dir, Attention& attention, bool on);
noxel_core::Result<void> test_notification(Desk& desk, Attention& attention);
// Whether a notice was requested; a sentence for an unknown outcome or a failed request.
noxel_core::Result<bool> notify_run(Desk& desk, Shared& sh, Attention& attention, std::string_view outcome,
                                    std::chrono::steady_clock::time_point now);
// A click on any notice: the page is asked to open the inbox and the window comes forward.
void clicked(Desk& desk, Attention& attention);

// The notice poller's memory and one turn of it, `seconds` after the poller started. A turn
// skips when the app lock is busy; otherwise it takes what the sweep needs and reads the inbox
// without holding the app lock.
class Poller {
 public:
  void turn(Shared& sh, Attention& attention, Desk& desk, std::uint64_t seconds);
  const noxel_core::attention::Tracker& tracker() const { return tracker_; }

 private:
  noxel_core::attention::Tracker tracker_;
};

// The tray's refresh: the two lines when the app lock is free now, none otherwise. Like the
// poller's turn, it holds the app lock only to take what its sweep needs.
std::optional<std::pair<std::string, std::string>> tray_lines(Shared& sh, std::uint64_t now);

// Registers the click handler and starts the notice poller (a turn every 3 s). The poller and the
// click reach the program's state through `sh`, which they do not keep alive.
void start(WindowShell& app, const std::shared_ptr<Shared>& sh);

// The tray: "Today: ...", "...", a separator and "Open Fernhive"; the two lines refreshed at once
// and then every 30 s; "Open Fernhive" brings the window forward.
noxel_core::Result<void> menu_bar(WindowShell& app, const std::shared_ptr<Shared>& sh);

}  // namespace noxel_app::attention
