/*
 * Turns errno values and std::error_code into sentences, and joins them with the operation and
 * path that failed. The `failed` overloads that take a code first build its text, then hand it to
 * the one that takes a reason, which reads the number back out of that text to look up advice. So
 * the wording `text` writes and the pattern `code_of` reads must change together.
 */
#include "util/oserror.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace noxel_core::oserror {

std::string text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

std::string last() {
  // Read before anything else runs, since formatting the text may change errno.
  const int code = errno;
  std::string said = text(code);
  errno = code;
  return said;
}

namespace {

// The number of a reason written by `text`: "… (os error N)"; 0 for any other reason.
int code_of(std::string_view reason) {
  constexpr std::string_view kOpen = " (os error ";
  if (!reason.ends_with(')')) return 0;
  const std::size_t at = reason.rfind(kOpen);
  if (at == std::string_view::npos) return 0;
  int code = 0;
  // Takes what stands between the opening and the final ")": for "x (os error 13)", `at` is 1 and
  // the length is 15 - 1 - 1 - 11 = 2, giving "13".
  for (char c : reason.substr(at + kOpen.size(), reason.size() - 1 - at - kOpen.size())) {
    // The bound is tested before the multiplication, so `code` never passes 1000009 and cannot
    // overflow.
    if (c < '0' || c > '9' || code > 100000) return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

std::string_view advice(std::string_view operation, int code) {
  const bool reading = operation == "read" || operation == "open" || operation == "remove";
  const bool making = operation == "write" || operation == "create" || operation == "replace" || operation == "move";
  // Other operations (running a program, …) are not about a folder the person can mend.
  if (!reading && !making) return "";
  switch (code) {
    case EACCES:
    case EPERM:
      return reading ? "Check its permissions." : "Check the folder's permissions, or choose another folder.";
    case ENOENT:
      return reading ? "" : "The folder it goes in does not exist: create it, or choose another folder.";
    case ENOTDIR:
      return "A part of that path is a file, not a folder.";
    case ENOSPC:
    case EDQUOT:
      return "The disk is full: free some space, then try again.";
    case EROFS:
      return "That disk is read-only: choose a folder on another disk.";
    default:
      return "";
  }
}

std::string failed(std::string_view operation, std::string_view path, std::string_view reason) {
  const std::string_view told = advice(operation, code_of(reason));
  // Without advice the sentence ends at the reason, with no full stop added.
  if (told.empty()) return fmt::format("cannot {} {}: {}", operation, path, reason);
  return fmt::format("cannot {} {}: {}. {}", operation, path, reason, told);
}

std::string failed(std::string_view operation, std::string_view path, int code) {
  return failed(operation, path, std::string_view(text(code)));
}

std::string failed(std::string_view operation, std::string_view path, const std::error_code& ec) {
  return failed(operation, path, std::string_view(text(ec)));
}

std::string text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return text(ec.value());
  return ec.message();
}

}  // namespace noxel_core::oserror
