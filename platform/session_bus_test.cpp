#include "platform/session_bus.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/env_var.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_platform::session_bus {
namespace {

namespace fs = std::filesystem;

// A socket bound at `path`, as a bus daemon listens.
int listen_at(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return s;
}

std::string settled() {
  settle();
  const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return now != nullptr ? now : "(unset)";
}

// No library ever starts a bus: the session's own address is kept, its per-user socket is named
// where nobody else could have put it, and otherwise there is none, named so that nothing starts one.
TEST(SessionBus, ALibraryIsNeverLeftToStartABus) {
  testkit::TempDir tmp;
  const fs::path runtime = tmp / "run";
  fs::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  {
    testkit::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    testkit::EnvVar run("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(settled(), "unix:path=/run/user/1000/bus");
    EXPECT_EQ(address(), "unix:path=/run/user/1000/bus");
  }
  for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("autolaunch:")}) {
    SCOPED_TRACE(given.value_or("(unset)"));
    testkit::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", given);
    testkit::EnvVar run("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(settled(), kNone);
    EXPECT_FALSE(address());
    ASSERT_TRUE(note());
    EXPECT_NE(note()->find("no D-Bus session bus"), std::string::npos) << *note();
  }
  const int socket = listen_at(runtime / "bus");
  {
    testkit::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testkit::EnvVar run("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(settled(), unix_address((runtime / "bus").string()));
    EXPECT_EQ(address(), unix_address((runtime / "bus").string()));
  }
  // A runtime folder that every user may write could hold anyone's socket.
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  {
    testkit::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testkit::EnvVar run("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(settled(), kNone);
    ASSERT_TRUE(note());
    EXPECT_NE(note()->find("chmod o-w " + runtime.string()), std::string::npos) << *note();
  }
  ::close(socket);
}

TEST(SessionBus, ASocketPathIsEscapedAsBusAddressesAre) {
  EXPECT_EQ(unix_address("/run/user/1000/bus"), "unix:path=/run/user/1000/bus");
  EXPECT_EQ(unix_address("/tmp/a b,c;d=e"), "unix:path=/tmp/a%20b%2cc%3bd%3de");
  EXPECT_EQ(unix_address("/tmp/\xc3\xa9"), "unix:path=/tmp/%c3%a9");
}

}  // namespace
}  // namespace noxel_platform::session_bus
