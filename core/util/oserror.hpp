// Operating-system errors as sentences: "{description} (os error {number})", and a failed
// file-system operation named with its path: "cannot {operation} {path}: {description} (os error
// {number})".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace noxel_core::oserror {

// The text of errno value `code`, e.g. "No such file or directory (os error 2)".
std::string text(int code);

// The text of the current errno.
std::string last();

// The text of a std::error_code from the standard library (system category expected).
std::string text(const std::error_code& ec);

// A file-system operation that failed on `path`, as the person is told it: the operation (a verb:
// "create", "write", "read", "remove", ...), the file or folder, then the system's text, e.g.
// "cannot create /home/you/exports/report: Permission denied (os error 13)".
std::string failed(std::string_view operation, std::string_view path, int code);
std::string failed(std::string_view operation, std::string_view path, const std::error_code& ec);
// The same with a reason that is already a sentence (the system's text from a lower helper).
std::string failed(std::string_view operation, std::string_view path, std::string_view reason);

}  // namespace noxel_core::oserror
