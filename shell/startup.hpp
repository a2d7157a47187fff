// Start-up, the handlers of the window shell's events, and quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/apiconfig.hpp"
#include "shell/context.hpp"
#include "shell/shared.hpp"
#include "shell/window_shell.hpp"
#include "util/quitting.hpp"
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

// The setup hook: readies the data folder (made private to the person and checked writable, see
// data_folder.hpp), logs the start (and a folder it had to make private), sweeps what an earlier
// run left, opens both books, builds the shared state, hands it to the shell as managed state,
// records the runnable routes, starts notifications and the tray and installs the menu. The
// folder's claim is the program's own `main`'s, taken before the setup.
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

// What Ctrl+C or a termination signal (SIGTERM, SIGHUP) does, in both modes: says at once on standard error that
// Fernhive is stopping (`kStopping`), throws the quitting switch `transfers` (the program's: every
// transfer in progress ends within about a second, and the work it belonged to settles it as an
// interrupted request, in the books and the journal alike), then quits as the menu's Quit does
// (`quit`: the stop flag, then the drain, which the cancelled transfers shorten to the time their
// work takes to be saved).
inline constexpr std::string_view kStopping =
    "Fernhive is stopping: the requests in progress are cancelled, and it ends once their work is saved.";
void stop_on_signal(const std::function<void()>& quit,
                    noxel_core::quitting::Switch& transfers = noxel_core::quitting::program());

// Installs the app-menu, window and run-loop handlers on `app`. Quit (the app menu's or the tray's)
// throws the quitting switch `transfers` before it sets the stop flags and drains, so a request in
// progress ends at once and the drain waits only for its work to be saved.
void install_handlers(const std::shared_ptr<WindowShell>& app, DrainClock clock = {},
                      noxel_core::quitting::Switch& transfers = noxel_core::quitting::program());

// A window shell ready to run: the shell, its run loop (blocks until an exit went through and
// gives the code) and the quit that a termination signal asks for (the menu's Quit).
struct OpenedShell {
  std::shared_ptr<WindowShell> shell;
  std::function<int()> run;
  std::function<void()> quit;
  // The browser mode's port, which a second start on the same data folder is told.
  std::optional<std::uint16_t> port;
};

// Opens a shell over the context and the program's arguments, or gives the exit code of a
// program that ends at once (0: another instance was asked to show its window; 1: no display).
// `claim` takes the data folder (or ends the process with the refusal): the opener runs it once it
// knows it will open a window (no other instance took the launch), before it builds anything that
// may write in the data folder.
using ShellOpener = std::function<std::expected<OpenedShell, int>(const AppContext& context, int argc, char** argv,
                                                                  const std::function<void()>& claim)>;

// The shell without a screen, live, with desktop notices when there is a session bus.
std::expected<OpenedShell, int> open_headless_shell();

// The browser mode: the page served on a loopback port (0: any free port) to a web browser.
std::expected<OpenedShell, int> open_browser_shell(const AppContext& context, std::uint16_t port);

// The process entry: reads the options ("--browser", "--port N", "--can-start"), builds the context
// with `make` (on the start-up thread), opens the window with `open_window` (a second launch hands
// over to the running window there), claims the data folder before anything is made or written in
// it (a start on a folder that another Fernhive holds, in either mode, says where that one is and
// ends with 1; see data_folder.hpp), opens the browser mode, sets up over the shell and runs until
// quit; Ctrl+C, SIGTERM and SIGHUP stop it through `stop_on_signal`. With "--can-start" it only takes the
// claim and lets it go: the refusal and 1 when a start would not run, nothing and 0 when it would.
int main(const std::function<AppContext()>& make, const ShellOpener& open_window, int argc, char** argv);

}  // namespace noxel_app
