// The journal of a long-running project, written straight into a journal's table: the one way
// every benchmark fills a journal, so their figures are over the same kinds of rows.
//
// Each task, in order: the two action-policy checks of its result, its dispatch, its timing, its
// usage in tokens and in dollars, and its finish (or its failure). Task n works on step
// steps[n % steps.size()]; tasks are numbered on from the dispatches the journal holds already,
// and row i of the journal (counting every row, those already there too) is stamped first_at + i.
//
// Each benchmark wrote its own rows before this filler was shared: where those differed (kinds,
// failures, the dollar usage row), the benchmark's earlier figures differ too. docs/BENCHMARKS.md
// lists which and why.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/json.hpp"

namespace bench_fixtures {

struct JournalStep {
  std::string id;
  std::string owner;
};

struct JournalShape {
  // The plan's steps the tasks cycle through, and the role that owns each.
  std::vector<JournalStep> steps = {{"step-1", "writer"}, {"step-2", "writer"}, {"step-3", "writer"},
                                    {"step-4", "writer"}, {"step-5", "writer"}, {"step-6", "writer"}};
  // Every fail_every-th task fails (1: every task; 0: none).
  int fail_every = 50;
  // Every version_every-th task that finishes records a new version of its step's result, the
  // first one registering it (0: none). Only for a journal with no results registered yet.
  int version_every = 0;
  std::int64_t first_at = 1'700'000'000;
};

// Appends rows to the journal at `db_path` until it holds `events` rows in all.
inline void fill_journal(const std::filesystem::path& db_path, int events, const JournalShape& shape = {}) {
  namespace json = noxel_core::json;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::abort();
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW) std::abort();
    const int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  int written = count("SELECT count(*) FROM events");
  const int tasks_before = count("SELECT count(*) FROM events WHERE kind = 'worker.dispatched'");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (kind, payload, at) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  auto put = [&](const char* kind, const json::Value& payload) {
    if (written >= events) return;
    const std::string text = json::compact(payload);
    sqlite3_bind_text(st, 1, kind, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, shape.first_at + written);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    ++written;
  };
  const std::string hash(64, 'a');
  std::map<std::string, std::string> heads;
  for (int n = tasks_before + 1; written < events; ++n) {
    const std::string task = fmt::format("t{}", n);
    const JournalStep& step = shape.steps[static_cast<std::size_t>(n) % shape.steps.size()];
    for (const char* tool : {"read", "artifact"})
      put("policy.action", {{"action", {{"payload_hash", hash}, {"stage", step.id}, {"target", "artifact.md"},
                                        {"tool", tool}}},
                            {"id", std::string(64, static_cast<char>('0' + written % 10))},
                            {"outcome", "allowed"},
                            {"role", step.owner},
                            {"scope", hash},
                            {"tier", "reversible"}});
    put("worker.dispatched", {{"task", task}, {"stage", step.id}, {"kind", "stage"}, {"plan_hash", hash},
                              {"checkpoint", 1}});
    put("worker.timing", {{"task", task}, {"secs", 12.5}, {"route", "R3"}, {"model", "claude-sonnet-5-5"}});
    put("usage", {{"detail", "anthropic"}, {"meter", "tokens"}, {"status", "reported"}, {"step", task},
                  {"value", 1234.0}});
    put("usage", {{"detail", "anthropic"}, {"meter", "api_dollars"}, {"status", "reported"}, {"step", task},
                  {"value", 0.01}});
    if (shape.fail_every > 0 && n % shape.fail_every == 0) {
      put("worker.failed", {{"task", task}, {"reason", "The model timed out."}});
      continue;
    }
    put("worker.finished", {{"task", task}, {"artifact", step.id + "-0a1b2c3d.md"}});
    if (shape.version_every <= 0 || n % shape.version_every != 0) continue;
    const std::string sha = noxel_core::hash::sha256_hex(task);
    std::string& head = heads[step.id];
    if (head.empty())
      put("artifact.registered", {{"name", step.id}, {"owner", step.owner}, {"sha256", sha}});
    else
      put("artifact.changed", {{"name", step.id}, {"by", step.owner}, {"base", head}, {"sha256", sha},
                               {"material", true}, {"rerun", true}});
    head = sha;
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace bench_fixtures
