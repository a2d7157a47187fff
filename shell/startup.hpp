// Start-up, the handlers of the window shell's events, and quit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "providers/apiconfig.hpp"
#include "shell/context.hpp"
#include "shell/shared.hpp"
#include "shell/window_shell.hpp"
#include "util/result.hpp"

namespace noxel_app {

// The program's version.
std::string_view app_version();

// Builds the context with `make` on a thread of its own with an 8 MiB stack and waits for it.
// A fault while building ends the process with one line on standard error and exit code 101.
AppContext build_context(const std::function<AppContext()>& make);

// $HOME/.local/share/app.fernhive.mac; fails when HOME is unset or empty.
Result<fs::path> data_folder();

struct SetupOptions {
  std::function<Result<fs::path>()> data_folder = noxel_app::data_folder;
  std::string version{app_version()};
  // The key test of the runnable routes; the program's keychain when empty.
  noxel_core::apiconfig::HasKey has_key;
  // Whether to start the character-recognition warm-up.
  bool warm_ocr = true;
};

// The setup hook: makes the data folder, logs the start, sweeps what an earlier run left, opens
// both books, builds the shared state, hands it to the shell as managed state, records the
// runnable routes, starts notifications and the tray and installs the menu.
Result<std::shared_ptr<Shared>> setup(WindowShell& app, const SetupOptions& options = {});

// The menu bar: the application menu, then "Edit".
MenuBar app_menu();

// The drain's time: a monotonic clock and a sleep.
struct DrainClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
};

// Waits until no counted job runs or 20 s have passed, checking every 100 ms, then exits with 0.
void quit_drain(WindowShell& app, const std::shared_ptr<Counter>& running, const DrainClock& clock);

// Installs the app-menu, window and run-loop handlers on `app`.
void install_handlers(const std::shared_ptr<WindowShell>& app, DrainClock clock = {});

// The process entry: builds the context with `make` (on the start-up thread), sets up over the
// shell and runs until quit.
int main(const std::function<AppContext()>& make);

}  // namespace noxel_app
