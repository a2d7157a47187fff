#include "process/helper.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/spawn.hpp"

namespace noxel_core::helper {
namespace {

std::string not_private(const fs::path& dir) {
  return fmt::format("{} is not a private folder, so NOXEL will not use it", dir.string());
}

}  // namespace

Result<Output> run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap, const std::vector<std::string>& environment) {
  return run(program, args, limit, cap, environment, Options{});
}

Result<Output> run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap, const std::vector<std::string>& environment, const Options& options) {
  spawn::Command command{program,
                         args,
                         environment,
                         options.folder,
                         spawn::Stream::null(),
                         spawn::Stream::pipe(),
                         options.error_cap ? spawn::Stream::pipe() : spawn::Stream::null()};
  spawn::Capture capture;
  capture.output_cap = cap;
  capture.error_cap = options.error_cap.value_or(0);
  capture.error_last = options.error_last;
  capture.limit = limit;
  auto ran = spawn::run(command, capture);
  if (!ran) return fail(fmt::format("{}: {}", program.string(), ran.error()));

  Output out;
  out.timed_out = ran->timed_out;
  out.success = ran->succeeded();
  if (!ran->timed_out && WIFSIGNALED(ran->status)) out.signal = WTERMSIG(ran->status);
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

Result<fs::path> private_dir(const fs::path& temp) {
  const uid_t euid = ::geteuid();
  fs::path dir = temp / fmt::format("noxel-tools-{}", euid);
  if (auto made = fd::make_folder(dir, 0700); !made && errno != EEXIST)
    return fail(fmt::format("{}: {}", dir.string(), made.error()));
  const struct stat st = TRY(fd::look(dir));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0 || st.st_uid != euid) return fail(not_private(dir));
  return dir;
}

Result<fs::path> private_dir() { return private_dir(temp_dir()); }

Result<TempFile> TempFile::create_in(const fs::path& temp, std::string_view extension, std::string_view bytes) {
  static std::atomic<std::uint32_t> counter{0};
  std::string ext;
  for (char c : extension) {
    if (ext.size() == 8) break;
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ext += c;
  }
  if (ext.empty()) ext = "bin";
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  const std::uint32_t n = counter.fetch_add(1);
  std::string name = fmt::format("in-{}-{}-{}.{}", ::getpid(), nanos, n, ext);

  const fs::path dir = TRY(private_dir(temp));
  // A failed write or close removes the file again.
  const folder::Folder private_folder = TRY(folder::Folder::open(dir));
  TRY_VOID(private_folder.write_new(name, bytes, {.mode = 0600}));
  return TempFile(dir / name);
}

Result<TempFile> TempFile::create(std::string_view extension, std::string_view bytes) {
  return create_in(temp_dir(), extension, bytes);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)fd::remove_file(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) (void)fd::remove_file(path_);
}

}  // namespace noxel_core::helper
