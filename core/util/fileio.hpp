// Whole-file reads of the files the program keeps, each bounded.
//
// A read looks at the file before it opens it (fd::read_regular): only a regular file is opened,
// so a FIFO or a device in its place answers at once instead of hanging the reader or feeding it
// without end; a file larger than the read's bound is refused before a byte of it is read; a
// symbolic link at the file's own name is refused unless the bound says Follow (a file the person
// named, or one the system keeps behind a link). A file that a database connection of this process
// holds is never read: it is refused with held_files::refusal().
//
// Every read names its bound: the module that owns a kind of file defines the cap that suits it
// beside the kind (a small settings record a few KiB to 1 MiB, a stored result the 25 MiB the
// program takes in and packs elsewhere).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::fileio {

using fd::Links;

// What one read may take: at most `most` bytes, and a link at the file's name as `links` says.
struct Bound {
  std::size_t most = 0;
  Links links = Links::Refuse;
};

// The cap of a settings record the program writes (a switch, a choice, a short list, a few
// notes): a few KiB in use, 1 MiB at most. A module whose settings are of another size defines
// its own.
inline constexpr std::size_t kSettingsBytes = 1u << 20;

// The bound of the reads that name none: a file of the program's own state, links refused, at most
// 4 MiB. A module that reads a kind of its own passes the cap of that kind.
inline constexpr Bound kStateFile{4u << 20, Links::Refuse};

// The file's bytes, or the failure as fd::read_regular gives it (TooLarge, NotRegular and Held as
// they are; a link refused is System with ELOOP, as O_NOFOLLOW tells it).
std::expected<std::string, fd::ReadFailure> read(const std::filesystem::path& path, Bound bound);

// A failure of `read` as it is told. A refusal is a whole sentence that names the file by `name`:
// "{name} is a symbolic link and was not read", "{name} is not a regular file and was not read",
// "{name} is larger than {most} bytes and was not read". Any other failure is the system error
// text alone (or held_files::refusal()), for the caller to name the file as it does.
std::string told(std::string_view name, const fd::ReadFailure& failure, Bound bound);

// Whether the failure of a read with `bound` is one of the refusals above, which name the file
// themselves.
bool refused(const fd::ReadFailure& failure, Bound bound);

// The file's bytes. A refusal names the file by its path; any other failure is the system error
// text alone.
Result<std::string> read_file(const std::filesystem::path& path, Bound bound);

// The file's bytes, or nothing when the file does not exist; failures as `read_file` gives them (a
// link refused is a refusal, even when what it points to does not exist).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, Bound bound);

// The same with the bound kStateFile.
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace noxel_core::fileio
