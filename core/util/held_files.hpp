// The files a database connection of this process holds, and the one check every open of util
// makes against them.
//
// SQLite locks a database with POSIX record locks, and the system drops every such lock a process
// holds on a file as soon as the process closes any descriptor of that file, whichever descriptor
// took the lock. A descriptor opened on a held journal (through its path, a link to it or another
// mount of its folder) and closed again would silently take the connection's locks away; another
// program's connection would then checkpoint and delete the write-ahead log under it, and the
// events written after that are lost. So the SQLite files a connection opens are named here (by
// device and inode, as the store's VFS opens them), and every door of util/fd, util/folder and
// util/fileio that opens a file for real (not O_PATH, not a folder) looks at what it opened: a
// held file is refused with `refusal()` (errno EBUSY), and its descriptor is never closed while
// the file is held (it is parked here, and closed once the last connection has let the file go),
// so the locks stay. An O_TRUNC open is made without the flag and the file is emptied only after
// the look, so a held file is never emptied either.
//
// Closing an O_PATH descriptor drops no record lock, so a caller may open a file O_PATH, look at
// it (`held`) and only then open it for reading.
//
// Nothing is held until a connection opens a file; then the doors pay one fstat(2) per open.
// Threads: every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "util/result.hpp"

namespace noxel_core::held_files {

// Counts one more holder of the file with this status (its device and inode).
void hold(const struct stat& file);
// Counts one holder less; when none is left, the descriptors parked for the file are closed.
void let_go(const struct stat& file);

// Whether any file is held now: when none is, the doors look at nothing.
bool any();
// Whether the file with this status is held.
bool held(const struct stat& file);

// The sentence of a refused open.
std::string refusal();

// Whether a door about to open with `flags` must look at what it opens (`admit`): some file is
// held, and the open is neither O_PATH nor of a folder. Such a door opens without O_TRUNC.
bool judging(int flags);
// The look of a judging door at the descriptor `opened`, which it opened with `flags` less
// O_TRUNC: a held file is refused with `refusal()` (errno EBUSY); anything else is let through,
// emptied first when `flags` asked for O_TRUNC and it is a regular file. On a failure the
// descriptor is no longer the caller's (a held file's is parked, any other is closed); on success
// it still is.
Result<void> admit(int opened, int flags);

}  // namespace noxel_core::held_files
