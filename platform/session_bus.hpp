// The session bus this program, its libraries and its children use, settled once at the start,
// before any library asks for one.
//
// GLib, asked for the session bus where none is named (no DBUS_SESSION_BUS_ADDRESS, no bus socket
// in XDG_RUNTIME_DIR) but DISPLAY is set, starts one itself: it runs "dbus-launch" found by name
// in the whole PATH, and whatever that program prints becomes the bus the keyring client, the
// notifier and the window's single instance talk to (the keys saved among them). So no library
// here is ever left to start a bus: the bus is the address the person's session names, else the
// per-user bus socket of the session (when that socket and the folders above it are the person's
// alone), else none at all, named so that every library and every child sees that there is none
// and starts nothing ("disabled:", a transport no D-Bus library knows: connecting fails at once).
// Where there is none, the keyring says so with its own advice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace noxel_platform::session_bus {

// The address given for "no session bus".
inline constexpr std::string_view kNone = "disabled:";

// Settles DBUS_SESSION_BUS_ADDRESS in this process's environment as described above. Call it from
// main before any other thread runs (it changes the environment).
void settle();

// What the application log is told of the settling: that no bus was found, or why the session's
// bus socket was refused; none where the session's bus is used.
std::optional<std::string> note();

// The session bus to use, once settled: none where there is none.
std::optional<std::string> address();

// The address of the session bus socket `socket` ("unix:path=…", its bytes escaped as D-Bus
// addresses escape them).
std::string unix_address(std::string_view socket);

}  // namespace noxel_platform::session_bus
