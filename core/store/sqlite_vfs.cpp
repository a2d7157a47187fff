/*
 * Wraps SQLite's default VFS so that `held_files` learns of a file once SQLite has opened it by
 * name, and hears again once it is closed. `install` fills `held_vfs` with the functions below and
 * registers it. SQLite then calls `vfs_open`, which opens the wrapped VFS's file behind a
 * `HeldFile` and points SQLite at `kFileMethods`. From there a call on the file goes through
 * `real_methods` to the file underneath. Open, close, and the mapping and unmapping of shared
 * memory also keep the holds. `unix_vfs` must be set before any of this runs, since the forwarders
 * use it unchecked.
 */
#include "store/sqlite_vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "util/fd.hpp"
#include "util/held_files.hpp"

namespace noxel_core::sqlite_vfs {
namespace {

// One open file: the unix VFS's own file follows it in the same allocation.
struct HeldFile {
  // Has to stay the first member: SQLite passes a pointer to this, and `held` casts it back to the
  // whole struct.
  sqlite3_file base;   // what SQLite sees: its methods are the forwarding ones below
  // Points into the same block, so it is never freed on its own.
  sqlite3_file* real;  // the unix VFS's file
  const char* name;    // the name SQLite opened it by, kept valid by SQLite until the close
  // Kept from the open, because the same status must be handed to `let_go` even if the name has
  // since been removed or points elsewhere.
  struct stat file;    // held while `holding`
  struct stat shm;     // the shared-memory file, held while `holding_shm`
  // True only between a hold and its release, which keeps the two paired.
  bool holding;
  bool holding_shm;
};

// SQLite allocates files on 8-byte boundaries.
constexpr std::size_t kRealAt = (sizeof(HeldFile) + 7) / 8 * 8;

// Set once by `install`, before the VFS is registered, and never changed after.
sqlite3_vfs* unix_vfs = nullptr;
// Static because SQLite keeps the pointer it is given at registration and does not copy the
// struct.
sqlite3_vfs held_vfs;

HeldFile* held(sqlite3_file* file) { return reinterpret_cast<HeldFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return held(file)->real; }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real(file)->pMethods; }

// ---- the file's methods: each the unix file's own, on the unix file

int file_close(sqlite3_file* file) {
  HeldFile* h = held(file);
  // The result is kept, not acted on: the holds below are released even when the close reports an
  // error.
  const int rc = h->real->pMethods->xClose(h->real);
  // Let go only once SQLite's own descriptors are closed: a descriptor parked for the file is
  // closed then, when no lock of it is left to drop.
  if (h->holding_shm) held_files::let_go(h->shm);
  if (h->holding) held_files::let_go(h->file);
  h->holding_shm = h->holding = false;
  return rc;
}

int file_read(sqlite3_file* file, void* into, int amount, sqlite3_int64 at) {
  return real_methods(file).xRead(real(file), into, amount, at);
}
int file_write(sqlite3_file* file, const void* from, int amount, sqlite3_int64 at) {
  return real_methods(file).xWrite(real(file), from, amount, at);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) { return real_methods(file).xTruncate(real(file), size); }
int file_sync(sqlite3_file* file, int flags) { return real_methods(file).xSync(real(file), flags); }
int file_size(sqlite3_file* file, sqlite3_int64* size) { return real_methods(file).xFileSize(real(file), size); }
int file_lock(sqlite3_file* file, int level) { return real_methods(file).xLock(real(file), level); }
int file_unlock(sqlite3_file* file, int level) { return real_methods(file).xUnlock(real(file), level); }
int file_check_reserved(sqlite3_file* file, int* out) { return real_methods(file).xCheckReservedLock(real(file), out); }
int file_control(sqlite3_file* file, int op, void* arg) { return real_methods(file).xFileControl(real(file), op, arg); }
int file_sector_size(sqlite3_file* file) { return real_methods(file).xSectorSize(real(file)); }
int file_characteristics(sqlite3_file* file) { return real_methods(file).xDeviceCharacteristics(real(file)); }

int file_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  const sqlite3_io_methods& methods = real_methods(file);
  // `kFileMethods` announces version 3 whatever the file underneath offers, so SQLite may call
  // this on an older one. The version is tested first because an older method table need not have
  // the later fields at all.
  if (methods.iVersion < 2 || methods.xShmMap == nullptr) return SQLITE_IOERR;
  const int rc = methods.xShmMap(real(file), page, page_size, extend, out);
  HeldFile* h = held(file);
  // The unix VFS opens the shared memory as the database's name with "-shm" on the first mapping.
  if (rc == SQLITE_OK && !h->holding_shm && h->name != nullptr) {
    // SQLite maps the shared memory region by region, so mapping regions 0, 1 and 2 arrives here
    // three times but takes one hold. If the status cannot be read, the mapping still succeeds and
    // the next call tries again.
    if (auto shm = fd::status(std::string(h->name) + "-shm")) {
      h->shm = *shm;
      h->holding_shm = true;
      held_files::hold(h->shm);
    }
  }
  return rc;
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  const sqlite3_io_methods& methods = real_methods(file);
  if (methods.iVersion < 2 || methods.xShmLock == nullptr) return SQLITE_IOERR;
  return methods.xShmLock(real(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) {
  const sqlite3_io_methods& methods = real_methods(file);
  // There is no result to report a failure with, so an older file simply gets no barrier.
  if (methods.iVersion >= 2 && methods.xShmBarrier != nullptr) methods.xShmBarrier(real(file));
}
int file_shm_unmap(sqlite3_file* file, int delete_it) {
  const sqlite3_io_methods& methods = real_methods(file);
  // Nothing can be mapped on such a file, as `file_shm_map` refuses it, so there is nothing to
  // undo.
  if (methods.iVersion < 2 || methods.xShmUnmap == nullptr) return SQLITE_OK;
  // Unmap first, release after, as in `file_close`. With `delete_it` set the file may be gone by
  // the next line, which is why the release uses the stored status and not the name.
  const int rc = methods.xShmUnmap(real(file), delete_it);
  HeldFile* h = held(file);
  if (h->holding_shm) {
    // Cleared so that `file_close` does not release the same hold again; a later mapping may take
    // a new one.
    h->holding_shm = false;
    held_files::let_go(h->shm);
  }
  return rc;
}
int file_fetch(sqlite3_file* file, sqlite3_int64 at, int amount, void** out) {
  const sqlite3_io_methods& methods = real_methods(file);
  // A null page with SQLITE_OK tells SQLite that no memory-mapped page is available, and it falls
  // back to an ordinary read.
  if (methods.iVersion < 3 || methods.xFetch == nullptr) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return methods.xFetch(real(file), at, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 at, void* page) {
  const sqlite3_io_methods& methods = real_methods(file);
  if (methods.iVersion < 3 || methods.xUnfetch == nullptr) return SQLITE_OK;
  return methods.xUnfetch(real(file), at, page);
}

// The entries are matched by position to the fields of `sqlite3_io_methods`. Several share a
// signature, such as `file_lock` and `file_unlock`, so swapping them would still compile.
const sqlite3_io_methods kFileMethods = {
    3,           file_close,       file_read,         file_write,     file_truncate,        file_sync,
    file_size,   file_lock,        file_unlock,       file_check_reserved, file_control, file_sector_size,
    file_characteristics, file_shm_map, file_shm_lock, file_shm_barrier, file_shm_unmap, file_fetch,
    file_unfetch,
};

// ---- the VFS's methods: the unix VFS's own, but for the open

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  HeldFile* h = held(file);
  // Stays null until the wrapped VFS has produced a file, so an early return leaves SQLite nothing
  // to close.
  h->base.pMethods = nullptr;
  // `kRealAt` is the size of `HeldFile` rounded up to a multiple of 8: a size of 300 would give
  // (300 + 7) / 8 * 8 = 304, and the wrapped file would start at byte 304.
  h->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealAt);
  // The check after the open reads this field, so it must not hold leftover bytes if the open
  // fails without setting it.
  h->real->pMethods = nullptr;
  // Null for a temporary file, which therefore gets no hold.
  h->name = name;
  h->holding = h->holding_shm = false;
  // The name goes on as the very pointer SQLite gave, not a copy, because URI parameters are
  // looked up in the memory around it.
  const int rc = unix_vfs->xOpen(unix_vfs, name, h->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (h->real->pMethods == nullptr) return rc;
  h->base.pMethods = &kFileMethods;
  if (rc == SQLITE_OK && name != nullptr) {
    // Asked after the open, since the open may be what creates the file. Without a status
    // `holding` stays false and the close releases nothing.
    if (auto status = fd::status(name)) {
      h->file = *status;
      h->holding = true;
      held_files::hold(h->file);
    }
  }
  return rc;
}

// This and the forwarders below pass `unix_vfs` in place of the VFS they were called on: the
// wrapped methods may read fields such as `pAppData` from that argument, and `held_vfs` leaves it
// null.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_folder) { return unix_vfs->xDelete(unix_vfs, name, sync_folder); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return unix_vfs->xAccess(unix_vfs, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return unix_vfs->xFullPathname(unix_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return unix_vfs->xDlOpen(unix_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { unix_vfs->xDlError(unix_vfs, size, out); }
// Returns a pointer to a function; the trailing `(void)` is that function's parameter list, not
// this one's.
void (*vfs_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return unix_vfs->xDlSym(unix_vfs, library, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* library) { unix_vfs->xDlClose(unix_vfs, library); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return unix_vfs->xRandomness(unix_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return unix_vfs->xSleep(unix_vfs, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return unix_vfs->xCurrentTime(unix_vfs, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return unix_vfs->xGetLastError(unix_vfs, size, out); }
// This method exists from version 2 of the interface and the three system-call ones from version
// 3, which is why `install` insists on 3.
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return unix_vfs->xCurrentTimeInt64(unix_vfs, out); }
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return unix_vfs->xSetSystemCall(unix_vfs, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return unix_vfs->xGetSystemCall(unix_vfs, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) { return unix_vfs->xNextSystemCall(unix_vfs, name); }

}  // namespace

void install() {
  static std::once_flag once;
  // Callers that arrive while the first is still registering wait here until it has finished.
  std::call_once(once, [] {
    // A null name asks for the current default. It must be fetched before the registration below,
    // after which the default is `held_vfs` itself.
    sqlite3_vfs* wrapped = sqlite3_vfs_find(nullptr);
    // Returning here still uses up `once`, so a later call does not try again.
    if (wrapped == nullptr || wrapped->iVersion < 3) return;
    unix_vfs = wrapped;
    held_vfs = sqlite3_vfs{};
    held_vfs.iVersion = 3;
    // SQLite allocates this many bytes per file, so it must cover both parts: with `kRealAt` at
    // 304 and a wrapped size of 120, 424 bytes.
    held_vfs.szOsFile = static_cast<int>(kRealAt) + wrapped->szOsFile;
    // `vfs_full_pathname` lets the wrapped VFS fill the caller's buffer, so both must agree on the
    // longest path.
    held_vfs.mxPathname = wrapped->mxPathname;
    held_vfs.zName = "fernhive-held";
    held_vfs.xOpen = vfs_open;
    held_vfs.xDelete = vfs_delete;
    held_vfs.xAccess = vfs_access;
    held_vfs.xFullPathname = vfs_full_pathname;
    held_vfs.xDlOpen = vfs_dl_open;
    held_vfs.xDlError = vfs_dl_error;
    held_vfs.xDlSym = vfs_dl_sym;
    held_vfs.xDlClose = vfs_dl_close;
    held_vfs.xRandomness = vfs_randomness;
    held_vfs.xSleep = vfs_sleep;
    held_vfs.xCurrentTime = vfs_current_time;
    held_vfs.xGetLastError = vfs_last_error;
    held_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    held_vfs.xSetSystemCall = vfs_set_system_call;
    held_vfs.xGetSystemCall = vfs_get_system_call;
    held_vfs.xNextSystemCall = vfs_next_system_call;
    // Comes last, because another thread may open a file through the table as soon as it is
    // registered. The 1 makes it the default.
    sqlite3_vfs_register(&held_vfs, 1);
  });
}

}  // namespace noxel_core::sqlite_vfs
