// Operating-system errors as sentences: "{description} (os error {number})".
#pragma once

#include <string>
#include <system_error>

namespace noxel_core::oserror {

// The text of errno value `code`, e.g. "No such file or directory (os error 2)".
std::string text(int code);

// The text of the current errno.
std::string last();

// The text of a std::error_code from the standard library (system category expected).
std::string text(const std::error_code& ec);

}  // namespace noxel_core::oserror
