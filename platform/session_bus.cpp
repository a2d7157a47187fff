/*
 * Decides on one session bus address and writes it into the process environment, where libraries
 * and child processes look for it. `settle` must run first: `address` then reads the environment
 * afresh, while `note` returns what `settle` left in a static.
 */
#include "platform/session_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/trust.hpp"

namespace noxel_platform::session_bus {

namespace fs = std::filesystem;

namespace {

// An address a D-Bus library would start a bus for: none given, or one that asks for that.
bool starts_a_bus(std::string_view given) { return given.empty() || given.find("autolaunch:") != std::string_view::npos; }

}  // namespace

std::string unix_address(std::string_view socket) {
  std::string out = "unix:path=";
  for (char c : socket) {
    // A plain char may be signed, and a byte such as 0xc3 would then be negative and not format as
    // the two digits "c3".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) out += c;
    else out += fmt::format("%{:02x}", byte);
  }
  return out;
}

namespace {

std::optional<std::string>& settled_note() {
  static std::optional<std::string> kept;
  return kept;
}

}  // namespace

std::optional<std::string> note() { return settled_note(); }

void settle() {
  std::optional<std::string>& note = settled_note();
  // Drops the note of an earlier call, which would otherwise survive the early returns below.
  note.reset();
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address that is kept leaves no note. The "disabled:" of an earlier call counts as given
  // too, so calling again keeps it.
  if (given != nullptr && !starts_a_bus(given)) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty runtime folder is ignored, as it would depend on the working folder.
  if (runtime != nullptr && runtime[0] == '/') {
    const fs::path socket = fs::path(runtime) / "bus";
    auto seen = noxel_core::fd::look(socket);
    if (seen && S_ISSOCK(seen->st_mode)) {
      // The socket the session's bus listens on, where nobody else could have put one of theirs.
      noxel_core::trust::Doubts doubts = noxel_core::trust::doubts_about_folders(socket.parent_path(), {});
      if (seen->st_uid != ::geteuid()) {
        note = fmt::format("The session bus socket {} is not yours, so Fernhive does not use it.", socket.string());
      } else if (!doubts.empty()) {
        note = fmt::format("The session bus socket {} is not used: {}.", socket.string(),
                           noxel_core::trust::sentences(doubts));
      } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", unix_address(socket.string()).c_str(), 1);
        return;
      }
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kNone).c_str(), 1);
  // A refusal noted above is more precise, so it is not overwritten.
  if (!note) note = "This session has no D-Bus session bus, and Fernhive starts none for its libraries.";
}

std::optional<std::string> address() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given == nullptr || starts_a_bus(given) || std::string_view(given) == kNone) return std::nullopt;
  return std::string(given);
}

}  // namespace noxel_platform::session_bus
