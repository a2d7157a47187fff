#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "stage/engine_test_support.hpp"
#include "sources/office.hpp"
#include "testkit/record_locks.hpp"
#include "testkit/refusal.hpp"
#include "testkit/zip_writer.hpp"
#include "util/data_root.hpp"
#include "util/hash.hpp"
#include "testkit/scripted_transport.hpp"
#include "util/text.hpp"

namespace {
// Runs between the walk of a folder intake and its reads, when a test sets it.
std::function<void()> intake_after_walk;
}  // namespace

extern "C" void noxel_intake_walked() {
  if (intake_after_walk) intake_after_walk();
}

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::write_text;

constexpr std::uint64_t kMiB = 1'048'576;

// A file of `size` bytes that takes no room on disk.
void sparse(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::vector<std::string> names(const ReadList& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(item.name);
  return out;
}

// Answers each request by the start of its address; anything else is a 404.
class RoutedTransport final : public connector::Transport {
 public:
  std::map<std::string, connector::Response> routes;
  mutable std::vector<connector::Request> requests;

  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) const override {
    requests.push_back(request);
    for (const auto& [prefix, response] : routes)
      if (request.url.starts_with(prefix)) return response;
    return connector::Response{404, ""};
  }
};

class TokenPost final : public google_docs::FormPost {
 public:
  Result<google_docs::FormAnswer> post_form(std::string_view, const std::vector<google_docs::FormField>&) const override {
    return google_docs::FormAnswer{200, R"({"access_token": "fresh"})"};
  }
};

class AppSources : public AppTest {
 protected:
  fs::path home() const { return outside() / "home"; }

  Result<json::Value> keep(const ReadList& list) {
    std::vector<IntakeItem> items;
    for (const auto& item : list.items) items.push_back(item);
    return app().keep_prepared(App::prepare_files(std::move(items)));
  }

  std::size_t stored() { return sources::SourceStore::open(projects() / *app().open).value().snapshots.size(); }
};

TEST_F(AppSources, TypedPathsAreCleanedAndRead) {
  write_text(home() / "my note.txt", "hello");
  const std::string file = (home() / "my note.txt").string();
  struct Case {
    std::string typed;
    std::string answer;  // the item's name, or the refusal
  };
  const std::vector<Case> cases = {
      {fmt::format("  \"'{}'\" \n", file), "my note.txt"},
      {fmt::format("file://{}", (home() / "my%20note.txt").string()), "my note.txt"},
      {"~/my note.txt", "my note.txt"},
      {"~", "nothing at ~. Check the path"},
      {" '\"\" ", "type or paste the path of a file or a folder"},
      {"", "type or paste the path of a file or a folder"},
      {(home() / "absent.txt").string(), fmt::format("nothing at {}. Check the path", (home() / "absent.txt").string())},
  };
  for (const auto& c : cases) {
    auto read = App::read_source_path(c.typed, home());
    if (!read) {
      EXPECT_EQ(read.error(), c.answer) << c.typed;
      continue;
    }
    ASSERT_EQ(read->items.size(), 1u) << c.typed;
    EXPECT_EQ(read->items[0].name, c.answer) << c.typed;
    EXPECT_EQ(read->items[0].bytes.value_or("?"), "hello") << c.typed;
    EXPECT_FALSE(read->folder);
  }
}

// An added file says how many characters its text holds (not bytes), so the page can tell when a
// step is never given all of it.
TEST_F(AppSources, AnAddedFileSaysHowManyCharactersItsTextHolds) {
  write_text(home() / "accents.txt", "caf\xc3\xa9 cr\xc3\xa8me");
  create("Deck");
  auto answer = keep(App::read_source_path((home() / "accents.txt").string(), home()).value());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["added"].size(), 1u);
  EXPECT_EQ((*answer)["added"][0]["chars"], 10);
  EXPECT_EQ((*answer)["added"][0]["bytes"], 12);
}

TEST_F(AppSources, OneFileIsReadUpToTheSizeLimit) {
  sparse(home() / "exact.txt", 25 * kMiB);
  sparse(home() / "over.txt", 25 * kMiB + 1);
  write_text(home() / "real.txt", "x");
  fs::create_symlink(home() / "real.txt", home() / "link.txt");

  auto exact = App::read_source_path((home() / "exact.txt").string(), home());
  ASSERT_TRUE(exact && exact->items[0].bytes);
  EXPECT_EQ(exact->items[0].bytes->size(), 25 * kMiB);
  auto over = App::read_source_path((home() / "over.txt").string(), home());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->items[0].bytes.error(), "over.txt is 25 MB and the limit is 25 MB");
  auto link = App::read_source_path((home() / "link.txt").string(), home());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->items[0].bytes.error(), "link.txt is not a regular file");
}

TEST_F(AppSources, AFolderWalkSkipsLinksDotsAndUnreadableTypesBelowTheTop) {
  const fs::path folder = home() / "box";
  write_text(folder / "a.md", "# A\n");
  write_text(folder / ".hidden.md", "no");
  write_text(folder / "pack.zip", "PK");
  write_text(folder / "sub" / "deep.md", "deep");
  write_text(folder / "sub" / "pack.zip", "PK");
  write_text(folder / ".dot" / "inner.md", "no");
  fs::create_symlink(folder / "a.md", folder / "b.md");
  fs::create_directory_symlink(folder / "sub", folder / "sublink");

  auto read = App::read_source_path(folder.string(), home());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(names(*read), (std::vector<std::string>{"a.md", "pack.zip", "sub - deep.md"}));
  EXPECT_EQ(read->folder, folder.string());

  create("Deck");
  auto answer = keep(*read);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["added"].size(), 2u);
  ASSERT_EQ((*answer)["skipped"].size(), 1u);
  EXPECT_EQ((*answer)["skipped"][0]["name"], "pack.zip");
  EXPECT_EQ((*answer)["added"][0]["title"], "A");
  EXPECT_TRUE(App::folder_result(*answer, read->folder));
}

// A folder that the walk listed and that is swapped for a link before its files are read is
// refused, whatever kind of file is read through it; what the link points at is never read.
TEST_F(AppSources, AFolderSwappedForALinkAfterTheWalkIsNotFollowed) {
  const fs::path folder = home() / "box";
  const fs::path outside_folder = home() / "private";
  write_text(folder / "a.md", "mine");
  write_text(folder / "sub" / "deep" / "config.json", "{}");
  write_text(folder / "sub" / "report.pdf", "%PDF-1.4 mine");
  write_text(outside_folder / "deep" / "config.json", "{\"secret\": 1}");
  write_text(outside_folder / "report.pdf", "%PDF-1.4 secret");

  struct Case {
    const char* swapped;  // below the box, replaced by a link after the walk
    const char* target;   // below the private folder
  } cases[] = {{"sub", ""}, {"sub/deep", "deep"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swapped);
    const fs::path swapped = folder / c.swapped;
    intake_after_walk = [&] {
      fs::rename(swapped, home() / "moved");
      fs::create_directory_symlink(outside_folder / c.target, swapped);
    };
    auto read = App::read_source_path(folder.string(), home());
    intake_after_walk = nullptr;
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(names(*read), (std::vector<std::string>{"a.md", "sub - deep - config.json", "sub - report.pdf"}));
    EXPECT_EQ(read->items[0].bytes.value_or("?"), "mine");
    EXPECT_EQ(read->items[1].bytes.error(), "sub - deep - config.json is not a regular file");
    if (std::string(c.swapped) == "sub") {
      EXPECT_FALSE(read->items[2].file);
      EXPECT_EQ(read->items[2].bytes.error(), "sub - report.pdf is not a regular file");
    } else {
      EXPECT_TRUE(read->items[2].file);  // not below the swapped folder
    }
    fs::remove(swapped);
    fs::rename(home() / "moved", swapped);
  }
}

TEST_F(AppSources, AFolderGivesAtMostTwoHundredFilesWithinTheBudget) {
  const fs::path many = home() / "many";
  for (int i = 0; i < 300; ++i) write_text(many / fmt::format("f{:03}.txt", i), "x");
  auto read = App::read_source_path(many.string(), home());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 200u);
  EXPECT_EQ(read->items.back().name, "f199.txt");

  const fs::path big = home() / "big";
  sparse(big / "a.txt", 150 * kMiB);
  sparse(big / "b.txt", 60 * kMiB);
  write_text(big / "c.txt", "small");
  read = App::read_source_path(big.string(), home());
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(read->items[0].bytes.error(), "a.txt is 150 MB and the limit is 25 MB");
}

TEST_F(AppSources, AFolderWithNoFileOfAKindNoxelReadsIsRefused) {
  const fs::path folder = home() / "zips";
  write_text(folder / "pack.zip", "PK");
  write_text(folder / "sub" / "more.zip", "PK");
  create("Deck");
  const std::string sentence =
      fmt::format("no files NOXEL can read in {}. It reads {}", folder.string(), sources::kReadableList);
  auto read = App::read_source_path(folder.string(), home());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), sentence);
  // An answer that neither kept nor refused anything says the same.
  auto nothing = app().keep_prepared({});
  ASSERT_TRUE(nothing);
  auto result = App::folder_result(*nothing, folder.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sentence);
  // Without a folder the answer passes as it is.
  EXPECT_TRUE(App::folder_result(*nothing, std::nullopt));
}

// The refusals a folder's answer gives, in order.
std::vector<std::string> reasons(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer["skipped"]) out.push_back(row["reason"].get<std::string>());
  return out;
}

// Holds the test's data folder as the program holds its own, until the end of the scope.
struct HeldDataFolder {
  explicit HeldDataFolder(const fs::path& data) { EXPECT_TRUE(data_root::hold(data)); }
  ~HeldDataFolder() { data_root::release(); }
};

// Whether the open project's journal still holds the locks that tell another program it is open:
// the shared lock on the database and the one on its shared memory.
void journal_locks_hold(const fs::path& project) {
  EXPECT_EQ(testkit::locked_to_others(project / "journal.db", testkit::kSqliteSharedFirst, testkit::kSqliteSharedSize),
            true);
  EXPECT_EQ(testkit::locked_to_others(project / "journal.db-shm", testkit::kSqliteShmAlive, 1), true);
}

// The sentences of a refused intake.
std::string data_folder(const std::string& name) {
  return name + " is Fernhive's own data folder, which holds its projects, so it is not read as a source. Add "
                "sources from elsewhere";
}
std::string in_data_folder(const std::string& name) {
  return name + " is inside Fernhive's own data folder, which holds its projects, so it is not read as a source. "
                "Add sources from elsewhere";
}
std::string held(const std::string& name) {
  return name + " is a file of a project's journal, which Fernhive keeps open, so it is not read as a source. Add "
                "sources from elsewhere";
}

// Each item's name and its refusal (empty when it was read).
using Items = std::vector<std::pair<std::string, std::string>>;
Items items_of(const ReadList& list) {
  Items out;
  for (const auto& item : list.items) out.emplace_back(item.name, item.bytes ? "" : item.bytes.error());
  return out;
}

// Intake never reads from the data folder, whichever way a path reaches it, and never opens a file
// of the open project's journal, so the journal keeps its locks (a descriptor of this process
// closed on the journal would drop them, and another program's connection could then take the
// write-ahead log away under it).
TEST_F(AppSources, IntakeNeverReadsTheDataFolderNorTakesTheJournalsLocks) {
  create("Deck");
  const fs::path deck = projects() / "Deck";
  ASSERT_TRUE(fs::exists(deck / "journal.db-wal"));
  write_text(home() / "notes.md", "# Notes\n");
  write_text(home() / "box" / "a.md", "# A\n");
  fs::create_symlink(deck / "journal.db", home() / "journal-link.db");
  fs::create_hard_link(deck / "journal.db", home() / "journal-copy.db");
  fs::create_hard_link(deck / "journal.db-wal", home() / "wal-copy.db");
  fs::create_hard_link(deck / "journal.db", home() / "box" / "copy.db");
  fs::create_directory_symlink(data(), home() / "data-link");
  const fs::path linked_deck = home() / "data-link" / "projects" / "Deck";

  struct Case {
    fs::path typed;
    std::string refused;  // the refusal of the whole path, or empty
    Items items;
  };
  const std::vector<Case> cases = {
      {deck / "journal.db", "", {{"journal.db", in_data_folder("journal.db")}}},
      {deck / "journal.db-wal", "", {{"journal.db-wal", in_data_folder("journal.db-wal")}}},
      {deck, in_data_folder(deck.string()), {}},
      {data(), data_folder(data().string()), {}},
      {linked_deck / "journal.db", "", {{"journal.db", in_data_folder("journal.db")}}},
      {linked_deck, in_data_folder(linked_deck.string()), {}},
      {home() / "journal-link.db", "", {{"journal-link.db", "journal-link.db is not a regular file"}}},
      {home() / "journal-copy.db", "", {{"journal-copy.db", held("journal-copy.db")}}},
      {home() / "wal-copy.db", "", {{"wal-copy.db", held("wal-copy.db")}}},
      {home() / "box", "", {{"a.md", ""}, {"copy.db", held("copy.db")}}},
      // A folder above the data folder: the data folder is named and never entered.
      {outside(), "", {{"data", data_folder("data")}, {"home - box - a.md", ""}, {"home - notes.md", ""}}},
  };
  {
    const HeldDataFolder holding(data());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.typed.string());
      auto read = App::read_source_path(c.typed.string(), home());
      if (c.refused.empty()) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(items_of(*read), c.items);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.refused);
      }
      journal_locks_hold(deck);
    }
  }
  // Where no data folder is held (a tool, a test), the journal's files are still never opened.
  for (const fs::path& typed : {deck / "journal.db", deck / "journal.db-shm", linked_deck / "journal.db",
                                home() / "journal-copy.db"}) {
    SCOPED_TRACE(typed.string());
    auto read = App::read_source_path(typed.string(), home());
    ASSERT_TRUE(read) << read.error();
    const std::string name = typed.filename().string();
    EXPECT_EQ(items_of(*read), (Items{{name, held(name)}}));
    journal_locks_hold(deck);
  }
  ASSERT_TRUE(app().studio->journal().append("note", {{"n", 1}}, 1));
  EXPECT_EQ(kinds().back(), "note");
  journal_locks_hold(deck);
}

// A folder whose every file is refused names each one with its own sentence, however its files
// were refused; a great many are named up to a number, and the rest counted.
TEST_F(AppSources, AFolderWhoseFilesAreAllRefusedNamesEachOne) {
  create("Deck");
  const fs::path journal = projects() / "Deck" / "journal.db";
  const fs::path folder = home() / "refused";
  sparse(folder / "big.txt", 25 * kMiB + 1);
  fs::create_hard_link(journal, folder / "copy.db");
  write_text(folder / "pack.zip", "PK");
  auto read = App::read_source_path(folder.string(), home());
  ASSERT_TRUE(read) << read.error();
  auto answer = keep(*read);
  ASSERT_TRUE(answer) << answer.error();
  auto result = App::folder_result(*answer, read->folder);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE((*result)["added"].empty());
  const auto said = reasons(*result);
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], "big.txt is 25 MB and the limit is 25 MB");
  EXPECT_EQ(said[1], held("copy.db"));
  EXPECT_NE(said[2].find("pack.zip"), std::string::npos) << said[2];

  const fs::path many = home() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 23; ++i) fs::create_hard_link(journal, many / fmt::format("copy-{:02}.txt", i));
  read = App::read_source_path(many.string(), home());
  ASSERT_TRUE(read) << read.error();
  answer = keep(*read);
  ASSERT_TRUE(answer) << answer.error();
  result = App::folder_result(*answer, read->folder);
  ASSERT_TRUE(result) << result.error();
  const auto named = reasons(*result);
  ASSERT_EQ(named.size(), 21u);
  EXPECT_EQ(named[0], held("copy-00.txt"));
  EXPECT_EQ(named[19], held("copy-19.txt"));
  EXPECT_EQ(named[20], fmt::format("3 more files in {} were not added", many.string()));
  EXPECT_EQ((*result)["skipped"][20]["name"], many.string());
}

TEST_F(AppSources, TheSameFileTwiceIsStoredOnce) {
  write_text(home() / "a.txt", "same");
  create("Deck");
  for (int i = 0; i < 2; ++i) {
    auto answer = keep(App::read_source_path((home() / "a.txt").string(), home()).value());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["added"][0]["id"], "src-1");
  }
  EXPECT_EQ(stored(), 1u);
}

// A file the reader reads that is too long to travel in its request is taken in where it lies: its
// bytes cross to the reader once, as the descriptor of the sealed copy that is stored (never read
// whole into this process and copied again for the reader); a small one travels in its request,
// read once. Both read as they do here and are stored byte for byte.
TEST_F(AppSources, EachFileTheReaderReadsCrossesOnce) {
  std::string body;
  for (int i = 0; body.size() < (200u << 10); ++i) body += fmt::format("<w:p><w:r><w:t>Paragraph {}</w:t></w:r></w:p>", i);
  const std::string large =
      testkit::ZipWriter().add("word/document.xml", body, testkit::ZipWriter::Method::Stored).finish();
  const std::string small = testkit::zip_of({{"word/document.xml", "<w:p><w:r><w:t>Small one</w:t></w:r></w:p>"}});
  ASSERT_GT(large.size(), reader::kMostInline);
  ASSERT_LE(small.size(), reader::kMostInline);
  const fs::path folder = home() / "both";
  fs::create_directories(folder);
  std::ofstream(folder / "large.docx", std::ios::binary) << large;
  std::ofstream(folder / "small.docx", std::ios::binary) << small;
  auto read = App::read_source_path(folder.string(), home());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(names(*read), (std::vector<std::string>{"large.docx", "small.docx"}));
  EXPECT_TRUE(read->items[0].file.has_value());
  EXPECT_FALSE(read->items[1].file.has_value());
  auto prepared = App::prepare_files(std::move(read->items));
  ASSERT_EQ(prepared.size(), 2u);
  for (std::size_t at = 0; at < 2; ++at) {
    const std::string& bytes = at == 0 ? large : small;
    ASSERT_TRUE(prepared[at].prepared) << prepared[at].prepared.error();
    const sources::Prepared& one = *prepared[at].prepared;
    EXPECT_EQ(one.pages, office::read("docx", bytes).value().pages);
    EXPECT_EQ(one.sha256, hash::sha256_hex(bytes));
    EXPECT_EQ(one.file ? one.file->bytes().value() : one.data, bytes);
  }
  // The large one is stored from its sealed copy, the small one from its bytes.
  EXPECT_TRUE(prepared[0].prepared->file.has_value());
  EXPECT_TRUE(prepared[0].prepared->data.empty());
  EXPECT_FALSE(prepared[1].prepared->file.has_value());
}

// An old Word file too long to travel in the reader's request is taken in where it lies as well: its
// bytes cross once, into the sealed copy that its converter is given and that is stored; it reads
// as it does from its bytes.
TEST_F(AppSources, AnOldWordFileCrossesOnce) {
  std::string rtf = "{\\rtf1\\ansi ";
  for (int i = 0; rtf.size() < (100u << 10); ++i) rtf += fmt::format("Paragraph {} of the old letter.\\par\n", i);
  rtf += "}";
  ASSERT_GT(rtf.size(), reader::kMostInline);
  const fs::path folder = home() / "old";
  fs::create_directories(folder);
  std::ofstream(folder / "letter.doc", std::ios::binary) << rtf;
  auto read = App::read_source_path(folder.string(), home());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(names(*read), (std::vector<std::string>{"letter.doc"}));
  EXPECT_TRUE(read->items[0].file.has_value());
  auto prepared = App::prepare_files(std::move(read->items));
  ASSERT_EQ(prepared.size(), 1u);
  ASSERT_TRUE(prepared[0].prepared) << prepared[0].prepared.error();
  const sources::Prepared& one = *prepared[0].prepared;
  const auto direct = office::read("doc", rtf);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_NE(one.pages.at(0).find("Paragraph 1000 of the old letter."), std::string::npos);
  EXPECT_EQ(one.pages, direct->pages);
  EXPECT_EQ(one.sha256, hash::sha256_hex(rtf));
  ASSERT_TRUE(one.file.has_value());
  EXPECT_TRUE(one.data.empty());
  EXPECT_EQ(one.file->bytes().value(), rtf);
}

TEST_F(AppSources, KeepingAPageReportsAFailedFetchUnderSkipped) {
  create("Deck");
  auto failed = app().keep_page("  https://example.org/x ", fail("the page did not answer"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->dump(), R"({"added":[],"skipped":[{"name":"https://example.org/x","reason":"the page did not answer"}]})");
  auto kept = app().keep_page("https://example.org/x",
                              webpage::Page{"x.md", "# Example\n", "https://example.org/x", {"a note"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["added"][0]["origin"], "https://example.org/x");
  EXPECT_EQ((*kept)["added"][0]["title"], "Example");
}

// An intake lists the project's sources once, for its first file, and keeps every later file in
// that list as it stands: keeping a file costs the same whatever the project already holds. A
// list that another keeper, or a hand, has left behind is listed again before it could lose a
// file or write over a source.
TEST_F(AppSources, AnIntakeListsTheSourcesOnceAndStaysTrueToTheDisk) {
  create("Deck");
  constexpr int kHeld = 40;
  for (int n = 0; n < kHeld; ++n)
    ASSERT_TRUE(app().keep_page("x", webpage::Page{fmt::format("held-{}.md", n), fmt::format("held {}", n), "", {}}));
  auto item = [](const std::string& name, const std::string& text) {
    std::vector<IntakeItem> items;
    items.emplace_back(name, text);
    return std::move(App::prepare_files(std::move(items)).at(0));
  };
  Keeping keeping;
  const std::uint64_t looked = sources::sources_looked_at();
  for (int n = 0; n < 10; ++n)
    ASSERT_TRUE(app().keep_prepared_into(item(fmt::format("new-{}.md", n), fmt::format("new {}", n)), keeping));
  EXPECT_EQ(sources::sources_looked_at() - looked, static_cast<std::uint64_t>(kHeld)) << "listed once for ten files";
  ASSERT_EQ(keeping.answer["added"].size(), 10u);
  EXPECT_EQ(keeping.answer["added"][9]["id"], fmt::format("src-{}", kHeld + 10));

  // Removed through the app, and removed by hand: the same bytes are kept again, not taken for
  // the source that is gone.
  const std::string removed = keeping.answer["added"][0]["id"];
  ASSERT_TRUE(app().remove_source(removed));
  ASSERT_TRUE(app().keep_prepared_into(item("again-0.md", "new 0"), keeping));
  const std::string by_hand = keeping.answer["added"][1]["id"];
  fs::remove_all(projects() / "Deck" / "sources" / by_hand);
  ASSERT_TRUE(app().keep_prepared_into(item("again-1.md", "new 1"), keeping));
  // Another keeper adds a source: the next number is not given twice.
  auto page = app().keep_page("x", webpage::Page{"page.md", "from the web", "", {}});
  ASSERT_TRUE(page);
  ASSERT_TRUE(app().keep_prepared_into(item("after.md", "after the page"), keeping));
  // By hand again: a source put where the intake's list would give the next number.
  const int next = kHeld + 15;
  const fs::path planted = projects() / "Deck" / "sources" / fmt::format("src-{}", next);
  fs::create_directories(planted);
  sources::Snapshot snapshot{fmt::format("src-{}", next), "planted.txt", "txt", std::string(64, 'c'), 1, {"p"}, {}, {}, ""};
  testing::write_text(planted / "snapshot.json", snapshot.to_json());
  ASSERT_TRUE(app().keep_prepared_into(item("last.md", "the last file"), keeping));

  const auto& added = keeping.answer["added"];
  ASSERT_EQ(added.size(), 14u);
  std::vector<std::string> ids;
  for (std::size_t i = 10; i < added.size(); ++i) ids.push_back(added[i]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{fmt::format("src-{}", kHeld + 11), fmt::format("src-{}", kHeld + 12),
                                           fmt::format("src-{}", kHeld + 14), fmt::format("src-{}", kHeld + 16)}));
  EXPECT_EQ((*page)["added"][0]["id"], fmt::format("src-{}", kHeld + 13));
  auto store = sources::SourceStore::open(projects() / "Deck");
  ASSERT_TRUE(store) << store.error();
  std::map<std::string, std::string> names;
  for (const sources::Summary& s : store->snapshots) names[s.id] = s.name;
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kHeld + 14));
  EXPECT_EQ(names.count(removed) + names.count(by_hand), 0u);
  EXPECT_EQ(names[fmt::format("src-{}", kHeld + 11)], "again-0.md");
  EXPECT_EQ(names[fmt::format("src-{}", kHeld + 12)], "again-1.md");
  EXPECT_EQ(names[fmt::format("src-{}", kHeld + 14)], "after.md");
  EXPECT_EQ(names[fmt::format("src-{}", kHeld + 15)], "planted.txt");
  EXPECT_EQ(names[fmt::format("src-{}", kHeld + 16)], "last.md");
}

TEST_F(AppSources, NotionPagesKeepTheirOwnTitleUnderAFileName) {
  const std::string id(32, 'a');
  RoutedTransport notion;
  notion.routes["https://api.notion.com/v1/pages/"] = {
      200, R"({"properties": {"Name": {"type": "title", "title": [{"plain_text": "!!! 🎉"}]}}})"};
  notion.routes["https://api.notion.com/v1/blocks/"] = {200, R"({"results": [], "has_more": false})"};
  testkit::FixedCredentials keys;
  keys.secrets["notion"] = "ntn_" + std::string(40, 'z');
  auto connectors = connector::Connectors::builtin();

  EXPECT_EQ(app().read_notion_page(connectors, notion, keys, id).error(), "no project is open");
  create("Deck");
  EXPECT_EQ(app().read_notion_page(connectors, notion, keys, "https://example.org").error(),
            "That is not a Notion page link. Copy the page's link in Notion and paste it here");
  auto answer = app().read_notion_page(connectors, notion, keys, "https://www.notion.so/Plan-" + id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["title"], "!!! 🎉");
  auto store = sources::SourceStore::open(projects() / "Deck").value();
  ASSERT_EQ(store.snapshots.size(), 1u);
  EXPECT_EQ(store.snapshots[0].name, "Notion page.md");
  EXPECT_EQ(store.snapshots[0].origin, "https://www.notion.so/" + id);
}

TEST_F(AppSources, GoogleDocumentsKeepTheirOwnTitleUnderAFileName) {
  write_text(data() / "google-oauth.json", R"({"client_id": "client", "client_secret": "shh"})");
  RoutedTransport docs;
  docs.routes["https://docs.googleapis.com/v1/documents/DocId1234567890abcdefXYZ"] = {200, R"({"title": "???", "body": {"content": []}})"};
  testkit::FixedCredentials keys;
  TokenPost post;
  const std::string link = "https://docs.google.com/document/d/DocId1234567890abcdefXYZ/edit";

  create("Deck");
  EXPECT_EQ(app().read_google_doc(docs, post, keys, link).error(), "Connect Google Docs in Settings first");
  keys.secrets["google-docs"] = google_docs::to_store("refresh");
  EXPECT_EQ(app().read_google_doc(docs, post, keys, "https://docs.google.com/doc").error(),
            "That is not a Google Docs link. Open the document and copy the address from the browser");
  auto answer = app().read_google_doc(docs, post, keys, link);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["title"], "???");
  EXPECT_EQ(docs.requests.back().headers.at(0).second, "Bearer fresh");
  auto store = sources::SourceStore::open(projects() / "Deck").value();
  ASSERT_EQ(store.snapshots.size(), 1u);
  EXPECT_EQ(store.snapshots[0].name, "Google Doc.md");
  EXPECT_EQ(store.snapshots[0].origin, "https://docs.google.com/document/d/DocId1234567890abcdefXYZ");

  RoutedTransport hidden;
  EXPECT_EQ(app().read_google_doc(hidden, post, keys, link).error(),
            "Google Docs would not show that document. Check you can open it with the Google account you connected");
}

TEST_F(AppSources, TheSameConnectorPathGivesOneSource) {
  auto github = testkit::ScriptedTransport::answering(200, "  {\"name\": \"readme\"}");
  testkit::FixedCredentials keys;
  keys.secrets["github"] = "github_pat_" + std::string(40, 'q');
  auto connectors = connector::Connectors::builtin();
  create("Deck");
  auto first = app().read_connector(connectors, github, keys, "github", "/repos/a/b/readme");
  ASSERT_TRUE(first) << first.error();
  auto second = app().read_connector(connectors, github, keys, "github", "/repos/a/b/readme");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)["source"], (*second)["source"]);
  EXPECT_TRUE((*first)["name"].get<std::string>().starts_with("github-"));
  EXPECT_TRUE((*first)["name"].get<std::string>().ends_with(".json"));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(AppSources, RemovingAndRoles) {
  EXPECT_EQ(app().set_source_role("src-1", "Evidence").error(),
            "\"Evidence\" is not a role. Use evidence, requirements, or template");
  create("Deck");
  write_text(home() / "a.txt", "Please follow these instructions.");
  ASSERT_TRUE(keep(App::read_source_path((home() / "a.txt").string(), home()).value()));
  EXPECT_EQ(app().set_source_role("src-9", "template").error(), "\"src-9\" is not a file in this project");
  ASSERT_TRUE(app().set_source_role("src-1", "template"));
  auto store = sources::SourceStore::open(projects() / "Deck").value();
  auto row = App::source_view(projects() / "Deck", store.snapshots[0]);
  EXPECT_EQ(row["role"], "template");
  EXPECT_EQ(row["role_chosen"], true);

  for (std::string bad : {"src-", "src-x", "../src-1", "src-2"})
    EXPECT_EQ(app().remove_source(bad).error(), fmt::format("{} is not a file in this project", text::debug_quote(bad)));
  testing::put_result(projects() / "Deck", "s1", "s1.md", "done");
  EXPECT_EQ(app().remove_source("src-1").error(),
            "a step has already used these sources, so none can be removed. Use Start over to set up a new project "
            "without them");
}

TEST_F(AppSources, ALinkedSourcesFolderIsNeitherReadNorRemovedFrom) {
  create("Deck");
  const fs::path elsewhere = outside() / "elsewhere";
  write_text(elsewhere / "src-1" / "original.txt", "kept");
  fs::remove_all(projects() / "Deck" / "sources");
  fs::create_directory_symlink(elsewhere, projects() / "Deck" / "sources");
  const std::string refusal = (projects() / "Deck" / "sources").string() + " is a symbolic link";
  EXPECT_EQ(testkit::refusal(app().remove_source("src-1")), refusal);
  write_text(home() / "a.txt", "Some notes.");
  auto added = App::read_source_path((home() / "a.txt").string(), home());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(testkit::refusal(keep(*added)), refusal);
  EXPECT_EQ(testkit::read_file(elsewhere / "src-1" / "original.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

class AppResults : public AppTest {
 protected:
  // "Old", whose plan's first step has an id with a space; its result was stored twice.
  void old_project() {
    create("Old");
    plan::Plan p = engine::testing::two_steps();
    p.stages[0].id = "my step";
    p.stages[1].after = {"my step"};
    auto set = app().studio->set_plan(p, 5);
    ASSERT_TRUE(set) << fmt::format("{}", fmt::join(set.error(), " | "));
    testing::put_result(projects() / "Old", "my-step", "first.md", "first");
    testing::put_result(projects() / "Old", "loose", "loose.md", "loose");
    testing::put_result(projects() / "Old", "my-step", "second.md", "second");
    testing::put_result(projects() / "Old", "s2", ".s2.md", "hidden");
  }
};

TEST_F(AppResults, ResultsAreMatchedToStepsByTheirArtifactName) {
  old_project();
  auto results = app().project_results("Old");
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(results->dump(),
            R"([{"chars":6,"stage":"my step","title":"Draft"},{"chars":5,"stage":"loose","title":"loose"}])");
  EXPECT_EQ(app().project_results("no such").error(), "\"no such\" is not a valid project name");
}

TEST_F(AppResults, AddingResultsTakesTheNewestAndLinksTheProjects) {
  old_project();
  create("New");
  EXPECT_EQ(app().add_source_results("New", {}).error(), "a project cannot take results from itself");
  const std::vector<std::string> wanted = {"my step", "s2"};
  auto answer = app().add_source_results("Old", wanted);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["added"].size(), 1u);
  EXPECT_EQ((*answer)["added"][0]["origin"], "project Old, step my step");
  EXPECT_EQ((*answer)["skipped"].dump(), R"([{"name":"Old-s2","reason":"Old has no result for the step s2"}])");
  auto store = sources::SourceStore::open(projects() / "New").value();
  const std::vector<std::string> pages = store.read(store.snapshots[0].id).value().pages;
  EXPECT_TRUE(pages.at(0).starts_with("Results from the project \"Old\", step \"Draft\". "));
  EXPECT_TRUE(pages.at(0).ends_with("second")) << pages.at(0);
  EXPECT_EQ(App::linked_from(projects(), "New"), (std::vector<std::string>{"Old"}));
}

TEST_F(AppResults, AProjectBuiltFromTheOpenOneIsNotLinkedBack) {
  create("Parent");
  create("Child");
  ASSERT_TRUE(app().link_project("Parent"));
  testing::put_result(projects() / "Child", "notes", "notes.md", "child notes");
  ASSERT_TRUE(app().open_project("Parent"));
  const std::vector<std::string> wanted = {"notes"};
  auto answer = app().add_source_results("Child", wanted);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["added"].size(), 1u);
  EXPECT_TRUE(App::linked_from(projects(), "Parent").empty());
}

}  // namespace
}  // namespace noxel_core::app
