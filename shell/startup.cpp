#include "shell/startup.hpp"

#include "shell/attention.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <expected>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/keyring.hpp"
#include "platform/notifier.hpp"
#include "platform/session_bus.hpp"
#include "process/helper.hpp"
#include "process/sweep.hpp"
#include "shell/commands/commands.hpp"
#include "shell/data_folder.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/routes.hpp"
#include "sources/connector.hpp"
#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "sources/ocr.hpp"
#include "util/folder.hpp"
#include "util/heap.hpp"
#include "util/trust.hpp"

namespace noxel_app {

namespace spend = noxel_core::spend;

std::string_view app_version() { return kVersion; }

namespace {

struct ContextJob {
  const std::function<AppContext()>* make;
  AppContext built;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->built = (*job->make)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed while it was being created: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "the generated application context failed while it was being created\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

AppContext build_context(const std::function<AppContext()>& make) {
  ContextJob job{&make, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(failed));
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  return std::move(job.built);
}

Result<fs::path> data_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return noxel_core::fail(
        "Fernhive cannot find its data folder: HOME is not set. Set HOME to your home folder (for example "
        "HOME=/home/you), then start Fernhive again.");
  }
  return fs::path(home) / ".local" / "share" / std::string(kIdentifier);
}

MenuBar app_menu() {
  using Kind = MenuItem::Kind;
  return {
      Submenu{"Fernhive",
              {MenuItem{Kind::About, {}, {}, {}}, MenuItem{Kind::Separator, {}, {}, {}}, MenuItem{Kind::Hide, {}, {}, {}},
               MenuItem{Kind::Separator, {}, {}, {}}, MenuItem{Kind::Custom, "quit", "Quit Fernhive", "CmdOrCtrl+Q"}}},
      Submenu{"Edit",
              {MenuItem{Kind::Undo, {}, {}, {}}, MenuItem{Kind::Redo, {}, {}, {}}, MenuItem{Kind::Separator, {}, {}, {}},
               MenuItem{Kind::Cut, {}, {}, {}}, MenuItem{Kind::Copy, {}, {}, {}}, MenuItem{Kind::Paste, {}, {}, {}},
               MenuItem{Kind::SelectAll, {}, {}, {}}}},
  };
}

Result<std::shared_ptr<Shared>> setup(WindowShell& app, const SetupOptions& options) {
  if (options.warm_ocr) noxel_core::ocr::warm_up();

  auto dir_found = options.data_folder();
  if (!dir_found) return std::unexpected(dir_found.error());
  const fs::path dir = *dir_found;

  auto readied = ready_data_folder(dir);
  if (!readied) return std::unexpected(readied.error());

  app_log(dir, "app.start", fmt::format("version {}", options.version));
  if (readied->tightened_from) app_log(dir, "data.folder", tightened_note(*readied->tightened_from));
  // A helper that reads documents and does not end well says why in the application log, and what
  // the first one entered (and whatever a later one entered otherwise) is said there too.
  noxel_core::helper_stop::set_log([dir](std::string_view line) { app_log(dir, "reader", line); });
  noxel_core::helper_entered::shared().set_log(
      [dir](std::string_view line) { app_log(dir, "reader.confinement", line); });
  // A folder left out of a child's PATH, or a program passed over, is said once with its mend. The
  // log keeps short lines, so a long account goes in whole sentences, a line each.
  noxel_core::trust::set_log([dir](std::string_view line) {
    for (const std::string& part : log_lines(line)) app_log(dir, "trust", part);
  });
  if (auto bus = noxel_platform::session_bus::note()) app_log(dir, "session.bus", *bus);

  // Temporary files that writes of an earlier run left when it was killed before their rename (on a
  // file system without unnamed files); a folder below is cleared at its first write.
  if (auto data = noxel_core::folder::Folder::open(dir)) {
    if (auto removed = data->clear_leftovers(); removed && *removed > 0)
      app_log(dir, "data.sweep", fmt::format("removed {} temporary file(s) left by writes of an earlier run", *removed));
  }

  // What exports of an earlier run left half made when it was ended: its staging folders.
  if (const std::size_t removed = noxel_core::app::clear_export_leftovers(dir / "projects"); removed > 0)
    app_log(dir, "exports.sweep", fmt::format("removed {} folder(s) that exports of an earlier run left half made", removed));

  std::uint64_t swept = 0;
  if (auto handled = noxel_core::sweep::sweep(dir / "children.jsonl", std::chrono::seconds(2))) {
    for (const auto& entry : *handled) swept += entry.signalled ? 1 : 0;
  }
  // Input files that helpers of an earlier run were given, left when that run was killed.
  if (const fs::path tools = noxel_core::helper::private_folder(); !tools.empty()) {
    if (auto removed = noxel_core::helper::remove_ended(tools); removed && *removed > 0)
      app_log(dir, "helper.sweep", fmt::format("removed {} input file(s) left by helpers of an earlier run", *removed));
  }

  auto dollars = spend::SpendBook::open(dir / "spend.json");
  auto spend_book = dollars ? std::move(*dollars) : spend::SpendBook::unreadable(spend::Unit::Dollars, dollars.error());
  auto counted = spend::SpendBook::open_unit(dir / "tokens.json", spend::Unit::Tokens);
  auto tokens_book = counted ? std::move(*counted) : spend::SpendBook::unreadable(spend::Unit::Tokens, counted.error());

  ToolMap tools = find_tools(dir);

  noxel_core::connector::Connectors connectors;
  for (auto& spec : noxel_core::connector::builtin_specs()) connectors.register_connector(std::move(spec));

  auto shared = make_shared_state(dir, std::move(spend_book), std::move(tokens_book), std::move(tools),
                                  std::move(connectors));
  shared->swept = swept;
  app.manage(shared);
  // Each change of the program's long work is told to the page as the event "work", with the name
  // of the project it belongs to: the page asks once and is told when the work ends.
  shared->works->on_change([&app](const Work& work) { app.emit("work", work_event(work)); });

  if (options.has_key) {
    refresh_runnable(*shared, options.has_key);
  } else {
    refresh_runnable(*shared);
  }

  attention::start(app, shared);
  if (auto started = attention::menu_bar(app, shared); !started) return std::unexpected(started.error());
  if (auto installed = app.set_menu(app_menu()); !installed) return std::unexpected(installed.error());
  return shared;
}

void quit_drain(WindowShell& app, const std::shared_ptr<Counter>& running, const DrainClock& clock) {
  const auto deadline = clock.now() + std::chrono::seconds(20);
  for (;;) {
    if (running->load(std::memory_order_seq_cst) == 0) break;
    if (clock.now() >= deadline) break;
    clock.sleep(std::chrono::milliseconds(100));
  }
  app.exit(0);
}

void stop_on_signal(const std::function<void()>& quit, noxel_core::quitting::Switch& transfers) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kStopping.size()), kStopping.data());
  std::fflush(stderr);
  transfers.now();
  quit();
}

void install_handlers(const std::shared_ptr<WindowShell>& app, DrainClock clock,
                      noxel_core::quitting::Switch& transfers) {
  std::weak_ptr<WindowShell> weak = app;
  app->on_menu([weak, clock, quit_switch = &transfers](WindowShell& shell, std::string_view id) {
    if (id != "quit") return;
    auto sh = managed_as<Shared>(shell);
    auto handle = weak.lock();
    if (!sh || !handle) return;
    quit_switch->now();
    sh->stops->quit();
    std::thread([handle, running = sh->running, clock] { quit_drain(*handle, running, clock); }).detach();
  });
  app->on_window([](WindowShell& shell, std::string_view label, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    (void)shell.hide(label);
    return true;
  });
  app->on_run([](WindowShell& shell, const RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::ExitRequested:
        return !event.code.has_value();
      case RunEvent::Kind::Reopen:
        if (shell.has_window("main")) {
          (void)shell.show("main");
          (void)shell.focus("main");
        }
        return false;
      case RunEvent::Kind::Other:
        return false;
    }
    return false;
  });
}

namespace {

struct ProgramOptions {
  bool browser = false;
  std::uint16_t port = 0;
  // Only say whether a start would run now (see `main`).
  bool can_start = false;
};

std::expected<ProgramOptions, std::string> program_options(int argc, char** argv) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--browser") {
      options.browser = true;
    } else if (arg == "--can-start") {
      options.can_start = true;
    } else if (arg == "--port" && i + 1 < argc) {
      std::string_view text = argv[++i];
      unsigned value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::unexpected(fmt::format("The port {} is not a number from 0 to 65535.", text));
      options.port = static_cast<std::uint16_t>(value);
    } else {
      return std::unexpected(fmt::format("Unknown option {}. Usage: fernhive [--browser [--port N]] [--can-start]", arg));
    }
  }
  return options;
}

}  // namespace

std::expected<OpenedShell, int> open_headless_shell() {
  auto shell = std::make_shared<HeadlessShell>(true);
  // Desktop notices go to the session's notification service when there is a session bus; a
  // click on one is the shell's notice click.
  std::shared_ptr<noxel_platform::notices::Notifier> notifier;
  if (noxel_platform::session_bus::address()) {
    notifier = std::make_shared<noxel_platform::notices::Notifier>("Fernhive");
    notifier->on_click([weak = std::weak_ptr<HeadlessShell>(shell)] {
      if (auto held = weak.lock()) held->click_notice();
    });
    shell->send_notices_to([notifier](std::uint32_t id, std::string_view title, std::string_view body) {
      return notifier->notify(id, title, body);
    });
  }
  OpenedShell opened;
  opened.shell = shell;
  opened.run = [shell, notifier] { return shell->run(); };
  opened.quit = [weak = std::weak_ptr<HeadlessShell>(shell)] {
    if (auto held = weak.lock()) held->menu_event("quit");
  };
  return opened;
}

int main(const std::function<AppContext()>& make, const ShellOpener& open_window, int argc, char** argv) {
  auto options = program_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  // Whether a start would run now: the start's own claim, taken and let go at once (a folder that
  // a start would make is made, as the start would), and nothing else started. The refusal's
  // sentence and exit code 1 when it would not run; nothing and 0 when it would. scripts/with-keyring
  // asks before it makes anything of the keyring in the data folder.
  if (options->can_start) {
    auto dir = data_folder();
    if (!dir) {
      std::fprintf(stderr, "%s\n", dir.error().c_str());
      return 1;
    }
    auto claim = FolderClaim::take(*dir, options->browser ? HolderMode::Browser : HolderMode::Window, home_text());
    if (!claim) {
      std::fprintf(stderr, "%s\n", claim.error().sentence.c_str());
      return 1;
    }
    // The folder was made private here, so the start that follows finds nothing to tell of it.
    if (claim->tightened_from()) app_log(*dir, "data.folder", tightened_note(*claim->tightened_from()));
    return 0;
  }
  // Before any thread: the page's large answers reuse the heap instead of faulting in fresh pages.
  noxel_core::heap::keep_answer_sized_blocks();

  // Termination signals quit as the menu's Quit does; they are taken by a thread of their own. A
  // hang-up (the terminal it was started from closed, or a script's stop) is one of them: what runs
  // is settled and saved as for Ctrl+C.
  sigset_t quitting;
  sigemptyset(&quitting);
  sigaddset(&quitting, SIGINT);
  sigaddset(&quitting, SIGTERM);
  sigaddset(&quitting, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitting, nullptr);

  AppContext context = build_context(make);

  // From here on other threads run (the window's libraries, the browser mode's server, the
  // character-recognition warm-up): returning from main would destroy what they still use, so
  // every end goes through _Exit, as the end of the run loop does.
  auto end_now = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  auto say_and_end = [&](const std::string& sentence, int code) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    end_now(code);
  };

  // The data folder, before anything else uses it: claimed (its path and then the folder, judged
  // as they stand), then made private and writable, and this program's alone. Nothing is made or
  // written in it before the claim says the start will run. The window claims it once a second
  // launch has handed over to the running window, before the window is built (its web view keeps
  // its data in the folder); the browser mode claims it before it takes a port, so that a second
  // start on the same folder is told where the first one is, even when both ask for the same port.
  fs::path dir;
  std::optional<FolderClaim> claim;
  auto claim_folder = [&] {
    auto found = data_folder();
    if (!found) say_and_end(found.error(), 1);
    dir = *found;
    auto taken = FolderClaim::take(dir, options->browser ? HolderMode::Browser : HolderMode::Window, home_text());
    // Another Fernhive that runs for this folder is where the person is sent. Nothing was started,
    // so this start ends with 1, as any start that could not run does: a script can tell.
    if (!taken) say_and_end(taken.error().sentence, 1);
    claim.emplace(std::move(*taken));
    // The helper programs the application carries are kept beside the folder, where only the
    // person can make their folder.
    noxel_core::helper::set_private_folder(private_folder_of(dir));
    if (claim->leftover_note()) std::fprintf(stderr, "%s\n", claim->leftover_note()->c_str());
  };

  std::expected<OpenedShell, int> opened = std::unexpected(1);
  if (!options->browser) {
    opened = open_window(context, argc, argv, claim_folder);
    if (!opened) end_now(opened.error());
  }
  if (!claim) claim_folder();

  if (options->browser) {
    opened = open_browser_shell(context, options->port);
    if (!opened) end_now(opened.error());
    if (opened->port) claim->tell_port(*opened->port);
  }
  auto shell = opened->shell;

  // Calls may arrive on the shell's thread once the dispatcher exists.
  std::atomic<std::shared_ptr<Dispatcher>> dispatcher;
  shell->on_invoke([&dispatcher](Call call) {
    auto current = dispatcher.load();
    return current && current->invoke(std::move(call));
  });
  install_handlers(shell);

  SetupOptions setup_options;
  setup_options.version = context.version;
  setup_options.data_folder = [folder = dir]() -> Result<fs::path> { return folder; };
  auto shared = setup(*shell, setup_options);
  if (!shared) say_and_end(shared.error(), 1);
  if (claim->tightened_from()) app_log(dir, "data.folder", tightened_note(*claim->tightened_from()));
  if (claim->leftover_note()) app_log(dir, "data.folder", *claim->leftover_note());
  if (auto watched = claim->watch(home_text()); !watched)
    app_log(dir, "data.folder", fmt::format("the data folder is not watched for a move: {}", watched.error()));
  auto made = std::make_shared<Dispatcher>(*shared, shell.get());
  register_commands(*made);
  dispatcher.store(made);

  std::thread([quitting, quit = opened->quit] {
    int signal_number = 0;
    if (sigwait(&quitting, &signal_number) != 0) return;
    stop_on_signal(quit);
  }).detach();

  int code = opened->run();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace noxel_app
