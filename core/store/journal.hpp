// The per-project event journal: one SQLite table of append-only events, replayed in id order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace noxel_core::journal {

struct Event {
  std::int64_t id = 0;
  std::string kind;
  json::Value payload;
  std::int64_t at = 0;
};

class Journal {
 public:
  // Opens (creating when missing) the database, sets WAL, full synchronous writes and a
  // 5,000 ms busy wait, and makes the events table. Errors are SQLite's own messages.
  static Result<Journal> open(const std::filesystem::path& path);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Appends one event (payload stored as compact JSON, keys sorted); gives its id.
  Result<std::int64_t> append(std::string_view kind, const json::Value& payload, std::int64_t at);

  // Every event with an id greater than `after`, in id order.
  Result<std::vector<Event>> events_since(std::int64_t after) const;

 private:
  explicit Journal(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace noxel_core::journal
