/*
 * Opens targets and reveals items by way of free functions over lists of NAME=value entries, so a
 * fixed environment and the live one take the same path. Each request copies its environment
 * through current() and filters it unless the caller asked for the whole. run_opener checks the
 * target and finds the program on that environment's PATH; start_reaped then starts it with the
 * same entries. Revealing tries session_bus and show_items first, and turns to the opener only
 * when that fails and a display is set.
 */
#include "platform/opener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/session_bus.hpp"
#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"
#include "util/trust.hpp"

extern char** environ;

namespace noxel_platform::opener {

namespace {

using noxel_core::Result;

constexpr std::string_view kOpenProgram = "xdg-open";
// Used only when PATH is absent; a PATH that is set but empty does not bring it in.
constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin";
// How long the file manager may take to answer, its start by the bus included.
constexpr int kShowItemsMillis = 4000;
constexpr std::string_view kNoDesktop = "this session has no desktop to show it on";

// A view into `entry`, up to the first '=': "LANG=C" gives "LANG" and "A=b=c" gives "A". An entry
// without '=' gives an empty name.
std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view{} : entry.substr(0, eq);
}

// The first match wins. A variable set to nothing, as in "DISPLAY=", gives an empty string and not
// nullopt, so callers that need a value must test for both.
std::optional<std::string> value_in(std::span<const std::string> environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (name_of(entry) == name) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool allowed_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "PATH",         "HOME",           "LANG",      "LANGUAGE",        "DISPLAY",
      "WAYLAND_DISPLAY", "XAUTHORITY",  "DBUS_SESSION_BUS_ADDRESS",     "DESKTOP_SESSION",
  };
  for (auto allowed : kNames) {
    if (name == allowed) return true;
  }
  // The XDG_ prefix also lets XDG_RUNTIME_DIR through, which session_bus needs when start_reveal
  // hands it the filtered list.
  return name.starts_with("XDG_") || name.starts_with("LC_");
}

// Starts `program` with `args` and `environment` in a session of its own, its streams on the null
// device, and leaves it to be reaped; the future gives its exit status once it ended.
Result<std::future<int>> start_reaped(const fs::path& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment) {
  noxel_core::spawn::Command command;
  command.program = program;
  command.args = args;
  command.environment = environment;
  auto started = noxel_core::spawn::start_detached(command);
  if (!started) return std::unexpected(noxel_core::oserror::failed("run", program.string(), started.error()));
  return std::move(*started);
}

Result<std::future<int>> run_opener(std::string_view target, const std::vector<std::string>& environment) {
  // A target such as "--help" would be read by the opener as an option, as it is passed on as the
  // bare argument.
  if (target.empty() || target.front() == '-') {
    return std::unexpected(fmt::format("{} cannot be opened", noxel_core::text::debug_quote(target)));
  }
  auto program = find_on_path(kOpenProgram, environment);
  if (!program) return std::unexpected(noxel_core::oserror::failed("run", kOpenProgram, ENOENT));
  return start_reaped(*program, {std::string(target)}, environment);
}

// Started, with its end left to the reaping thread.
Result<void> run_opener_unwaited(std::string_view target, const std::vector<std::string>& environment) {
  auto started = run_opener(target, environment);
  if (!started) return std::unexpected(started.error());
  return {};
}

// Gives, for example, "fernhive-4321-0_TIME86400000": process id, counter, then milliseconds of
// the steady clock. The counter keeps two ids apart even when they are made in the same
// millisecond.
std::string startup_id() {
  static std::atomic<unsigned> counter{0};
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  return fmt::format("fernhive-{}-{}_TIME{}", getpid(), counter.fetch_add(1), millis);
}

// Frees the error on every way out of show_items. GLib wants the pointer to be null when a call is
// given it; show_items keeps to that by returning at the first failure.
struct GErrorSlot {
  GError* error = nullptr;
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
};

// Whether the file manager on the bus at `address` took the request to show `path`.
bool show_items(const std::string& address, const fs::path& path) {
  GErrorSlot error;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error.error);
  if (uri == nullptr) return false;
  std::string uri_text(uri);
  g_free(uri);

  // A private connection to the given address, not the process's shared bus, so a fixed
  // environment reaches its own bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error.error);
  if (bus == nullptr) return false;

  const gchar* uris[] = {uri_text.c_str(), nullptr};
  std::string id = startup_id();
  // The format is ^as, a string array ended by null, then s, the startup id. The call takes over
  // the floating parameters, so only the reply is released here. An error or a timeout leaves it
  // null, which counts as not shown.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsMillis,
      nullptr, &error.error);
  bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

std::vector<std::string> allowed_environment(std::span<const std::string> environment) {
  std::vector<std::string> kept;
  for (const auto& entry : environment) {
    std::string_view name = name_of(entry);
    if (!name.empty() && allowed_name(name)) kept.push_back(entry);
  }
  return kept;
}

std::optional<fs::path> find_on_path(std::string_view name, std::span<const std::string> environment) {
  // Only the folders a child may be given: the opener is found where it will run from.
  std::string path = noxel_core::trust::judged_search(value_in(environment, "PATH").value_or(std::string(kFallbackPath)));
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // Empty and relative folders are passed over, since they would depend on the current folder:
    // of "/a::bin:/b" only /a and /b are looked in. A folder or a non-executable file of the right
    // name does not end the search.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / name;
      auto info = noxel_core::fd::status(candidate);
      if (info && S_ISREG(info->st_mode) && noxel_core::fd::may_execute(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> session_bus(std::span<const std::string> environment) {
  // An empty address counts as unset and falls through to the runtime folder, while the "no
  // session bus" word ends the search, even if a socket exists there.
  if (auto address = value_in(environment, "DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    // The program's own word for "no session bus" (platform/session_bus).
    if (*address == ::noxel_platform::session_bus::kNone) return std::nullopt;
    return address;
  }
  auto runtime = value_in(environment, "XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/') return std::nullopt;
  // With XDG_RUNTIME_DIR=/run/user/1000 this gives "unix:path=/run/user/1000/bus", provided that a
  // socket is there.
  fs::path socket = fs::path(*runtime) / "bus";
  auto info = noxel_core::fd::status(socket);
  if (!info || !S_ISSOCK(info->st_mode)) return std::nullopt;
  return "unix:path=" + socket.string();
}

std::vector<std::string> DesktopOpener::current() const {
  if (environment_) return *environment_;
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

Result<void> DesktopOpener::start_open(std::string_view target, Environment environment) {
  std::vector<std::string> own = current();
  return run_opener_unwaited(target, environment == Environment::Own ? own : allowed_environment(own));
}

Result<std::optional<int>> DesktopOpener::start_open_watched(std::string_view target,
                                                             std::chrono::milliseconds settle) {
  auto started = run_opener(target, allowed_environment(current()));
  if (!started) return std::unexpected(started.error());
  // Running out of time is a success with an empty optional, not an error. A `settle` of zero only
  // asks whether the opener has ended already.
  if (started->wait_for(settle) != std::future_status::ready) return std::nullopt;
  return started->get();
}

Result<void> DesktopOpener::start_reveal(const fs::path& path) {
  std::vector<std::string> allowed = allowed_environment(current());
  fs::path full = path.is_absolute() ? path : fs::absolute(path);
  // This blocks the caller while the file manager answers, up to kShowItemsMillis for the call
  // itself.
  if (auto bus = session_bus(allowed); bus && show_items(*bus, full)) return {};
  // No file manager took it, and an opened folder would show on no screen.
  if (!desktop()) return std::unexpected(std::string(kNoDesktop));
  // "/home/a/x.pdf" opens "/home/a"; the root has no parent and is opened itself.
  fs::path parent = full.has_relative_path() ? full.parent_path() : full;
  return run_opener_unwaited(parent.string(), allowed);
}

// A variable that is set but empty counts as no display.
bool DesktopOpener::desktop() const {
  std::vector<std::string> own = current();
  for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = value_in(own, name);
    if (value && !value->empty()) return true;
  }
  return false;
}

std::shared_ptr<Opener> desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace noxel_platform::opener
