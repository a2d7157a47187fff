// The application log: one plain-text file of short, single-line entries about what the
// application did, kept in the folder `log` of the app data folder, and an export of it for a
// problem report.
//
// Nothing in the log may identify the person's work: every message is collapsed to one line,
// scrubbed of the home folder, e-mail addresses and long tokens, withheld whole when the secret
// scanner finds anything but personal data in it, and cut to 300 characters. The export scans its
// whole text again and refuses to write anything that looks secret.
//
// An AppLog keeps no state between calls and takes no lock; each entry is one append. No log file
// is ever reached through a symbolic link: the log folder is opened without following a link in
// its place (a linked folder is refused), and every file in it is opened relative to it without
// following one: the log is appended to only as a regular file, the exported files are read only
// as regular files, and an export is always a new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::applog {

namespace fs = std::filesystem;

// The current log is moved aside (to "app.log.1") before a write once it is larger than this.
inline constexpr std::uintmax_t kRotateAbove = 262'144;

class AppLog {
 public:
  // The log of the app data folder; `home` (may be empty) is scrubbed to "~". Creates nothing.
  AppLog(const fs::path& app_data, std::string home);

  // The log folder: `log` inside the app data folder.
  const fs::path& dir() const { return dir_; }
  const std::string& home() const { return home_; }

  // The entry for a message: "{time}\t{category}\t{message}\n". The category keeps only ASCII
  // letters, digits, "_" and ".", at most 40 of them; the message is collapsed to single spaces,
  // scrubbed and cut to 300 characters, or "[withheld: looked like a secret]".
  std::string line(std::string_view category, std::string_view message, std::uint64_t time) const;

  // Appends one entry to app.log, first moving a file of more than kRotateAbove bytes to
  // app.log.1 (a failure to do so is ignored). A missing app.log is created new; a link in its
  // place is removed and a new file made, never followed. Fails with the system's error text.
  Result<void> write(std::string_view category, std::string_view message, std::uint64_t time) const;

  // Writes "fernhive-log-{time}.txt" in the log folder: a header, the facts as "label: value"
  // lines (values scrubbed), an empty line, then app.log.1 and app.log. Refuses, writing nothing,
  // when the text looks like it holds a secret. The file is made new and whole; when the name is
  // taken (an export earlier in the same second) the next free one is used,
  // "fernhive-log-{time} 2.txt" and so on. Gives the path of the file.
  Result<fs::path> export_log(const std::vector<std::pair<std::string, std::string>>& facts,
                              std::uint64_t time) const;

 private:
  fs::path dir_;
  std::string home_;
};

}  // namespace noxel_core::applog
