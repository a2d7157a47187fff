#include "documents/typst.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "documents/office_export.hpp"
#include "process/helper.hpp"
#include "store/tools.hpp"
#include "util/fd.hpp"
#include "util/heavy.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

// A test seam, weak and defined by nothing in the shipped program, so there it is never called:
// the time limit of every Typst run, in milliseconds, in place of the one given (0: the one given).
extern "C" long noxel_typst_limit_ms() __attribute__((weak));

namespace noxel_core::typst {

namespace {

// Every `from` in `s`, left to right, replaced by `to`. The result is built anew, so a line of
// many matches costs its length once, not its length for each match.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(s, done);
  s = std::move(out);
}

// A line break in Typst markup: a backslash and a space.
constexpr std::string_view kLineBreak = "\\ ";

// The bytes of the line end at the start of `s`, as Typst reads line ends: a line feed, a
// carriage return (with a line feed after it, both), a vertical tab, a form feed, next line
// (U+0085), the line and paragraph separators (U+2028, U+2029). 0 for any other character.
std::size_t line_end_width(std::string_view s) {
  if (s.empty()) return 0;
  if (s.starts_with("\r\n")) return 2;
  if (s[0] == '\n' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f') return 1;
  if (s.starts_with("\xC2\x85")) return 2;
  if (s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A file-system failure on the way to `output`, told as the making of `output`: the work folder
// and its files are the program's own.
std::string path_message(const fs::path& output, const std::string& message) {
  return oserror::failed("create", output.string(), message);
}

// The kept bytes of a capped stream without a multi-byte character the cap cut in two.
std::string_view whole_characters(std::string_view s) {
  std::size_t back = 0;
  while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == s.size()) return s;
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xC0 && back + 1 < need) return s.substr(0, s.size() - 1 - back);
  return s;
}

// "typst failed: " and the first line of standard error; text that is not UTF-8 counts as none.
std::string failure(std::string_view error, bool capped) {
  if (capped) error = whole_characters(error);
  if (!text::is_valid_utf8(error)) error = {};
  if (error.empty()) return fmt::format("typst failed: {}", kNoMessage);
  std::string_view first = error.substr(0, error.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return fmt::format("typst failed: {}", first);
}

// Moves Typst's file to `output`, which must not exist. Across file systems the bytes are copied
// into a file created new there, and Typst's file is removed.
Result<void> move_new(const fs::path& from, const fs::path& output) {
  auto moved = fd::rename_new(from, output);
  if (moved) return {};
  if (errno != EXDEV) return fail(path_message(output, moved.error()));
  // No larger than any file the client-file writers save.
  auto bytes = fd::read_regular(from, fd::ReadLimit{office_export::kMaxOfficeBytes});
  if (!bytes) return fail(path_message(output, bytes.error().message));
  auto file = fd::open_nofollow(output, O_WRONLY | O_CREAT | O_EXCL, fd::kDataFile);
  if (!file) return fail(path_message(output, file.error()));
  auto written = fd::write_all(file->get(), *bytes);
  if (written) written = fd::sync(file->get());
  if (written) written = file->close();
  if (!written) {
    file->reset();
    (void)fd::remove_file(output);
    return fail(path_message(output, written.error()));
  }
  (void)fd::remove_file(from);
  return {};
}

}  // namespace

std::string inline_text(std::string_view line) {
  std::string t(line);
  replace_all(t, "**", "");
  replace_all(t, "__", "");
  replace_all(t, "`", "");
  std::string out;
  out.reserve(t.size() + 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // What follows a line end could start a heading or a list item: each line end becomes a line
    // break that keeps the text on this line.
    if (const std::size_t width = line_end_width(std::string_view(t).substr(i)); width > 0) {
      out += kLineBreak;
      i += width - 1;
      continue;
    }
    switch (c) {
      case '#': case '$': case '*': case '<': case '>': case '@': case '[': case '\\':
      case ']': case '_': case '`': case '~': case '/':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  // After blanks (Typst's white space), a line can still begin a list item ("-"), a numbered item
  // ("+", or digits and a dot) or a heading ("="): that character gets a backslash, and after
  // digits the dot does.
  const std::size_t first = out.size() - text::trim_start(out).size();
  if (first < out.size()) {
    if (out[first] == '-' || out[first] == '=' || out[first] == '+') {
      out.insert(first, 1, '\\');
    } else {
      std::size_t digits = first;
      while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') ++digits;
      if (digits > first && digits < out.size() && out[digits] == '.') out.insert(digits, 1, '\\');
    }
  }
  return out;
}

namespace {

// Writes a fenced block's lines (already escaped for a Typst string, each ending in "\\n") as raw
// blocks. Typst's time for one raw block grows with the square of its lines, so a long block is
// set as pieces of `kRawPieceLines` lines, put one right below the other.
void write_raw(std::string& out, const std::vector<std::string>& lines) {
  if (lines.size() <= kRawPieceLines) {
    out += "#raw(block: true, \"";
    for (const auto& line : lines) out += line;
    out += "\")\n";
    return;
  }
  out += "#[#set block(spacing: 0.5em)\n";
  for (std::size_t first = 0; first < lines.size(); first += kRawPieceLines) {
    out += "#raw(block: true, \"";
    for (std::size_t i = first; i < std::min(lines.size(), first + kRawPieceLines); ++i) out += lines[i];
    out += "\")\n";
  }
  out += "]\n";
}

}  // namespace

std::string markdown_to_typst(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 4);
  bool code = false;
  std::vector<std::string> block;
  std::size_t start = 0;
  while (start < markdown.size()) {
    // A line ends at a line feed, a carriage return, or both together, as Markdown has it.
    const std::size_t end = markdown.find_first_of("\r\n", start);
    const std::string_view line =
        markdown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) {
      start = markdown.size();
    } else {
      start = markdown.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    }

    const std::string_view t = text::trim(line);
    if (t.size() >= 3 && t.starts_with("```")) {
      if (code) {
        write_raw(out, block);
        block.clear();
      }
      code = !code;
      continue;
    }
    if (code) {
      std::string kept(text::trim_end(line));
      replace_all(kept, "\\", "\\\\");
      replace_all(kept, "\"", "\\\"");
      kept += "\\n";
      block.push_back(std::move(kept));
      continue;
    }
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
      out.append(hashes, '=');
      out += ' ';
      out += inline_text(text::trim(t.substr(hashes + 1)));
      out += '\n';
    } else if (t.starts_with("- ") || t.starts_with("* ")) {
      out += "- ";
      out += inline_text(t.substr(2));
      out += '\n';
    } else if (std::size_t dot = t.find(". "); dot != std::string_view::npos && all_digits(t.substr(0, dot))) {
      out += "+ ";
      out += inline_text(t.substr(dot + 2));
      out += '\n';
    } else if (t.empty()) {
      out += '\n';
    } else {
      out += inline_text(t);
      out += '\n';
    }
  }
  if (code) write_raw(out, block);
  return out;
}

Result<void> render(const fs::path& program, std::string_view source, const fs::path& work, const fs::path& output,
                    std::chrono::milliseconds limit) {
  if (noxel_typst_limit_ms && noxel_typst_limit_ms() > 0) limit = std::chrono::milliseconds(noxel_typst_limit_ms());
  if (const std::error_code ec = fd::make_folders(work)) return fail(path_message(output, oserror::text(ec)));

  const fs::path doc = work / kSourceName;
  {
    auto file = fd::open_nofollow(doc, O_WRONLY | O_CREAT | O_TRUNC, fd::kDataFile);
    if (!file) return fail(path_message(output, file.error()));
    auto written = fd::write_all(file->get(), source);
    if (written) written = file->close();
    if (!written) return fail(path_message(output, written.error()));
  }
  // A PDF left by an earlier rendering must not pass for this one's.
  const fs::path made = work / kOutputName;
  if (auto removed = fd::remove_file(made); !removed && errno != ENOENT)
    return fail(path_message(output, removed.error()));

  // The program is opened and judged once and run from that descriptor every time after.
  auto held = trust::held(program);
  if (!held) {
    if (trust::refusal(held.error())) return fail(std::move(held.error()));
    return fail(fmt::format("cannot start typst: {}", held.error()));
  }
  helper::Options options;
  options.error_cap = helper::kErrorCap;
  options.folder = work;
  options.held = held->get();
  options.most_data = most_data(source.size());
  options.largest_file = office_export::kMaxOfficeBytes;
  // Typst starts in one of the machine's turns for heavy children, its time limit counted from its
  // start: waiting for a turn is never counted against it.
  const heavy::Turn turn;
  auto ran = helper::run(program, {"compile", "--root", work.string(), doc.string(), made.string()}, limit, 0,
                         {"PATH=/usr/bin:/bin", "TMPDIR=" + work.string()}, options);
  if (!ran) {
    // The runner names the program first; the sentence names it as "typst".
    std::string message = ran.error();
    const std::string prefix = program.string() + ": ";
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
    return fail(fmt::format("cannot start typst: {}", message));
  }
  if (ran->timed_out) {
    return fail(fmt::format("typst took longer than {} seconds", std::chrono::duration<double>(limit).count()));
  }
  if (ran->signal == SIGXFSZ) return fail(std::string(kPastSize));
  // An allocation past the ceiling ends Typst (a Rust program) with this line and an abort.
  if (!ran->success && ran->error.find("memory allocation of ") != std::string::npos) {
    return fail(std::string(kPastMemory));
  }
  if (!ran->success) return fail(failure(ran->error, ran->error.size() >= helper::kErrorCap));

  auto file = fd::open_nofollow(made, O_RDONLY);
  if (!file) return fail(fmt::format("typst wrote no file: {}", file.error()));
  auto head = fd::read_at(file->get(), 4);
  if (!head) return fail(fmt::format("typst wrote no file: {}", head.error()));
  if (*head != "%PDF") return fail(std::string(kNotAPdf));
  // Typst made the file as the umask allows; it becomes the person's alone, like everything the
  // program keeps.
  if (auto moded = fd::set_mode(file->get(), fd::kDataFile); !moded) return fail(path_message(output, moded.error()));
  file->reset();
  return move_new(made, output);
}

std::vector<fs::path> candidate_paths(const fs::path& home, const std::optional<fs::path>& binaries) {
  std::vector<fs::path> paths;
  if (binaries) {
    if (auto shipped = tools::bundled(*binaries, "typst")) paths.push_back(*shipped);
  }
  paths.emplace_back("/opt/homebrew/bin/typst");
  paths.emplace_back("/usr/local/bin/typst");
  paths.push_back(home / ".cargo/bin/typst");
  return paths;
}

}  // namespace noxel_core::typst
