#include "process/applog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "textsafety/redact.hpp"
#include "textsafety/secrets.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

namespace noxel_core::applog {
namespace {

constexpr std::string_view kWithheld = "[withheld: looked like a secret]";
constexpr std::string_view kExportHeader =
    "Fernhive log for a bug report. It holds no briefs, results, file names or keys.";
constexpr std::string_view kExportRefused = "The log looked like it held a secret, so it was not exported";
constexpr std::size_t kMessageChars = 300;
constexpr std::size_t kCategoryChars = 40;

bool holds_secret(std::string_view text) {
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return true;
  return false;
}

// Opens `name` in the log folder for appending without following a link: an existing regular
// file is appended to; a missing one is created new (exclusively, so nothing that appears there
// meanwhile is used); a link in its place is removed, never followed, and a new file made. The
// open never blocks, so a FIFO put there cannot hang the program, and anything but a regular
// file is refused.
Result<fd::Fd> open_for_append(const folder::Folder& dir, const std::string& name) {
  constexpr int kAppend = O_WRONLY | O_APPEND | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = dir.open_file(name, kAppend);
    if (!file && errno == ELOOP) {
      if (auto removed = dir.remove(name); !removed && errno != ENOENT) return fail(removed.error());
    } else if (!file && errno != ENOENT) {
      return file;
    }
    if (!file) file = dir.open_file(name, kAppend | O_CREAT | O_EXCL, fd::kDataFile);
    if (!file) {
      if (errno == EEXIST) continue;  // made by another writer meanwhile: append to it
      return file;
    }
    const struct stat st = TRY(fd::status(file->get()));
    if (!S_ISREG(st.st_mode)) return fail(oserror::text(EINVAL));
    return file;
  }
  return fail(oserror::text(EEXIST));
}

// The most of a log file that is read for an export: a log is moved aside past kRotateAbove, so
// only a file that went on growing when that failed comes near it.
constexpr std::size_t kMostLogBytes = 16u << 20;

// The whole file `name` of the log folder when it is a regular file (not a link) of at most
// kMostLogBytes that can be read and is UTF-8 text; nothing otherwise.
std::optional<std::string> read_text(const folder::Folder& dir, const std::string& name) {
  auto bytes = dir.read(name, fd::ReadLimit{kMostLogBytes});
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// How many names an export tries ("fernhive-log-{time}.txt", "fernhive-log-{time} 2.txt", …).
constexpr int kMostExportNames = 999;

}  // namespace

AppLog::AppLog(const fs::path& app_data, std::string home) : dir_(app_data / "log"), home_(std::move(home)) {}

std::string AppLog::line(std::string_view category, std::string_view message, std::uint64_t time) const {
  std::string collapsed;
  for (auto piece : text::split_white_space(message)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(piece);
  }
  std::string scrubbed = redact::scrub_str(collapsed, home_);
  std::string shown = holds_secret(scrubbed) ? std::string(kWithheld) : text::cut(scrubbed, kMessageChars);

  std::string kept;
  for (char c : category) {
    if (kept.size() == kCategoryChars) break;
    bool allowed = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '.';
    if (allowed) kept += c;
  }
  return fmt::format("{}\t{}\t{}\n", time, kept, shown);
}

Result<void> AppLog::write(std::string_view category, std::string_view message, std::uint64_t time) const {
  const folder::Folder dir = TRY(staging::open_folder(dir_));
  // Only a regular file is moved aside; renaming replaces whatever had the older name (a link
  // there included) without following it. Failures are ignored.
  if (auto st = dir.look("app.log");
      st && S_ISREG(st->st_mode) && static_cast<std::uintmax_t>(st->st_size) > kRotateAbove)
    (void)dir.rename("app.log", dir, "app.log.1");
  fd::Fd out = TRY(open_for_append(dir, "app.log"));
  TRY_VOID(fd::write_all(out.get(), line(category, message, time)));
  return out.close();
}

Result<fs::path> AppLog::export_log(const std::vector<std::pair<std::string, std::string>>& facts,
                                    std::uint64_t time) const {
  const folder::Folder dir = TRY(staging::open_folder(dir_));
  std::string text(kExportHeader);
  text += "\n\n";
  for (const auto& [label, value] : facts) text += fmt::format("{}: {}\n", label, redact::scrub_str(value, home_));
  text += "\n";
  for (const char* name : {"app.log.1", "app.log"})
    if (auto content = read_text(dir, name)) text += *content;
  if (holds_secret(text)) return fail(std::string(kExportRefused));
  // A new file, never over one there (an earlier export of the same second, or a planted link).
  auto placed = staging::place_free(dir, fmt::format("fernhive-log-{}", time), ".txt", text, kMostExportNames);
  if (!placed && placed.error().all_taken) return fail(oserror::text(EEXIST));
  if (!placed) return fail(oserror::failed("write", (dir_ / placed.error().name).string(), placed.error().text));
  return dir_ / *placed;
}

}  // namespace noxel_core::applog
