// The time of the AI connection list and of handing the ready routes to the App, against a real
// Secret Service holding every key. Settings and every key change run both.
//
// Run it on a private session bus of its own, as the keyring integration test does:
//   dbus-run-session --config-file=platform/integration/session-bus.conf -- build-bench/bench/noxel_keyring_routes
// It points HOME and the XDG folders at a fresh temporary folder, starts GNOME Keyring there
// (secrets only, unlocked with a throw-away password on its standard input), and stops it at the end.
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyring.hpp"
#include "providers/apiconfig.hpp"
#include "providers/spend.hpp"
#include "shell/commands/network.hpp"
#include "shell/routes.hpp"
#include "shell/shared.hpp"
#include "testkit/tempdir.hpp"
#include "util/fd.hpp"
#include "util/spawn.hpp"

// Measures mean call times for the connection list and the runnable-route refresh while a keyring
// daemon answers. The process first redirects its own environment to a scratch home, and the
// daemon is started with a copy of that environment. Once a first key can be saved, the remaining
// keys are stored, a routes file is written, and shared state is built over the same folder for
// the timed calls. From the daemon's start onwards, failures are carried in a status value instead
// of returning early, so shutdown and folder removal still run.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Draws 16 random bytes and writes each as two hex digits, high half first, giving 32 printable
// characters: byte 0xAF becomes "af". The loop is there because getrandom may deliver fewer bytes
// than asked.
std::string throwaway_password() {
  unsigned char raw[16];
  for (std::size_t got = 0; got < sizeof raw;) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : raw) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Divides the total wall time by the rounds, so one slow call raises the mean; `rounds` must not
// be zero.
template <typename F>
double mean_ms(int rounds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

}  // namespace

int main() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "run this under dbus-run-session\n");
    return 2;
  }
  // Held in an optional so that the folder can be removed at a chosen point, after the daemon is
  // stopped.
  std::optional<testkit::TempDir> home_dir(std::in_place);
  const fs::path home = home_dir->path();
  for (const char* sub : {"data", "run", "cache", "config", "app"}) fs::create_directory(home / sub);
  // The XDG base directory rules want the runtime folder open to its owner alone (0700), whatever
  // the umask gave it.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  int log = open((home / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  noxel_core::spawn::Command command{FERNHIVE_GNOME_KEYRING_DAEMON,
                                     {"--foreground", "--unlock", "--components=secrets"},
                                     {},
                                     {},
                                     noxel_core::spawn::Stream::pipe(),
                                     noxel_core::spawn::Stream::to(log),
                                     noxel_core::spawn::Stream::to(log)};
  // Copied only after the setenv and unsetenv calls above; an earlier copy would start the daemon
  // with the caller's own folders and display.
  for (char** e = environ; *e; ++e) command.environment.emplace_back(*e);
  auto started = noxel_core::spawn::start(command);
  close(log);
  if (!started) {
    std::fprintf(stderr, "cannot start gnome-keyring-daemon: %s\n", started.error().c_str());
    return 1;
  }
  auto daemon = std::move(*started);
  (void)noxel_core::fd::write_all(daemon.input().get(), throwaway_password());
  // Closing the pipe marks the end of the password, which the daemon reads from standard input
  // until end of file.
  daemon.input().reset();

  int status = 0;
  {
    auto keys = noxel_platform::keyring::keychain();
    const std::string key = "sk-bench-0123456789abcdef";
    std::vector<std::string> accounts = {"anthropic-api", "openai-api", "xai-api",  "gemini-api",
                                         "deepseek-api",  "kimi-api",   "openrouter-api", "custom-ai-api"};
    // Wait for the daemon to serve, then store every key.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The save doubles as the readiness probe, retried every 50 ms until it succeeds, 30 seconds
    // pass or the daemon exits.
    while (!keys.save(accounts[0], key)) {
      if (std::chrono::steady_clock::now() > deadline || daemon.ended()) {
        std::fprintf(stderr, "the keyring daemon did not come up\n");
        status = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& account : accounts) {
      if (status == 0 && !keys.save(account, key)) status = 1;
    }

    if (status == 0) {
      const fs::path dir = home / "app";
      std::optional<std::string> text;
      // Each pass feeds the text so far back in, so the defaults of the routes accumulate in one
      // document.
      for (std::string_view route : noxel_core::apiconfig::kRoutes) {
        if (route == "R13") continue;
        text = *noxel_core::apiconfig::with_key_defaults(text, route);
      }
      text = *noxel_core::apiconfig::with_custom_ai(text, "https://ai.example.com/v1", "m");
      // The unnamed stream closes at the end of this statement, so the file is complete before the
      // state is built on `dir`.
      std::ofstream(dir / "api-routes.json") << *text;
      auto sh = noxel_app::make_shared_state(
          dir, noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Dollars, "bench"),
          noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Tokens, "bench"), {}, {});
      // This untimed call supplies the ready count and keeps first-call costs out of the means
      // below.
      auto routes = noxel_app::api_routes(*sh, noxel_platform::keyring::keychain());
      std::size_t ready = std::count_if(routes.begin(), routes.end(), [](auto& r) { return r["state"] == "ready"; });
      constexpr int kRounds = 50;
      // A new keychain is obtained in every round, so its cost is part of the figure.
      double list_ms = mean_ms(kRounds, [&] { (void)noxel_app::api_routes(*sh, noxel_platform::keyring::keychain()); });
      double refresh_ms = mean_ms(kRounds, [&] { noxel_app::refresh_runnable(*sh); });
      std::printf("ready routes: %zu of %zu\n", ready, routes.size());
      std::printf("api_routes:       %.3f ms per call (%d calls)\n", list_ms, kRounds);
      std::printf("refresh_runnable: %.3f ms per call (%d calls)\n", refresh_ms, kRounds);
      // Figures are printed even when some route is not ready, but the run then exits with 1.
      if (ready != routes.size()) status = 1;
    }
  }

  // Asks for an orderly exit and polls for up to 20 seconds before the kill, so the folder is
  // removed only after that.
  daemon.signal(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!daemon.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  daemon.kill();
  home_dir.reset();
  return status;
}
