#include "store/journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testkit/record_locks.hpp"
#include "testkit/tempdir.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/held_files.hpp"

namespace noxel_core::journal {
namespace {

namespace fs = std::filesystem;

Journal open_or_die(const fs::path& p) {
  auto j = Journal::open(p);
  EXPECT_TRUE(j) << j.error();
  return std::move(j).value();
}

// The raw rows, read past the journal.
std::vector<std::string> raw_payloads(const fs::path& p) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT payload FROM events ORDER BY id", -1, &st, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void exec(const fs::path& p, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Journal, CreatesTheTableAndSetsTheConnection) {
  testkit::TempDir tmp;
  fs::path p = tmp / "journal.db";
  Journal j = open_or_die(p);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(j.events_since(0).value().empty());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'", -1, &st, nullptr);
  std::vector<std::string> schema;
  while (sqlite3_step(st) == SQLITE_ROW)
    schema.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(schema, std::vector<std::string>{"table events"});
}

TEST(Journal, AppendsAndReadsBackInIdOrder) {
  testkit::TempDir tmp;
  fs::path p = tmp / "journal.db";
  std::int64_t first = 0;
  {
    Journal j = open_or_die(p);
    json::Value payload = json::Value::object();
    payload["b"] = 2;
    payload["a"] = {{"z", nullptr}, {"y", 1.5}};
    first = j.append("plan.set", payload, 1700000000).value();
    EXPECT_EQ(j.append("budget.set", {{"limit", 10}}, 1700000001).value(), first + 1);

    auto after = j.events_since(first).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].kind, "budget.set");
  }
  // Keys sorted, no spaces.
  EXPECT_EQ(raw_payloads(p), (std::vector<std::string>{R"({"a":{"y":1.5,"z":null},"b":2})", R"({"limit":10})"}));

  // Re-opening keeps the rows.
  Journal j = open_or_die(p);
  auto all = j.events_since(0).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, first);
  EXPECT_EQ(all[0].kind, "plan.set");
  EXPECT_EQ(all[0].payload, json::parse(R"({"a":{"y":1.5,"z":null},"b":2})").value());
  EXPECT_EQ(all[0].at, 1700000000);
  EXPECT_EQ(all[1].id, first + 1);
  EXPECT_EQ(all[1].at, 1700000001);
  EXPECT_TRUE(j.events_since(first + 1).value().empty());
}

TEST(Journal, VisitsStoredEventsInOneReadAndCountsWhatItRead) {
  testkit::TempDir tmp;
  Journal j = open_or_die(tmp / "journal.db");
  ASSERT_TRUE(j.append("a", {{"n", 1}}, 1).has_value());
  ASSERT_TRUE(j.append("b", {{"x", "y"}, {"a", nullptr}}, 2).has_value());
  ASSERT_TRUE(j.append("c", json::Value::object(), 3).has_value());

  const std::uint64_t reads = Journal::reads_made();
  const std::uint64_t read = Journal::events_read();
  std::vector<std::string> seen;
  auto visited = j.visit_since(1, [&](const StoredEvent& e) -> Result<void> {
    seen.push_back(std::to_string(e.id) + " " + std::string(e.kind) + " " + std::string(e.payload) + " " +
                   std::to_string(e.at));
    return {};
  });
  ASSERT_TRUE(visited.has_value()) << visited.error();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(2 b {"a":null,"x":"y"} 2)", "3 c {} 3"}));
  EXPECT_EQ(Journal::reads_made(), reads + 1);
  EXPECT_EQ(Journal::events_read(), read + 2);

  // A failed visit ends the read with its failure; the next read starts afresh.
  auto stopped = j.visit_since(0, [](const StoredEvent& e) -> Result<void> {
    if (e.id == 2) return fail("stop at 2");
    return {};
  });
  EXPECT_EQ(stopped.error(), "stop at 2");
  EXPECT_EQ(Journal::events_read(), read + 4);
  // A read made inside a visit.
  std::size_t inner = 0;
  ASSERT_TRUE(j.visit_since(0, [&](const StoredEvent& e) -> Result<void> {
    inner += j.events_since(e.id).value().size();
    return {};
  }));
  EXPECT_EQ(inner, 3u);
  EXPECT_EQ(j.events_since(0).value().size(), 3u);
  EXPECT_EQ(Journal::reads_made(), reads + 7);
}

TEST(Journal, EmptyKindFailsWithTheCheckMessage) {
  testkit::TempDir tmp;
  Journal j = open_or_die(tmp / "journal.db");
  auto r = j.append("", json::Value::object(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CHECK constraint failed: length(kind) > 0");
  // An empty view without storage is still an empty text, not a missing one.
  auto unset = j.append(std::string_view(), json::Value::object(), 1);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "CHECK constraint failed: length(kind) > 0");
  EXPECT_TRUE(j.events_since(0).value().empty());
}

TEST(Journal, ABrokenPayloadFailsTheWholeRead) {
  testkit::TempDir tmp;
  fs::path p = tmp / "journal.db";
  Journal j = open_or_die(p);
  ASSERT_TRUE(j.append("a.b", json::Value::object(), 1));
  exec(p, "INSERT INTO events (kind, payload, at) VALUES ('x.y', '{\"a\":', 2)");
  auto r = j.events_since(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "EOF while parsing a value at line 1 column 5");
}

TEST(Journal, OpenFailuresAreSqliteMessages) {
  testkit::TempDir tmp;
  auto missing = Journal::open(tmp / "no" / "journal.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");

  testkit::write_file(tmp / "junk.db", std::string(4096, 'x'));
  auto junk = Journal::open(tmp / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "file is not a database");
}

TEST(Journal, SeveralConnectionsShareOneFile) {
  testkit::TempDir tmp;
  fs::path p = tmp / "journal.db";
  Journal a = open_or_die(p);
  Journal b = open_or_die(p);
  auto id = a.append("plan.set", {{"hash", "h"}}, 5).value();
  auto seen = b.events_since(0).value();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, id);

  // Writers on two threads, each with its own connection, wait for each other's locks.
  constexpr int kEach = 40;
  std::vector<std::int64_t> ids[2];
  std::string errors[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      auto j = Journal::open(p);
      if (!j) {
        errors[t] = j.error();
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        auto r = j->append("worker.timing", {{"thread", t}, {"i", i}}, i);
        if (!r) {
          errors[t] = r.error();
          return;
        }
        ids[t].push_back(*r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  auto all = a.events_since(id).value();
  ASSERT_EQ(all.size(), 2u * kEach);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].id, all[i].id);
}

TEST(Journal, DataVersionMovesOnlyForOtherConnectionsCommits) {
  testkit::TempDir tmp;
  fs::path p = tmp / "journal.db";
  Journal a = open_or_die(p);
  Journal b = open_or_die(p);
  const std::int64_t first = a.data_version().value();
  ASSERT_TRUE(a.append("plan.set", {{"hash", "h"}}, 5).has_value());
  EXPECT_EQ(a.data_version().value(), first);
  ASSERT_TRUE(b.append("plan.set", {{"hash", "i"}}, 6).has_value());
  const std::int64_t moved = a.data_version().value();
  EXPECT_NE(moved, first);
  EXPECT_EQ(a.data_version().value(), moved);
}

// ---- This program's own files on the journal ----

// While a journal is open, nothing else of this process opens its files: every file door of util
// refuses the database, its write-ahead log and its shared memory, by name or through a hard link,
// and the connection keeps the locks that tell another program it is there. Once the last
// connection to the file closes, the files open as any other.
TEST(Journal, NoOtherOpenOfThisProcessTakesTheJournalsLocks) {
  testkit::TempDir tmp;
  const fs::path p = tmp / "journal.db";
  const std::string files[] = {"journal.db", "journal.db-wal", "journal.db-shm"};
  {
    Journal j = open_or_die(p);
    Result<Journal> second = Journal::open(p);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(j.append("plan.set", {{"hash", "h"}}, 1));
    second = fail("closed");  // one connection less: the files stay held by the other
    for (const std::string& name : files) {
      ASSERT_TRUE(fs::exists(tmp / name)) << name;
      fs::create_hard_link(tmp / name, tmp / ("linked-" + name));
    }
    auto folder = folder::Folder::open(tmp.path());
    ASSERT_TRUE(folder);
    for (const std::string& name : files) {
      SCOPED_TRACE(name);
      for (const std::string& reached : {name, "linked-" + name}) {
        auto read = fd::read_regular(tmp / reached);
        ASSERT_FALSE(read) << reached;
        EXPECT_EQ(read.error().kind, fd::ReadError::Held) << reached;
        EXPECT_EQ(folder->read(reached).error().kind, fd::ReadError::Held) << reached;
        EXPECT_EQ(fileio::read_file(tmp / reached).error(), held_files::refusal()) << reached;
        EXPECT_EQ(folder->open_file(reached, O_RDONLY).error(), held_files::refusal()) << reached;
      }
      EXPECT_EQ(testkit::locked_to_others(p, testkit::kSqliteSharedFirst, testkit::kSqliteSharedSize), true);
      EXPECT_EQ(testkit::locked_to_others(tmp / "journal.db-shm", testkit::kSqliteShmAlive, 1), true);
    }
    ASSERT_TRUE(j.append("plan.set", {{"hash", "i"}}, 2));
    EXPECT_EQ(j.events_since(0).value().size(), 2u);
  }
  EXPECT_EQ(testkit::locked_to_others(p, testkit::kSqliteSharedFirst, testkit::kSqliteSharedSize), false);
  EXPECT_TRUE(fd::read_regular(p));
  EXPECT_TRUE(fd::read_regular(tmp / "linked-journal.db"));
}

// ---- Another program on the journal while the program writes ----

// Where a second program opens the journal, relative to the twenty events written.
enum class Moment { BeforeWrites, BetweenWrites, Checkpointing };
// How the second program opens it.
enum class Outside { ReadWrite, ReadOnly };
// How the writing program ends.
enum class End { Killed, Stopped };

struct OutsideCase {
  Outside outside;
  Moment moment;
  End end;
};

std::string case_name(const OutsideCase& c) {
  std::string name = c.outside == Outside::ReadWrite ? "read-write" : "read-only";
  name += c.moment == Moment::BeforeWrites ? ", before the writes" : c.moment == Moment::BetweenWrites ? ", between them" : ", checkpointing";
  name += c.end == End::Killed ? ", then kill -9" : ", then a clean stop";
  return name;
}

// Another program's visit to the journal: it opens the database as a person's `sqlite3` would,
// reads the events (and, `checkpointing`, runs a checkpoint while the program still holds the
// journal), and closes it. Run by the test's own process, which holds no connection to the file.
void outside_visit(const fs::path& p, Outside outside, bool checkpointing) {
  sqlite3* db = nullptr;
  const int flags = outside == Outside::ReadWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  ASSERT_EQ(sqlite3_open_v2(p.c_str(), &db, flags, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM events", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (checkpointing && outside == Outside::ReadWrite) {
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// The program's side, in a process of its own: the journal open twice (the open project's ledger
// and a second view of it), twenty events written, with a stop at `moment` during which it writes
// one byte to `stopped` and waits for one on `resume`; then the end. Exits 0 when every write was
// answered as done.
[[noreturn]] void program(const fs::path& p, const OutsideCase& c, int stopped, int resume) {
  auto ledger = Journal::open(p);
  if (!ledger) ::_exit(10);
  if (!ledger->append("project.created", {{"n", 0}}, 1)) ::_exit(11);
  auto view = Journal::open(p);
  if (!view || !view->events_since(0)) ::_exit(12);
  const auto write = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (!ledger->append("budget.set", {{"n", i}}, 2 + i)) ::_exit(13);
  };
  const auto pause = [&] {
    char byte = 0;
    if (::write(stopped, "s", 1) != 1 || ::read(resume, &byte, 1) != 1) ::_exit(14);
  };
  if (c.moment == Moment::BeforeWrites) pause();
  write(0, 10);
  if (c.moment != Moment::BeforeWrites) pause();
  write(10, 20);
  if (c.end == End::Killed) ::raise(SIGKILL);
  view = fail("closed");
  ledger = fail("closed");
  ::_exit(0);
}

TEST(Journal, NoEventIsLostWhenAnotherProgramOpensTheJournal) {
  std::vector<OutsideCase> cases;
  for (Outside outside : {Outside::ReadWrite, Outside::ReadOnly})
    for (Moment moment : {Moment::BeforeWrites, Moment::BetweenWrites, Moment::Checkpointing})
      for (End end : {End::Killed, End::Stopped}) cases.push_back({outside, moment, end});
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(case_name(c));
    testkit::TempDir tmp;
    const fs::path p = tmp / "journal.db";
    int stopped[2], resume[2];
    ASSERT_EQ(::pipe(stopped), 0);
    ASSERT_EQ(::pipe(resume), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) program(p, c, stopped[1], resume[0]);
    ::close(stopped[1]);
    ::close(resume[0]);
    char byte = 0;
    ASSERT_EQ(::read(stopped[0], &byte, 1), 1);
    outside_visit(p, c.outside, c.moment == Moment::Checkpointing);
    ASSERT_EQ(::write(resume[1], "r", 1), 1);
    ::close(stopped[0]);
    ::close(resume[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.end == End::Killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    Journal again = open_or_die(p);
    const auto events = again.events_since(0).value();
    ASSERT_EQ(events.size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i) + 1].payload.value("n", -1), i);
  }
}

}  // namespace
}  // namespace noxel_core::journal
