// The per-project event journal: one SQLite table of append-only events, replayed in id order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace noxel_core::journal {

struct Event {
  std::int64_t id = 0;
  std::string kind;
  json::Value payload;
  std::int64_t at = 0;
};

// One event as stored, for readers that take only what they need from it: the payload is its
// compact JSON text. The texts are valid only while the visit that received them runs.
struct StoredEvent {
  std::int64_t id = 0;
  std::string_view kind;
  std::string_view payload;
  std::int64_t at = 0;
};

class Journal {
 public:
  // Opens (creating when missing) the database, sets WAL, full synchronous writes and a
  // 5,000 ms busy wait, and makes the events table. Errors are SQLite's own messages. Its files
  // are opened through store/sqlite_vfs: while the connection is open, nothing of this process
  // opens them apart from it, so its locks hold.
  static Result<Journal> open(const std::filesystem::path& path);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Appends one event (payload stored as compact JSON, keys sorted); gives its id. Opening and
  // appending are refused, as every write is, once the data folder is gone (util/data_root).
  Result<std::int64_t> append(std::string_view kind, const json::Value& payload, std::int64_t at);

  // Every event with an id greater than `after`, in id order.
  Result<std::vector<Event>> events_since(std::int64_t after) const;
  // The same, only the events whose kind `wanted` takes: the others' payloads are not read.
  Result<std::vector<Event>> events_since(std::int64_t after, const std::function<bool(std::string_view kind)>& wanted) const;

  // Hands every event with an id greater than `after` to `visit`, in id order, in one read and
  // without parsing its payload. The first failure of `visit` ends the read and is returned.
  Result<void> visit_since(std::int64_t after, const std::function<Result<void>(const StoredEvent&)>& visit) const;

  // The time of the journal's last event; none while it holds no event. One indexed look-up.
  Result<std::optional<std::int64_t>> last_at() const;

  // SQLite's data_version of this connection: it changes when another connection has committed
  // to the database since it was last asked, and only then.
  Result<std::int64_t> data_version() const;

  // The reads of events made by every journal of this process (each `events_since` or
  // `visit_since` is one) and the events they returned: what a piece of work costs shows as the
  // difference before and after it.
  static std::uint64_t reads_made();
  static std::uint64_t events_read();

 private:
  explicit Journal(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  mutable sqlite3_stmt* select_ = nullptr;  // kept prepared between reads; null while one runs
};

}  // namespace noxel_core::journal
