#include "platform/keyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testkit/tempdir.hpp"

namespace noxel_platform {
namespace {

// Points the session bus at a socket that does not exist (and hides any display, so no bus is
// started on demand): the keyring of the machine running the tests is never touched.
class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    save("DBUS_SESSION_BUS_ADDRESS", bus_);
    save("DISPLAY", display_);
    save("FERNHIVE_KEYRING", own_);
    std::string address = "unix:path=" + (dir_ / "no-bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("FERNHIVE_KEYRING");
  }
  void TearDown() override {
    restore("DBUS_SESSION_BUS_ADDRESS", bus_);
    restore("DISPLAY", display_);
    restore("FERNHIVE_KEYRING", own_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }
  testkit::TempDir dir_;
  std::optional<std::string> bus_, display_, own_;
};

TEST_F(NoSessionBus, ReadsAndChangesSayTheKeyringIsOutOfReach) {
  auto keys = keyring::keychain();
  std::string key = "fh-" + std::string(29, 'q');
  // A key may be saved in a keyring that this session cannot reach: reads say so, never "no key".
  const std::string unreadable = "The keyring cannot be read, so a key saved for OpenAI cannot be used: ";
  auto present = keys.present("openai-api");
  ASSERT_FALSE(present);
  EXPECT_TRUE(present.error().starts_with(unreadable + "no keyring is running")) << present.error();
  auto got = keys.get("openai-api");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), present.error());
  EXPECT_FALSE(keys.declared_scopes("openai-api"));

  auto saved = keys.save("openai-api", key);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("cannot reach the keyring: ")) << saved.error();
  EXPECT_GT(saved.error().size(), std::string_view("cannot reach the keyring: ").size());
  EXPECT_EQ(saved.error().find(key), std::string::npos);

  auto removed = keys.remove("openai-api");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("cannot reach the keyring: ")) << removed.error();
}

// With no bus the sentence says, in plain words, what is missing and what to install, or how to
// start the program again so that it gets a keyring, going by which programs the PATH holds: the
// person reads it in a Fernhive that runs.
TEST_F(NoSessionBus, SaysWhatIsMissingAndWhatToInstall) {
  struct Case {
    std::vector<std::string> programs;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {{"gnome-keyring-daemon", "dbus-daemon"},
       "Quit Fernhive and start it again with scripts/run, which starts GNOME Keyring for it when the session has "
       "none."},
      {{"dbus-daemon"},
       "Fernhive can start GNOME Keyring for itself, but gnome-keyring is not installed. Install it with: sudo "
       "apt-get install gnome-keyring, then quit Fernhive and start it again with scripts/run."},
      {{},
       "Fernhive can start GNOME Keyring for itself, but gnome-keyring and dbus-daemon are not installed. Install "
       "them with: sudo apt-get install gnome-keyring dbus-daemon, then quit Fernhive and start it again with "
       "scripts/run."},
  };
  std::optional<std::string> path;
  if (const char* v = std::getenv("PATH")) path = v;
  for (const auto& c : cases) {
    testkit::TempDir bin;
    for (const auto& program : c.programs) {
      const auto file = bin.path() / program;
      std::ofstream(file) << "#!/bin/sh\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    const std::string searched = "/nonexistent:" + bin.path().string();
    setenv("PATH", searched.c_str(), 1);
    auto saved = keyring::keychain().save("openai-api", "fh-" + std::string(29, 'q'));
    if (path) setenv("PATH", path->c_str(), 1);
    else unsetenv("PATH");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "cannot reach the keyring: no keyring is running, because this session has no D-Bus session bus. " +
                  c.advice);
  }
}

// Under the keyring that scripts/run started for it (the keyring script names its folder in
// FERNHIVE_KEYRING), a keyring out of reach has stopped: its bus went with it here. The sentence
// says so and what works, which is not to install anything or to start Fernhive the way it was
// started already.
TEST_F(NoSessionBus, TheKeyringScriptsRunStartedIsSaidToHaveStopped) {
  setenv("FERNHIVE_KEYRING", "/home/you/.local/share/app.fernhive.mac/keyring", 1);
  const std::string stopped =
      "the keyring that scripts/run started for Fernhive has stopped. Quit Fernhive (Ctrl+C in the terminal where it "
      "runs) and start it again with scripts/run: the keys saved in it are kept.";
  auto keys = keyring::keychain();
  auto present = keys.present("custom-ai-api");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(), "The keyring cannot be read, so a key saved for your own AI service cannot be used: " + stopped);
  auto saved = keys.save("custom-ai-api", "fh-" + std::string(29, 'q'));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cannot reach the keyring: " + stopped);
}

}  // namespace
}  // namespace noxel_platform
