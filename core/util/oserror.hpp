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

// The text of the current errno, which it leaves as it found it (a caller may still test it).
std::string last();

// The text of a std::error_code from the standard library (system category expected).
std::string text(const std::error_code& ec);

// A file-system operation that failed on `path`, as the person is told it: the operation (a verb:
// "create", "write", "read", "remove", ...), the file or folder, then the system's text and, where
// one helps, a short piece of advice, e.g. "cannot create /home/you/exports/report: Permission
// denied (os error 13). Check the folder's permissions, or choose another folder." `path` is the
// file or folder the person chose or knows, never a temporary name that stands for it.
std::string failed(std::string_view operation, std::string_view path, int code);
std::string failed(std::string_view operation, std::string_view path, const std::error_code& ec);
// The same with a reason that is already a sentence (the system's text from a lower helper); a
// reason that ends in the system's "(os error N)" gets the advice for N.
std::string failed(std::string_view operation, std::string_view path, std::string_view reason);

// The advice for a failed file-system operation with errno `code`, one sentence ending in ".";
// empty where none helps. Permission denied, a missing folder, a file where a folder should be, a
// full disk and a read-only file system have one, for the operations that read ("read", "open",
// "remove") or make ("write", "create", "replace", "move") a file or folder; any other operation
// ("run", …) gets none.
std::string_view advice(std::string_view operation, int code);

}  // namespace noxel_core::oserror
