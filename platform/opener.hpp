// Handing a file, a folder or a web address to the person's desktop, and showing an item in the
// file manager.
//
// `open` starts `xdg-open`, looked up on the PATH of the environment it passes on (absolute folders
// only), with the target as its only argument. The program sees only an allow-list of variables
// (PATH, HOME, the display, D-Bus, XDG and desktop-session ones) unless the caller asks for the
// application's own environment. `reveal` asks the file manager to show the item selected, through
// the session bus (org.freedesktop.FileManager1.ShowItems with a file:// address and a startup id);
// when no file manager answers, it opens the item's parent folder instead, and fails when the
// session has no desktop (no display) for that folder to show on.
//
// Started programs are never waited for: each leads a session of its own, its standard streams go
// to the null device, and a thread of ours reaps it when it ends, so none is left as a zombie.
// `open_watched` alone waits a little: long enough to hear that the opener found no application for
// a file (it then ends at once with a non-zero status), never as long as the application runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_platform::opener {

namespace fs = std::filesystem;

// Which environment an opened program sees.
enum class Environment {
  AllowList,  // the short allow-list only
  Own,        // the application's own environment, whole
};

class Opener {
 public:
  virtual ~Opener() = default;

  // Starts the desktop's opener on `target` (a path or an address) without waiting for it. Fails
  // with the system's description when it cannot be started.
  noxel_core::Result<void> open(std::string_view target, Environment environment = Environment::AllowList) {
    return start_open(target, environment);
  }
  // Starts the desktop's opener on `target` with the allow-list and waits up to `settle` for it to
  // end. Gives its exit status when it ended by then (0: an application took the target; any other:
  // none could open it), or nothing when it still runs then (an application took the target and
  // keeps the opener waiting; it is reaped later). Fails as `open` does when it cannot be started.
  noxel_core::Result<std::optional<int>> open_watched(std::string_view target, std::chrono::milliseconds settle) {
    return start_open_watched(target, settle);
  }
  // Shows `path` selected in the file manager, else opens its parent folder.
  noxel_core::Result<void> reveal(const fs::path& path) { return start_reveal(path); }
  // Whether the session has a desktop that a started program can show a window on: a display of
  // X11 or Wayland. Without one, whatever `open` starts is never seen by the person.
  bool has_desktop() const { return desktop(); }

 protected:
  virtual bool desktop() const { return true; }
  virtual noxel_core::Result<void> start_open(std::string_view target, Environment environment) = 0;
  virtual noxel_core::Result<void> start_reveal(const fs::path& path) = 0;
  // By default the opener is started as `open` starts it, and how it ends is not known.
  virtual noxel_core::Result<std::optional<int>> start_open_watched(std::string_view target,
                                                                    std::chrono::milliseconds settle) {
    (void)settle;
    if (auto started = start_open(target, Environment::AllowList); !started) return std::unexpected(started.error());
    return std::nullopt;
  }
};

// The desktop of this session.
class DesktopOpener final : public Opener {
 public:
  // Over the process environment as it is at each call.
  DesktopOpener() = default;
  // Over a fixed environment of "NAME=value" entries (for tests).
  explicit DesktopOpener(std::vector<std::string> environment) : environment_(std::move(environment)) {}

 protected:
  noxel_core::Result<void> start_open(std::string_view target, Environment environment) override;
  noxel_core::Result<void> start_reveal(const fs::path& path) override;
  noxel_core::Result<std::optional<int>> start_open_watched(std::string_view target,
                                                            std::chrono::milliseconds settle) override;
  bool desktop() const override;

 private:
  std::vector<std::string> current() const;

  std::optional<std::vector<std::string>> environment_;
};

// The opener of the running program.
std::shared_ptr<Opener> desktop_opener();

// The entries of `environment` an opened program may see, in their order.
std::vector<std::string> allowed_environment(std::span<const std::string> environment);

// The first folder of the PATH in `environment` (a short system path when there is none) that a
// child may be given (trust::judged_search) and that holds an executable file `name`.
std::optional<fs::path> find_on_path(std::string_view name, std::span<const std::string> environment);

// The session bus address in `environment`: DBUS_SESSION_BUS_ADDRESS, else the `bus` socket in
// XDG_RUNTIME_DIR when it exists.
std::optional<std::string> session_bus(std::span<const std::string> environment);

}  // namespace noxel_platform::opener
