// The SQLite VFS of this process: the system's own unix VFS, which also tells util/held_files
// which files its connections hold.
//
// Every file a connection opens by name (the database, its write-ahead log, a rollback journal)
// is held from the moment SQLite has opened it until SQLite has closed it, and the shared-memory
// file of a write-ahead log from its first mapping until it is unmapped; several connections to
// one file hold it as many times. While a file is held, no door of util opens it for real, so no
// descriptor outside SQLite's own can be closed on it and take the connections' record locks
// away (see util/held_files). Everything else is the unix VFS's, unchanged.
#pragma once

namespace noxel_core::sqlite_vfs {

// Registers the VFS as SQLite's default, once per process (later calls do nothing), so that every
// connection opened after it, the journal's and any other, goes through it. Where SQLite's default
// VFS is older than the third version of its interface, nothing is registered.
void install();

}  // namespace noxel_core::sqlite_vfs
