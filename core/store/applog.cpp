/*
 * Keeps a small text log and writes an export of it for bug reports. write() makes one cleaned
 * line through line(), moves a large log aside and appends; export_log() joins the given facts and
 * both log files, then scans the whole text again before it creates anything. The object holds
 * only two paths, so all state between calls is in the files.
 */
#include "store/applog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "store/redact.hpp"
#include "store/secrets.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::applog {
namespace {

constexpr std::string_view kWithheld = "[withheld: looked like a secret]";
constexpr std::string_view kExportHeader =
    "Fernhive log for a bug report. It holds no briefs, results, file names or keys.";
constexpr std::string_view kExportRefused = "The log looked like it held a secret, so it was not exported";
constexpr std::size_t kMessageChars = 300;
constexpr std::size_t kCategoryChars = 40;

// Findings marked personal do not count.
bool holds_secret(std::string_view text) {
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return true;
  return false;
}

Result<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(oserror::text(ec));
  return {};
}

// The caller's flags choose between appending and replacing. The file is closed even after a
// failed write, and the write error is reported first.
Result<void> write_file(const fs::path& path, std::string_view bytes, int flags) {
  fd::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (!out.ok()) return fail(oserror::last());
  auto written = fd::write_all(out.get(), bytes);
  auto closed = out.close();
  if (!written) return written;
  return closed;
}

// The whole file when it can be read and is UTF-8 text; nothing otherwise.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = fileio::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

AppLog::AppLog(const fs::path& app_data, std::string home) : dir_(app_data / "log"), home_(std::move(home)) {}

std::string AppLog::line(std::string_view category, std::string_view message, std::uint64_t time) const {
  std::string collapsed;
  // Joining the pieces with single spaces keeps line breaks and tabs in a message from splitting
  // the record or its fields.
  for (auto piece : text::split_white_space(message)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(piece);
  }
  std::string scrubbed = redact::scrub_str(collapsed, home_);
  // The scan comes before the cut, so a secret that crosses the length limit is seen whole.
  std::string shown = holds_secret(scrubbed) ? std::string(kWithheld) : text::cut(scrubbed, kMessageChars);

  std::string kept;
  for (char c : category) {
    if (kept.size() == kCategoryChars) break;
    // Setting bit 0x20 folds capitals onto small letters for the test only; the original character
    // is kept. "Net fetch!" becomes "Netfetch".
    bool allowed = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '.';
    if (allowed) kept += c;
  }
  return fmt::format("{}\t{}\t{}\n", time, kept, shown);
}

Result<void> AppLog::write(std::string_view category, std::string_view message, std::uint64_t time) const {
  TRY_VOID(make_dir(dir_));
  const fs::path current = dir_ / "app.log";
  std::error_code ec;
  auto size = fs::file_size(current, ec);
  // Only one older file is kept, as the rename replaces it.
  if (!ec && size > kRotateAbove) fs::rename(current, dir_ / "app.log.1", ec);  // failures are ignored
  return write_file(current, line(category, message, time), O_APPEND);
}

Result<fs::path> AppLog::export_log(const std::vector<std::pair<std::string, std::string>>& facts,
                                    std::uint64_t time) const {
  TRY_VOID(make_dir(dir_));
  std::string text(kExportHeader);
  text += "\n\n";
  for (const auto& [label, value] : facts) text += fmt::format("{}: {}\n", label, redact::scrub_str(value, home_));
  text += "\n";
  // Older file first, so lines stay in time order.
  for (const char* name : {"app.log.1", "app.log"})
    if (auto content = read_text(dir_ / name)) text += *content;
  if (holds_secret(text)) return fail(std::string(kExportRefused));
  fs::path out = dir_ / fmt::format("fernhive-log-{}.txt", time);
  TRY_VOID(write_file(out, text, O_TRUNC));
  return out;
}

}  // namespace noxel_core::applog
