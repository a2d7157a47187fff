// Fixtures shared by the facade benchmarks: a scratch folder removed at exit, a two-step plan and
// the rows of a long-running project's journal.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "store/plan.hpp"
#include "util/json.hpp"

namespace bench_fixtures {

class Scratch {
 public:
  explicit Scratch(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path projects() const { return path_ / "projects"; }

 private:
  std::filesystem::path path_;
};

// A writer's draft and a reviewer's check of it.
inline noxel_core::plan::Plan two_step_plan() {
  noxel_core::plan::Plan p;
  p.brief = "Write the quarterly update for the board.";
  p.stages = {{"draft", "Draft", "writer", "", {}, std::nullopt},
              {"check", "Check", "reviewer", "", {"draft"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "medium"}};
  return p;
}

// Appends rows straight into a project's journal until it holds `events` events, as a
// long-running project of six steps holds them: per task its two action-policy checks, the
// dispatch, the timing, the usage and the finish; every fiftieth task fails.
inline void fill_journal(const std::filesystem::path& db_path, int events) {
  namespace json = noxel_core::json;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &count, nullptr);
  sqlite3_step(count);
  const int first = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (kind, payload, at) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  const std::string scope(64, 'a');
  for (int i = first; i < events; ++i) {
    const int n = i / 6 + 1;
    const std::string task = fmt::format("t{}", n);
    const std::string stage = fmt::format("step-{}", n % 6 + 1);
    std::string kind;
    json::Value payload;
    switch (i % 6) {
      case 0:
      case 1:
        kind = "policy.action";
        payload = {{"action", {{"payload_hash", scope}, {"stage", stage}, {"target", "artifact.md"},
                               {"tool", i % 6 ? "artifact" : "read"}}},
                   {"id", std::string(64, static_cast<char>('0' + i % 10))},
                   {"outcome", "allowed"},
                   {"role", "writer"},
                   {"scope", scope},
                   {"tier", "reversible"}};
        break;
      case 2:
        kind = "worker.dispatched";
        payload = {{"task", task}, {"stage", stage}, {"kind", "stage"}, {"plan_hash", scope}, {"checkpoint", 1}};
        break;
      case 3:
        kind = "worker.timing";
        payload = {{"task", task}, {"secs", 12.5}, {"route", "R3"}, {"model", "claude-sonnet-5-5"}};
        break;
      case 4:
        kind = "usage";
        payload = {{"detail", "anthropic"}, {"meter", "tokens"}, {"status", "reported"}, {"step", task},
                   {"value", 1234.0}};
        break;
      default:
        if (n % 50 == 0) {
          kind = "worker.failed";
          payload = {{"task", task}, {"reason", "the provider refused"}};
        } else {
          kind = "worker.finished";
          payload = {{"task", task}, {"artifact", stage + "-0a1b2c3d.md"}};
        }
        break;
    }
    const std::string text = json::compact(payload);
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1'700'000'000 + i);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace bench_fixtures
