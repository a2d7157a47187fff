// Record locks (fcntl F_SETLK) as another process sees them: a test that must show that its own
// process still holds a lock cannot ask in-process, where its own locks never conflict.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace testkit {

// Whether a process other than this one would find the bytes [start, start + length) of the file
// at `path` locked against writing (F_GETLK in a child process of this one); nothing when the
// child could not ask. The file is opened and closed only in that child, so no lock of this
// process is dropped by asking.
std::optional<bool> locked_to_others(const std::filesystem::path& path, off_t start, off_t length);

// The byte range SQLite's unix VFS takes a read lock on for a shared lock of a database file, as
// every connection in write-ahead-log mode holds while it is open; and the byte of the
// shared-memory file ("-shm") each such connection keeps a read lock on while it is open.
inline constexpr off_t kSqliteSharedFirst = 0x40000000 + 2;
inline constexpr off_t kSqliteSharedSize = 510;
inline constexpr off_t kSqliteShmAlive = 120 + 8;

}  // namespace testkit
