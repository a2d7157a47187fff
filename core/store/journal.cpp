#include "store/journal.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "store/sqlite_vfs.hpp"
#include "util/data_root.hpp"
#include "util/fd.hpp"

namespace noxel_core::journal {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    kind TEXT NOT NULL CHECK (length(kind) > 0),\n"
    "    payload TEXT NOT NULL,\n"
    "    at INTEGER NOT NULL\n"
    ");";

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL",     "PRAGMA synchronous = FULL",  "PRAGMA fullfsync = ON",
    "PRAGMA checkpoint_fullfsync = ON", "PRAGMA foreign_keys = ON",
};

constexpr const char* kInsert = "INSERT INTO events (kind, payload, at) VALUES (?1, ?2, ?3)";
constexpr const char* kSelect = "SELECT id, kind, payload, at FROM events WHERE id > ?1 ORDER BY id";

// Reads made by every journal of the process, and the events they returned.
std::atomic<std::uint64_t> reads{0};
std::atomic<std::uint64_t> rows{0};

// A failure of the connection as its sentence: SQLite's own message, unchanged.
std::string err(sqlite3* db) { return sqlite3_errmsg(db); }

struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = err(db);
    sqlite3_finalize(stmt);
    return fail(std::move(message));
  }
  return Statement(stmt);
}

// The column's text, valid until the statement steps again.
std::string_view column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

}  // namespace

Result<Journal> Journal::open(const std::filesystem::path& path) {
  // SQLite makes files by itself: a journal is neither made nor opened for writing once the data
  // folder is gone.
  TRY_VOID(data_root::writable());
  // Every file the connection holds is known to the doors of util, which then never close a
  // descriptor of theirs on it (store/sqlite_vfs).
  sqlite_vfs::install();
  // SQLite makes a new database file as the umask allows, and its WAL and shared-memory files
  // with the database file's mode: a journal that is missing is first made empty with the mode of
  // every file in the app data folder (an empty file is a new database to SQLite). A failure here
  // is left for SQLite's own open to report.
  //
  // Only a file this call itself makes is opened outside SQLite, and only before any connection can
  // hold it: closing any descriptor of a file drops every POSIX lock the process holds on it, so a
  // descriptor of a journal that a connection already holds would take away that connection's
  // locks, and another program's connection would then checkpoint and delete the write-ahead log
  // under it. The lock keeps a second open of the same missing file from reaching SQLite between
  // the making and the closing.
  const std::string& name = path.native();
  if (!name.empty() && name != ":memory:" && !name.starts_with("file:")) {
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    auto made = fd::open_nofollow(path, O_RDWR | O_CREAT | O_EXCL, fd::kDataFile);
    if (made) (void)made->close();
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? err(db) : sqlite3_errstr(SQLITE_NOMEM);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  Journal journal(db);  // closes the connection on every early return below
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail(err(db));
  for (const char* pragma : kPragmas)
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(err(db));
  if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(err(db));
  return journal;
}

Journal::Journal(Journal&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), select_(std::exchange(other.select_, nullptr)) {}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(select_);
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    select_ = std::exchange(other.select_, nullptr);
  }
  return *this;
}

Journal::~Journal() {
  sqlite3_finalize(select_);
  if (db_) sqlite3_close_v2(db_);
}

Result<std::int64_t> Journal::append(std::string_view kind, const json::Value& payload, std::int64_t at) {
  TRY_VOID(data_root::writable());
  Statement stmt = TRY(prepare(db_, kInsert));
  std::string text = json::compact(payload);
  // A null pointer would bind SQL NULL; an empty kind must meet the table's own length check.
  sqlite3_bind_text(stmt.get(), 1, kind.data() ? kind.data() : "", static_cast<int>(kind.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 3, at);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail(err(db_));
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

Result<void> Journal::visit_since(std::int64_t after,
                                  const std::function<Result<void>(const StoredEvent&)>& visit) const {
  // The statement is kept between reads; a visit that reads again meanwhile prepares its own.
  Statement stmt(std::exchange(select_, nullptr));
  if (!stmt) stmt = TRY(prepare(db_, kSelect));
  struct GiveBack {
    Statement& stmt;
    sqlite3_stmt*& slot;
    ~GiveBack() {
      sqlite3_reset(stmt.get());
      sqlite3_clear_bindings(stmt.get());
      if (!slot) slot = stmt.release();
    }
  } give_back{stmt, select_};
  reads.fetch_add(1, std::memory_order_relaxed);
  sqlite3_bind_int64(stmt.get(), 1, after);
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(err(db_));
    rows.fetch_add(1, std::memory_order_relaxed);
    StoredEvent e;
    e.id = sqlite3_column_int64(stmt.get(), 0);
    e.kind = column_text(stmt.get(), 1);
    e.payload = column_text(stmt.get(), 2);
    e.at = sqlite3_column_int64(stmt.get(), 3);
    TRY_VOID(visit(e));
  }
  return {};
}

std::uint64_t Journal::reads_made() { return reads.load(std::memory_order_relaxed); }
std::uint64_t Journal::events_read() { return rows.load(std::memory_order_relaxed); }

Result<std::vector<Event>> Journal::events_since(std::int64_t after) const {
  return events_since(after, [](std::string_view) { return true; });
}

Result<std::vector<Event>> Journal::events_since(std::int64_t after,
                                                 const std::function<bool(std::string_view kind)>& wanted) const {
  std::vector<Event> events;
  TRY_VOID(visit_since(after, [&](const StoredEvent& stored) -> Result<void> {
    if (!wanted(stored.kind)) return {};
    Event e;
    e.id = stored.id;
    e.kind = stored.kind;
    auto payload = json::parse(stored.payload);
    if (!payload) return fail(std::move(payload).error());
    e.payload = std::move(*payload);
    e.at = stored.at;
    events.push_back(std::move(e));
    return {};
  }));
  return events;
}

Result<std::optional<std::int64_t>> Journal::last_at() const {
  Statement stmt = TRY(prepare(db_, "SELECT at FROM events ORDER BY id DESC LIMIT 1"));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  if (rc != SQLITE_ROW) return fail(err(db_));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Result<std::int64_t> Journal::data_version() const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &st, nullptr) != SQLITE_OK) return fail(err(db_));
  const int rc = sqlite3_step(st);
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return fail(err(db_));
  return version;
}

}  // namespace noxel_core::journal
