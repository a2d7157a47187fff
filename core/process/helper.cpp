#include "process/helper.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/numbering.hpp"
#include "util/spawn.hpp"
#include "util/users.hpp"

namespace noxel_core::helper {
namespace {

// A folder others may enter; where an entry of its access control list lets them, the sentence
// ends with the commands that take each such entry away.
std::string not_private(const fs::path& dir) {
  std::string sentence = fmt::format("{} is not a private folder, so NOXEL will not use it", dir.string());
  const std::vector<std::string> removals = trust::acl_removals(dir);
  if (removals.empty()) return sentence;
  std::string commands;
  for (const std::string& removal : removals) commands += (commands.empty() ? "" : "; ") + removal;
  return fmt::format("{}: its access control list lets others in. Take that permission away with: {}", sentence,
                     commands);
}

std::string not_yours(const fs::path& dir, uid_t owner) {
  return fmt::format("{} belongs to {}, not to you, so Fernhive will not use it", dir.string(), users::named(owner));
}

constexpr std::string_view kNoPrivateFolder = "Fernhive's private folder is not named yet";

struct NamedFolder {
  std::mutex lock;
  fs::path folder;
  // Opened on first use; let go when another folder is named.
  std::optional<folder::Folder> held;
};

NamedFolder& named_folder() {
  // Never destroyed: helpers may run on other threads while the process ends.
  static NamedFolder* named = new NamedFolder();
  return *named;
}

// The start time of process `pid` (field 22 of /proc/{pid}/stat, clock ticks since boot). The
// program's name in field 2 may hold spaces and parentheses, so fields are counted from its last
// ")".
std::optional<std::string> process_start_ticks(pid_t pid) {
  auto stat = fd::read_regular(fmt::format("/proc/{}/stat", pid), fd::ReadLimit{4096});
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  // Field 3 (the state) is the first after the name; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    const std::size_t end = std::min(stat->find(' ', at), stat->size());
    if (at >= end) return std::nullopt;
    if (field == 22) {
      std::string start = stat->substr(at, end - at);
      if (!std::all_of(start.begin(), start.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      return start;
    }
    at = end;
  }
  return std::nullopt;
}

// "in-{pid}-{start}-…": the owner's mark, or nothing for any other name.
std::optional<std::pair<pid_t, std::string>> input_file_owner(std::string_view name) {
  if (!name.starts_with("in-")) return std::nullopt;
  name.remove_prefix(3);
  // The digits before the next dash (at most 19 of them, so they always fit) and their value.
  auto number = [&name]() -> std::optional<std::pair<std::string, std::uint64_t>> {
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(0, dash);
    if (digits.size() > 19) return std::nullopt;
    const auto value = numbering::decimal(digits);
    if (!value) return std::nullopt;
    name.remove_prefix(dash + 1);
    return std::pair(std::string(digits), *value);
  };
  auto pid = number();
  auto start = pid ? number() : std::nullopt;
  if (!start) return std::nullopt;
  const std::uint64_t id = pid->second;
  if (id == 0 || id > 0x7fffffffULL) return std::nullopt;
  return std::pair<pid_t, std::string>(static_cast<pid_t>(id), pid->first + "-" + start->first);
}

}  // namespace

std::optional<std::string> owner_mark(pid_t pid) {
  auto start = process_start_ticks(pid);
  if (!start) return std::nullopt;
  return fmt::format("{}-{}", pid, *start);
}

Result<std::size_t> remove_ended(const fs::path& dir) {
  TRY_VOID(private_dir(dir));
  const folder::Folder tools = TRY(folder::Folder::open(dir));
  std::size_t removed = 0;
  for (const std::string& name : TRY(tools.names())) {
    auto owner = input_file_owner(name);
    if (!owner) continue;
    // A process that runs with the mark's start time still owns the file; any other (none with
    // that id, or a later process that got the id again) has ended.
    if (owner_mark(owner->first) == owner->second) continue;
    auto seen = tools.look(name);
    if (!seen || !S_ISREG(seen->st_mode)) continue;
    if (tools.remove(name)) ++removed;
  }
  return removed;
}

Result<Output> run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap, const std::vector<std::string>& environment) {
  return run(program, args, limit, cap, environment, Options{});
}

Result<Output> run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap, const std::vector<std::string>& environment, const Options& options) {
  if (options.input >= 0) TRY_VOID(fd::rewind(options.input));
  spawn::Command command{program,
                         args,
                         environment,
                         options.folder,
                         options.input >= 0 ? spawn::Stream::to(options.input) : spawn::Stream::null(),
                         spawn::Stream::pipe(),
                         options.error_cap ? spawn::Stream::pipe() : spawn::Stream::null()};
  command.held = options.held;
  command.most_data = options.most_data;
  command.largest_file = options.largest_file;
  spawn::Capture capture;
  capture.output_cap = cap;
  capture.error_cap = options.error_cap.value_or(0);
  capture.error_last = options.error_last;
  capture.limit = limit;
  capture.quit = options.quit;
  auto ran = spawn::run(command, capture);
  if (!ran) {
    if (trust::refusal(ran.error())) return fail(std::move(ran.error()));
    return fail(fmt::format("{}: {}", program.string(), ran.error()));
  }

  Output out;
  out.timed_out = ran->timed_out;
  out.quit = ran->quit;
  out.success = ran->succeeded();
  if (!ran->timed_out && !ran->quit && WIFSIGNALED(ran->status)) out.signal = WTERMSIG(ran->status);
  if (!ran->timed_out && !ran->quit && WIFEXITED(ran->status)) out.exit_code = WEXITSTATUS(ran->status);
  out.truncated = ran->output_past_cap;
  out.output = std::move(ran->output);
  out.error = std::move(ran->error);
  return out;
}

Result<Output> run(std::string_view program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap, const std::vector<std::string>& environment) {
  return run(fs::path(program), args, limit, cap, environment);
}

fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

void set_private_folder(fs::path folder) {
  NamedFolder& named = named_folder();
  const std::lock_guard hold(named.lock);
  named.folder = std::move(folder);
  named.held.reset();
}

fs::path private_folder() {
  NamedFolder& named = named_folder();
  const std::lock_guard hold(named.lock);
  return named.folder;
}

Result<fs::path> private_dir(const fs::path& dir) {
  if (auto made = fd::make_folder(dir, 0700); !made && errno != EEXIST)
    return fail(fmt::format("{}: {}", dir.string(), made.error()));
  const struct stat st = TRY(fd::look(dir));
  // Another user's, whatever it is: the person is told whose, to ask them or move it aside.
  if (st.st_uid != ::geteuid()) return fail(not_yours(dir, st.st_uid));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0) return fail(not_private(dir));
  return dir;
}

Result<fs::path> private_dir() {
  const fs::path folder = private_folder();
  if (folder.empty()) return fail(std::string(kNoPrivateFolder));
  return private_dir(folder);
}

Result<const folder::Folder*> private_tools() {
  NamedFolder& named = named_folder();
  const std::lock_guard hold(named.lock);
  if (named.held) return &*named.held;
  if (named.folder.empty()) return fail(std::string(kNoPrivateFolder));
  TRY_VOID(private_dir(named.folder));
  folder::Folder opened = TRY(folder::Folder::open(named.folder));
  // What was opened is judged again through its descriptor: the folder at the path may have been
  // swapped between the look and the open.
  const struct stat st = TRY(fd::status(opened.get()));
  if (st.st_uid != ::geteuid()) return fail(not_yours(named.folder, st.st_uid));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0) return fail(not_private(named.folder));
  named.held.emplace(std::move(opened));
  return &*named.held;
}

}  // namespace noxel_core::helper
