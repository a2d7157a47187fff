// A model's answer made into the client files through the desktop program's own path, hostile
// beside ordinary text of the same length, while the person's views keep answering. Each text is
// made in a process of its own (bench/final_files_hostile.sh runs it and judges):
//   noxel_final_files_hostile write <folder>              writes every text into the folder
//                                                          (bench/answer_texts.hpp);
//   noxel_final_files_hostile make <file> document|deck   makes the final files of one text and
//                                                          prints one line of figures.
//
// `make` starts the program's shared state over a data folder of its own (the start-up the program
// runs, every command installed, a home folder of its own, no session bus and no key), creates a
// project whose plan is one writing step, "document" or "deck", and gives that step the text as its
// finished result, as a promoted result is stored. It then calls `final_files` through the command
// dispatcher on one thread while another calls `get_state` every 50 ms, each call timed from its
// sending to its answer, until the files' answer comes; then `get_state` once more.
//
// Every process is measured:
//   - the program (this process): its processor time over the call (all its threads, the views'
//     included) and its high-water mark (VmHWM, restarted just before the call);
//   - the reader processes: each one a document was sent to, as the reader's request watch tells
//     (sources/reader.hpp). A reader is left waiting for the next document when its session ends,
//     so it is alive when the call has answered, and its processor time (the run time of its
//     threads) and its VmHWM are read then, from /proc. A reader that ended before (after 30 s
//     without a document, or at a ceiling) counts with what it had spent when last seen alive
//     (each reader is sampled with every view, so every 50 ms). Their times are summed, their
//     peaks the highest one;
//   - the other children (Typst, and its version check): reaped by the program, so their processor
//     time is what RUSAGE_CHILDREN gained over the call (less the ended readers' samples, which
//     their reaping counted there too) and their peak its ru_maxrss (the largest reaped child's, an
//     ended reader's included). `readers_unsampled` counts readers that ended before any sample:
//     their figures are only in the other children's.
// Where the client-file maker tells its stages (its weak seams: before each parse, before the
// writers), the program's processor time is split at them: before the parse (finding Typst,
// reading the texts, the secret scan), the parse (the judge, the reader's exchange, the document
// built from its tree), and the writers (Word, the spreadsheet, the Typst source, the deck, and the
// wait for Typst); `peak_by_writers_kib` is the program's high-water mark when the writers start.
//
// The line: key=value fields, then "verdict=" and the rest of the line: "files <kinds>" and the
// answer's notes, or "refused <sentence>" (the command's refusal).
//
// A build of the tree without the reader's request watch (FERNHIVE_BENCH_NO_REQUEST_WATCH defined)
// finds its readers among the children this process has while the call runs, sampled every 50 ms
// with the views (a child whose command line names noxel-reader).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "answer_texts.hpp"
#include "app/app.hpp"
#include "app_fixtures.hpp"
#include "own_usage.hpp"
#include "shell_fixtures.hpp"
#include "shell/commands/commands.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/startup.hpp"
#include "sources/reader.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "util/artifact_name.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "whole_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using Clock = std::chrono::steady_clock;

// The project's name: the files' title (as long as the document benchmark's title).
constexpr std::string_view kProject = "quarterly-report";
constexpr auto kViewPeriod = std::chrono::milliseconds(50);
// How long a call may take before the run gives up on it.
constexpr double kMostSeconds = 900;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Usage {
  double cpu = 0;     // user and system seconds
  long max_kib = 0;   // ru_maxrss
};
Usage usage(int who) {
  struct rusage r {};
  ::getrusage(who, &r);
  return {seconds_of(r.ru_utime) + seconds_of(r.ru_stime), r.ru_maxrss};
}

// This process's high-water mark starts again from what it holds now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The program's figures at the client-file maker's seams (this file defines them; the shipped
// program defines nothing, so there they are never called).
struct Seams {
  std::mutex mutex;
  std::optional<double> parse_cpu;    // process time when the first text's parse began
  std::optional<double> writers_cpu;  // ... when the writers began
  long peak_by_writers_kib = 0;
};
Seams& seams() {
  static Seams s;
  return s;
}

// The readers a document was sent to.
// The readers a document was sent to, with what each had spent when it was last seen alive.
struct Readers {
  struct Sample {
    double cpu = 0;
    long kib = 0;
  };
  std::mutex mutex;
  std::set<pid_t> pids;
  std::map<pid_t, Sample> last;
};
Readers& readers() {
  static Readers r;
  return r;
}

[[maybe_unused]] std::string command_line(pid_t pid) {
  std::string line = fernhive_bench::detail::small_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// Whether `pid` is still this process's child and not yet ended.
bool alive_child(pid_t pid) {
  const std::string stat = fernhive_bench::detail::small_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return false;
  const char state = stat[close + 2];
  const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
  return state != 'Z' && state != 'X' && parent == ::getpid();
}

// Samples every reader that is still alive.
void sample_readers() {
  std::lock_guard hold(readers().mutex);
  for (const pid_t pid : readers().pids)
    if (alive_child(pid))
      readers().last[pid] = {fernhive_bench::detail::process_cpu(pid),
                             fernhive_bench::detail::status_kib(std::to_string(pid), "VmHWM:")};
}

// One timed call through the shell: its answer (none when it did not come) and its seconds.
struct Timed {
  std::optional<noxel_app::Reply> answer;
  double seconds = 0;
};
Timed timed_call(noxel_app::HeadlessShell& shell, const std::string& name, json::Value args) {
  const auto began = Clock::now();
  auto slot = shell.invoke(name, std::move(args));
  Timed out;
  if (shell.wait_answer(slot, kMostSeconds) && *slot) out.answer = std::move(**slot);
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return out;
}

bool answered_state(const Timed& call) { return call.answer && *call.answer && (*call.answer)->is_object(); }

// Writes `text` as the finished result of the step `stage`, as a promoted result is stored: the
// file in the project's artifacts and its entry, with its hash, in artifacts.json.
void put_result(const fs::path& project, const std::string& stage, const std::string& text) {
  fs::create_directories(project / "artifacts");
  const std::string file = noxel_core::app::artifact_name(stage) + "-1.md";
  std::ofstream(project / "artifacts" / file, std::ios::binary) << text;
  json::Value list = json::Value::array();
  list.push_back(json::Value{
      {"file", file}, {"name", noxel_core::app::artifact_name(stage)}, {"sha256", noxel_core::hash::sha256_hex(text)}});
  std::ofstream(project / "artifacts.json", std::ios::binary) << list.dump();
}

// A plan of one writing step, `stage` ("document" or "deck").
noxel_core::plan::Plan one_step_plan(const std::string& stage) {
  noxel_core::plan::Plan p = bench_fixtures::two_step_plan();
  p.stages = {{stage, stage == "deck" ? "Deck" : "Report", "writer", "", {}, std::nullopt}};
  return p;
}

std::string verdict_of(const noxel_app::Reply& answer) {
  auto flat = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  if (!answer) return flat("refused " + (answer.error().is_string() ? answer.error().get<std::string>() : answer.error().dump()));
  const json::Value& made = *answer;
  std::string out = "files";
  std::string kinds;
  if (made.contains("files"))
    for (const auto& file : made["files"]) kinds += (kinds.empty() ? " " : ",") + file.value("kind", std::string("?"));
  out += kinds.empty() ? " none" : kinds;
  if (made.contains("notes"))
    for (const auto& note : made["notes"]) out += "; " + (note.is_string() ? note.get<std::string>() : note.dump());
  return flat(out);
}

int make(const fs::path& text_file, const std::string& stage) {
  std::string text;
  if (!fernhive_bench::read_whole_file(text_file.c_str(), text)) return 1;
  // The reader program of this build, placed beside the desktop program.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path reader = self.parent_path().parent_path() / "shell" / "binaries" / "noxel-reader";
  if (ec || !fs::exists(reader)) {
    std::fprintf(stderr, "no reader program at %s\n", reader.c_str());
    return 1;
  }
  noxel_core::reader::set_program(reader);

  bench_fixtures::Scratch scratch("fernhive-final-files");
  const fs::path data = scratch.projects().parent_path() / "data";
  const fs::path home = scratch.projects().parent_path() / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);

  noxel_app::HeadlessShell shell(true);
  noxel_app::SetupOptions options;
  options.data_folder = [data]() -> noxel_core::Result<fs::path> { return data; };
  options.has_key = [](std::string_view) { return false; };
  options.warm_ocr = false;
  auto shared = noxel_app::setup(shell, options);
  if (!shared) {
    std::fprintf(stderr, "setup: %s\n", shared.error().c_str());
    return 1;
  }
  auto dispatcher = std::make_unique<noxel_app::Dispatcher>(*shared, &shell);
  noxel_app::register_commands(*dispatcher);
  shell.on_invoke([&](noxel_app::Call call) { return dispatcher->invoke(std::move(call)); });

  const fs::path project = bench_fixtures::open_fresh_project(**shared, std::string(kProject), "The quarter in brief.");
  const bool planned = (*shared)->app->with([&](noxel_core::app::App& a) {
    auto set = a.studio->set_plan(one_step_plan(stage), 5);
    if (!set)
      for (const auto& sentence : set.error()) std::fprintf(stderr, "plan: %s\n", sentence.c_str());
    return set.has_value();
  });
  if (!planned) return 1;
  put_result(project, stage, text);
  if (!answered_state(timed_call(shell, "get_state", {{"engine", "live"}}))) {
    std::fprintf(stderr, "the state view did not answer before the call\n");
    return 1;
  }

#ifndef FERNHIVE_BENCH_NO_REQUEST_WATCH
  noxel_core::reader::watch_requests([](pid_t pid, bool) {
    std::lock_guard hold(readers().mutex);
    readers().pids.insert(pid);
  });
#endif

  // The views, every 50 ms while the files are made.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  double longest = 0;
  int calls = 0, unanswered = 0;
  std::thread views([&] {
    std::unique_lock lock(mutex);
    while (!done) {
      const auto began = Clock::now();
      lock.unlock();
      const Timed call = timed_call(shell, "get_state", {{"engine", "live"}});
#ifdef FERNHIVE_BENCH_NO_REQUEST_WATCH
      for (const pid_t child : fernhive_bench::detail::running_children())
        if (command_line(child).find("noxel-reader") != std::string::npos) {
          std::lock_guard hold(readers().mutex);
          readers().pids.insert(child);
        }
#endif
      sample_readers();
      lock.lock();
      longest = std::max(longest, call.seconds);
      ++calls;
      if (!answered_state(call)) ++unanswered;
      changed.wait_until(lock, began + kViewPeriod, [&] { return done; });
    }
  });

  const Usage self_before = usage(RUSAGE_SELF);
  const Usage children_before = usage(RUSAGE_CHILDREN);
  reset_peak();
  const Timed files = timed_call(shell, "final_files", json::Value::object());
  const Usage self_after = usage(RUSAGE_SELF);
  const Usage children_after = usage(RUSAGE_CHILDREN);
  const long program_peak = fernhive_bench::detail::status_kib("self", "VmHWM:");
  {
    std::lock_guard hold(mutex);
    done = true;
  }
  changed.notify_all();
  views.join();

  // The readers, waiting for their next document. One that ended before (it waited 30 s for a
  // next document, or a ceiling ended it) was reaped: its figures are its last sample, taken out of
  // the other children's processor time, where its reaping counted them (its peak stays in theirs).
  double reader_cpu = 0, ended_cpu = 0;
  long reader_peak = 0;
  int readers_seen = 0, readers_ended = 0, readers_unsampled = 0;
  std::vector<pid_t> waiting;
  {
    std::lock_guard hold(readers().mutex);
    for (const pid_t pid : readers().pids) {
      ++readers_seen;
      Readers::Sample figures;
      if (alive_child(pid)) {
        figures = {fernhive_bench::detail::process_cpu(pid),
                   fernhive_bench::detail::status_kib(std::to_string(pid), "VmHWM:")};
        waiting.push_back(pid);
      } else {
        ++readers_ended;
        auto seen = readers().last.find(pid);
        if (seen == readers().last.end()) {
          ++readers_unsampled;  // its figures are all in the other children's
          continue;
        }
        figures = seen->second;
        ended_cpu += figures.cpu;
      }
      reader_cpu += figures.cpu;
      reader_peak = std::max(reader_peak, figures.kib);
    }
  }
  const Timed after = timed_call(shell, "get_state", {{"engine", "live"}});

  std::string split;
  {
    std::lock_guard hold(seams().mutex);
    auto at = [](const std::optional<double>& cpu, double from) {
      return cpu ? fmt::format("{:.4f}", *cpu - from) : std::string("-");
    };
    const Seams& s = seams();
    split = fmt::format(" before_parse_cpu={} parse_cpu={} writers_cpu={} peak_by_writers_kib={}",
                        at(s.parse_cpu, self_before.cpu),
                        s.parse_cpu && s.writers_cpu ? fmt::format("{:.4f}", *s.writers_cpu - *s.parse_cpu) : "-",
                        s.writers_cpu ? fmt::format("{:.4f}", self_after.cpu - *s.writers_cpu) : "-",
                        s.writers_cpu ? std::to_string(s.peak_by_writers_kib) : "-");
  }
  std::string verdict = files.answer ? verdict_of(*files.answer) : fmt::format("no answer within {} s", kMostSeconds);
  std::printf(
      "seconds=%.3f program_cpu=%.4f program_kib=%ld readers=%d readers_ended=%d readers_unsampled=%d reader_cpu=%.4f reader_kib=%ld "
      "others_cpu=%.4f others_kib=%ld others_kib_before=%ld views=%d views_unanswered=%d longest_view_ms=%.1f "
      "after_ms=%.1f after=%s%s verdict=%s\n",
      files.seconds, self_after.cpu - self_before.cpu, program_peak, readers_seen, readers_ended, readers_unsampled,
      reader_cpu, reader_peak, children_after.cpu - children_before.cpu - ended_cpu, children_after.max_kib, children_before.max_kib, calls,
      unanswered, longest * 1000, after.seconds * 1000, answered_state(after) ? "answered" : "unanswered",
      split.c_str(), verdict.c_str());
  std::fflush(stdout);

#ifndef FERNHIVE_BENCH_NO_REQUEST_WATCH
  noxel_core::reader::watch_requests({});
#endif
  dispatcher->drain();
  // The readers left waiting would wait 30 s for a next document; this run has none.
  for (const pid_t pid : waiting) ::kill(pid, SIGKILL);
  return 0;
}

int write_all(const fs::path& folder) {
  // The maker ends a text without a final line feed with one, so the texts of 1,000,000 bytes leave
  // a byte for it beside the title.
  for (const auto& text : fernhive_bench::answer_texts(kProject.size() + 1)) {
    std::ofstream out(folder / text.name, std::ios::binary | std::ios::trunc);
    out.write(text.bytes.data(), static_cast<std::streamsize>(text.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}

}  // namespace

extern "C" void noxel_clientfiles_parsing() {
  Seams& s = seams();
  std::lock_guard hold(s.mutex);
  if (!s.parse_cpu) s.parse_cpu = usage(RUSAGE_SELF).cpu;
}

extern "C" void noxel_clientfiles_writing(const char*) {
  Seams& s = seams();
  std::lock_guard hold(s.mutex);
  s.writers_cpu = usage(RUSAGE_SELF).cpu;
  s.peak_by_writers_kib = fernhive_bench::detail::status_kib("self", "VmHWM:");
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") return write_all(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "make" &&
      (std::string_view(argv[3]) == "document" || std::string_view(argv[3]) == "deck"))
    return make(argv[2], argv[3]);
  std::fprintf(stderr, "usage: noxel_final_files_hostile write <folder> | make <file> document|deck\n");
  return 2;
}
