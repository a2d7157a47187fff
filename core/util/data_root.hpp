// The app data folder this process holds, and the one check every write makes against it.
//
// A running program holds its data folder (its lock sits inside it). When the person moves or
// removes that folder while the program runs, the path no longer leads to it: a program that went
// on writing by path would make the folder again, empty, and a second start would then take the
// new folder while the first still writes into it. So every door that writes a file or makes a
// folder (util/fd, util/folder) asks `writable()` first. Once `hold` has named the folder, that
// compares what the path leads to now with the folder held open since (device and inode); when
// they differ, or the path leads nowhere, the folder is gone: the notice runs once, and from then
// on every write is refused with one sentence, and no folder is ever made again in its place. The
// doors that make folders also refuse to make the held folder or any folder above it.
//
// Nothing is checked until `hold` is called, so code that runs without a data folder (tests,
// tools) writes as before.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace noxel_core::data_root {

namespace fs = std::filesystem;

// The sentence the person is shown once the folder `path` is gone, with what to do: put it back
// (from `now_at`, where it is now, when that is known), or begin with an empty one. When another
// folder stands at `path` now (`replaced`), the sentence says so and moves that one aside first:
// a folder moved to a path where a folder stands would go inside it.
std::string gone_sentence(const fs::path& path, const std::optional<fs::path>& now_at = std::nullopt,
                          bool replaced = false);

// A path as one word of a shell command the person may copy: as it is when it holds only letters,
// digits and "/._-+,:@%=~", else in single quotes.
std::string shell_word(const fs::path& path);

// Where a folder that stands in the way of `path` is moved: the first of "{path}.aside",
// "{path}.aside-2", "{path}.aside-3" … that names nothing now.
fs::path aside_name(const fs::path& path);

// Holds the existing folder `path` (a link to a folder is followed) as the data folder of this
// process, in place of any held before; `notice` runs once, with the sentence, on the thread whose
// write first finds the folder gone. Fails with the system's error text when the folder cannot be
// opened.
Result<void> hold(const fs::path& path, std::function<void(const std::string&)> notice = {});

// Lets go of the held folder: nothing is checked any more (a test's end).
void release();

// The sentence once the held folder is known to be gone; nothing while it is in place or when
// none is held.
std::optional<std::string> gone();

// Whether a write may go ahead: yes when no folder is held, or the held folder still sits at its
// path. Otherwise the sentence, with errno set to EROFS; the first such answer runs the notice.
Result<void> writable();

// `writable`, and also no when `path` is the held folder or a folder above it: a folder made
// there would stand in for the held one. While the held folder is in place such a folder exists
// already, so that refusal is the system's own EEXIST ("File exists (os error 17)").
Result<void> may_make(const fs::path& path);

// Where an open folder stands to the held data folder.
enum class Where { Outside, Is, Inside };
// Where the open folder `folder` stands, judged by device and inode: the folder itself, then each
// folder above it reached through "..", up to the root, is compared with the held folder. What a
// path went through on its way there (a link, another mount of the data folder) does not count:
// only what the folder is. Outside when no folder is held, and above a level that cannot be
// looked at.
Where where(int folder);
// Whether `folder`, a folder's status, is the held data folder.
bool is_held(const struct stat& folder);

// The error code of a refused write, for doors that answer with an error code: its message is
// the sentence.
std::error_code refused_code();

// Appends `line` to the file "log/app.log" of the held folder wherever it is now (it moved with
// the folder), through the descriptor held since `hold`; never makes the folder or the log.
// Whether it was written.
bool append_to_log(std::string_view line);

}  // namespace noxel_core::data_root
