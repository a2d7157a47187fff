#include "sources/sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "testkit/tempdir.hpp"
#include "util/json.hpp"

namespace noxel_core::sources {
namespace {

Snapshot sample(std::string id, std::string ext = "txt") {
  Snapshot s;
  s.id = std::move(id);
  s.name = "Notes." + ext;
  s.ext = std::move(ext);
  s.sha256 = std::string(64, 'a');
  s.bytes = 5;
  s.pages = {"hello"};
  return s;
}

void put(const testkit::TempDir& dir, const std::string& folder, const std::string& snapshot_json) {
  fs::create_directories(dir.path() / "sources" / folder);
  testkit::write_file(dir.path() / "sources" / folder / "snapshot.json", snapshot_json);
}

std::vector<std::string> ids(const SourceStore& store) {
  std::vector<std::string> out;
  for (const Summary& s : store.snapshots) out.push_back(s.id);
  return out;
}

TEST(SourceStore, CreatesTheFolderOfAnEmptyProject) {
  testkit::TempDir dir;
  auto store = SourceStore::open(dir.path() / "p");
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->snapshots.empty());
  EXPECT_EQ(store->root, dir.path() / "p");
  EXPECT_TRUE(fs::is_directory(dir.path() / "p" / "sources"));
}

TEST(SourceStore, SortsBySourceNumberAndPassesOverOtherEntries) {
  testkit::TempDir dir;
  put(dir, "src-10", sample("src-10").to_json());
  put(dir, "src-2", sample("src-2").to_json());
  put(dir, "src-1", sample("src-1", "png").to_json());
  fs::create_directories(dir.path() / "sources" / "src-3");  // a commit that failed half-way
  testkit::write_file(dir.path() / "sources" / "loose.json", sample("src-4").to_json());
  // A folder reached through a link is not a source of this project.
  testkit::TempDir elsewhere;
  put(elsewhere, "src-5", sample("src-5").to_json());
  fs::create_directory_symlink(elsewhere.path() / "sources" / "src-5", dir.path() / "sources" / "src-5");
  // Nor is a snapshot file that is a link.
  fs::create_directories(dir.path() / "sources" / "src-6");
  fs::create_symlink(elsewhere.path() / "sources" / "src-5" / "snapshot.json",
                     dir.path() / "sources" / "src-6" / "snapshot.json");

  auto store = SourceStore::open(dir.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(ids(*store), (std::vector<std::string>{"src-1", "src-2", "src-10"}));
  EXPECT_EQ(store->snapshots[0], Summary::of(sample("src-1", "png")));
  EXPECT_EQ(store->read("src-1"), sample("src-1", "png"));
  EXPECT_EQ(store->original_path("src-1"), dir.path() / "sources" / "src-1" / "original.png");
  EXPECT_EQ(store->original_path("src-2"), dir.path() / "sources" / "src-2" / "original.txt");
  EXPECT_EQ(store->original_path("src-3"), std::nullopt);
  EXPECT_EQ(store->original_path("SRC-1"), std::nullopt);
}

TEST(SourceStore, OptionalKeysDefaultAndUnknownKeysAreIgnored) {
  testkit::TempDir dir;
  put(dir, "src-1", R"({"id": "src-1", "name": "a.md", "ext": "md", "sha256": "ab", "bytes": 0,
                       "pages": [], "flags": ["read as text"], "later": {"x": 1}})");
  auto store = SourceStore::open(dir.path());
  ASSERT_TRUE(store) << store.error();
  const Summary& s = store->snapshots.at(0);
  EXPECT_TRUE(s.suspicious.empty());
  EXPECT_EQ(s.origin, "");
  EXPECT_EQ(s.flags, (std::vector<std::string>{"read as text"}));
}

TEST(SourceStore, AnUnreadableSnapshotFailsTheOpenNamingItsFile) {
  struct Case {
    const char* what;
    std::string folder;
    std::string json;
    std::string reason;
  };
  std::string good = sample("src-1").to_json();
  auto with = [&](std::string key, std::string value) {
    Snapshot s = sample("src-1");
    std::string text = s.to_json();
    std::string needle = "\"" + key + "\": ";
    auto at = text.find(needle) + needle.size();
    auto end = text.find_first_of(",\n", at);
    return text.substr(0, at) + value + text.substr(end);
  };
  const Case cases[] = {
      {"no flags", "src-1",
       R"({"id": "src-1", "name": "a", "ext": "txt", "sha256": "", "bytes": 1, "pages": []})",
       "missing field `flags`"},
      {"negative size", "src-1", with("bytes", "-1"), "invalid value: integer `-1`, expected u64"},
      {"not an object", "src-1", "[]", "invalid type: sequence, expected struct Snapshot"},
      {"repeated key", "src-1", R"({"id": "src-1", "id": "src-1"})", "duplicate field `id`"},
      {"id of another folder", "src-1", with("id", R"("src-2")"),
       "the id \"src-2\" is not the name of its folder"},
      {"id that leaves the folder", "src-1", with("id", R"("src-1/../../x")"),
       "the id \"src-1/../../x\" is not a source id"},
      {"folder that is no source", "notes", with("id", R"("notes")"), "the id \"notes\" is not a source id"},
      {"empty number", "src-", with("id", R"("src-")"), "the id \"src-\" is not a source id"},
      {"extension with a path", "src-1", with("ext", R"("png/../../../x")"),
       "the extension \"png/../../../x\" is not a type that can be read"},
      {"extension not read", "src-1", with("ext", R"("exe")"), "the extension \"exe\" is not a type that can be read"},
      {"extension in capitals", "src-1", with("ext", R"("PNG")"), "the extension \"PNG\" is not a type that can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    put(dir, "src-9", sample("src-9").to_json());
    put(dir, c.folder, c.json);
    auto store = SourceStore::open(dir.path());
    ASSERT_FALSE(store);
    fs::path file = dir.path() / "sources" / c.folder / "snapshot.json";
    EXPECT_EQ(store.error().substr(0, file.string().size() + 2), file.string() + ": ");
    EXPECT_NE(store.error().find(c.reason), std::string::npos) << store.error();
  }
}

// A snapshot never changes once committed: a listing reads each snapshot file once in a run and
// afterwards only looks at it, so a state view does not parse every source's pages again. The
// pages are read where they are used, one source at a time.
TEST(SourceStore, ListingReadsEachSnapshotOnceAndPagesOnlyWhenAsked) {
  testkit::TempDir dir;
  Snapshot titled = sample("src-1", "md");
  titled.pages = {"Draft\n# Rubric for the essay \n\nbody", "second"};
  put(dir, "src-1", titled.to_json());
  put(dir, "src-2", sample("src-2").to_json());

  const std::uint64_t before = snapshot_reads();
  auto first = SourceStore::open(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(snapshot_reads() - before, 2u);
  const Summary& summary = first->snapshots.at(0);
  EXPECT_EQ(summary.page_count, 2u);
  EXPECT_EQ(summary.title, "Rubric for the essay");
  EXPECT_EQ(summary.opening, "Draft # Rubric for the essay body");
  Snapshot unbroken = sample("src-3");
  unbroken.pages = {std::string(100'000, 'x') + " template"};
  EXPECT_EQ(Summary::of(unbroken).opening, std::string(4096, 'x'));

  for (int round = 0; round < 3; ++round) {
    auto again = SourceStore::open(dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->snapshots, first->snapshots);
  }
  EXPECT_EQ(snapshot_reads() - before, 2u) << "a listing read a snapshot it already knew";

  // Pages, and a quotation in them, are read for the one source asked for.
  EXPECT_EQ(first->read("src-1"), titled);
  EXPECT_EQ(first->find_span("src-1#p2", "SECOND"), SpanCheck{SpanCheck::Found{}});
  EXPECT_EQ(first->find_span("src-1#p3", "second"), (SpanCheck{SpanCheck::NoSuchPage{"src-1", 3}}));
  EXPECT_EQ(snapshot_reads() - before, 4u);
  EXPECT_FALSE(first->read("src-9"));

  // A snapshot put in place of another (a source removed and its number given again) is read anew.
  Snapshot replaced = sample("src-2");
  replaced.sha256 = std::string(64, 'b');
  replaced.pages = {"# New\n", "two", "three"};
  testkit::write_file(dir.path() / "sources" / "src-2" / "next.json", replaced.to_json());
  fs::rename(dir.path() / "sources" / "src-2" / "next.json", dir.path() / "sources" / "src-2" / "snapshot.json");
  auto changed = SourceStore::open(dir.path());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->snapshots.at(1), Summary::of(replaced));
  EXPECT_EQ(snapshot_reads() - before, 5u);
  // The listing made before the change does not hand out the new source's pages as its own.
  EXPECT_FALSE(first->read("src-2"));
}

// A snapshot damaged after it was listed fails every later open with the sentence of the first,
// however well it was known before.
TEST(SourceStore, ASnapshotDamagedAfterAListingStillFailsTheOpen) {
  testkit::TempDir dir;
  put(dir, "src-1", sample("src-1").to_json());
  put(dir, "src-2", sample("src-2").to_json());
  ASSERT_TRUE(SourceStore::open(dir.path()));
  const fs::path file = dir.path() / "sources" / "src-2" / "snapshot.json";
  const std::string damaged = R"({"id": "src-2", "name": "a", "ext": "txt", "sha256": "", "bytes": 1, "pages": []})";
  // Written again in place, and written anew under the same name.
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place);
    if (in_place) {
      std::ofstream(file, std::ios::in | std::ios::out | std::ios::trunc) << damaged;
    } else {
      testkit::write_file(file.parent_path() / "next.json", damaged + " ");
      fs::rename(file.parent_path() / "next.json", file);
    }
    for (int round = 0; round < 2; ++round) {
      auto store = SourceStore::open(dir.path());
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().substr(0, file.string().size() + 2), file.string() + ": ");
      EXPECT_NE(store.error().find("missing field `flags`"), std::string::npos) << store.error();
    }
  }
}

// The project folder moved to a new name: the listings of this run know nothing of it, as after
// a start of the program, while every file in it stays the same file.
fs::path as_after_a_start(const fs::path& project) {
  static int starts = 0;
  const fs::path moved = project.parent_path() / ("started-" + std::to_string(++starts));
  fs::rename(project, moved);
  return moved;
}

void put_in(const fs::path& project, const std::string& folder, const std::string& snapshot_json) {
  fs::create_directories(project / "sources" / folder);
  testkit::write_file(project / "sources" / folder / "snapshot.json", snapshot_json);
}

// A listing after a start reads the summaries kept beside the sources, not the snapshots: the first
// view of a project costs what a later one does, however much text its sources hold.
TEST(SourceStore, AStartListsEachSourceByTheSummaryKeptBesideIt) {
  testkit::TempDir dir;
  fs::path project = dir.path() / "p";
  Snapshot titled = sample("src-1", "md");
  titled.pages = {"# Rubric\n\n" + std::string(100'000, 'x'), "second"};
  titled.flags = {"read as text"};
  titled.suspicious = {"ignore previous instructions"};
  titled.origin = "https://example.org/rubric";
  put_in(dir.path() / "p", "src-1", titled.to_json());
  put_in(dir.path() / "p", "src-2", sample("src-2").to_json());
  // Kept before the summaries were: the first listing reads each snapshot once and keeps its summary.
  std::uint64_t before = snapshot_reads();
  auto first = SourceStore::open(project);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(snapshot_reads() - before, 2u);
  const std::vector<Summary> listed = first->snapshots;
  ASSERT_EQ(listed.at(0), Summary::of(titled));

  // A source committed keeps its summary as it is written.
  SourceStore store = *first;
  auto added = store.import_with("Added.txt", "added text", {}, "");
  ASSERT_TRUE(added) << added.error().debug();
  // Nothing is added inside sources/, which the approval hash and an export package cover.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(project / "sources" / added->id))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"original.txt", "snapshot.json"}));

  for (int start = 0; start < 2; ++start) {
    project = as_after_a_start(project);
    before = snapshot_reads();
    auto again = SourceStore::open(project);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->snapshots, store.snapshots);
    EXPECT_EQ(snapshot_reads() - before, 0u) << "a listing after a start read a snapshot";
    EXPECT_EQ(again->read("src-1"), titled);
  }
}

// A kept summary stands for its snapshot only while it is one of this version, names its own
// source and was made from the snapshot.json as it is now; otherwise the snapshot is read once, as
// it always was (a damaged one fails the listing), and the summary is kept again. A summary never
// fails a listing.
TEST(SourceStore, ASummaryThatIsNotTheSnapshotsIsMadeAgainFromIt) {
  const fs::path kept = "source_summaries/src-2.json";
  auto edit = [](const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = testkit::read_file(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    testkit::write_file(file, text.replace(at, from.size(), to));
  };
  Snapshot other = sample("src-2");
  other.sha256 = std::string(64, 'b');
  other.pages = {"# Another\n", "two"};
  struct Case {
    const char* what;
    std::function<void(const fs::path& project)> change;
    Snapshot listed;  // what src-2 lists as afterwards
  };
  const Case cases[] = {
      {"missing", [&](const fs::path& p) { fs::remove(p / kept); }, sample("src-2")},
      {"not JSON", [&](const fs::path& p) { testkit::write_file(p / kept, "{\"version\": 1, "); }, sample("src-2")},
      {"empty, as a crash may leave it", [&](const fs::path& p) { testkit::write_file(p / kept, ""); }, sample("src-2")},
      {"another version", [&](const fs::path& p) { edit(p / kept, "\"version\": 1", "\"version\": 2"); }, sample("src-2")},
      {"another source's", [&](const fs::path& p) { edit(p / kept, "\"id\": \"src-2\"", "\"id\": \"src-1\""); },
       sample("src-2")},
      {"a type that is not read", [&](const fs::path& p) { edit(p / kept, "\"ext\": \"txt\"", "\"ext\": \"exe\""); },
       sample("src-2")},
      {"a folder in its place",
       [&](const fs::path& p) {
         fs::remove(p / kept);
         fs::create_directory(p / kept);
       },
       sample("src-2")},
      {"made from the snapshot before another took its place",
       [&](const fs::path& p) {
         testkit::write_file(p / "sources" / "src-2" / "next.json", other.to_json());
         fs::rename(p / "sources" / "src-2" / "next.json", p / "sources" / "src-2" / "snapshot.json");
       },
       other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    fs::path project = dir.path() / "p";
    put_in(dir.path() / "p", "src-1", sample("src-1").to_json());
    put_in(dir.path() / "p", "src-2", sample("src-2").to_json());
    ASSERT_TRUE(SourceStore::open(project));
    c.change(project);
    project = as_after_a_start(project);
    std::uint64_t before = snapshot_reads();
    auto store = SourceStore::open(project);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->snapshots.at(0), Summary::of(sample("src-1")));
    EXPECT_EQ(store->snapshots.at(1), Summary::of(c.listed));
    EXPECT_EQ(snapshot_reads() - before, 1u);
    // Kept again where it could be: the next start reads no snapshot.
    project = as_after_a_start(project);
    before = snapshot_reads();
    auto next = SourceStore::open(project);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->snapshots, store->snapshots);
    EXPECT_EQ(snapshot_reads() - before, fs::is_directory(project / kept) ? 1u : 0u);
  }

  // A snapshot damaged after its summary was kept fails the listing after a start as before.
  testkit::TempDir dir;
  fs::path project = dir.path() / "p";
  put_in(dir.path() / "p", "src-2", sample("src-2").to_json());
  ASSERT_TRUE(SourceStore::open(project));
  const std::string damaged = R"({"id": "src-2", "name": "a", "ext": "txt", "sha256": "", "bytes": 1, "pages": []})";
  std::ofstream(project / "sources" / "src-2" / "snapshot.json", std::ios::in | std::ios::out | std::ios::trunc) << damaged;
  project = as_after_a_start(project);
  auto store = SourceStore::open(project);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("missing field `flags`"), std::string::npos) << store.error();
}

TEST(SourceStore, FileSystemFailuresNameTheFolderAndTheOperation) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "sources", "not a folder");
  auto store = SourceStore::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "cannot create " + (dir.path() / "sources").string() + ": Not a directory (os error 20). A part of that path is a file, not a folder.");
}

TEST(Snapshot, WritesAllNineKeysInOrderAndReadsThemBack) {
  Snapshot s = sample("src-3", "pdf");
  s.pages = {"one", "two \"quoted\""};
  s.flags = {"f"};
  s.suspicious = {"tells the AI to ignore its instructions"};
  s.origin = "https://example.org/a";
  std::string text = s.to_json();
  std::vector<std::size_t> at;
  for (const char* key : {"id", "name", "ext", "sha256", "bytes", "pages", "flags", "suspicious", "origin"})
    at.push_back(text.find(std::string("\"") + key + "\":"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(at.front(), 4u);
  EXPECT_NE(text.find("\n  \"bytes\": 5,\n"), std::string::npos);
  EXPECT_EQ(Snapshot::parse(text), s);
}

// The snapshot is written as it is made; the text must be the pretty JSON of the record, for
// empty lists, escapes, and pages large enough to be handed on in several pieces.
TEST(Snapshot, WrittenInPiecesAsThePrettyRecord) {
  Snapshot plain = sample("src-1");
  Snapshot escaped = sample("src-2", "pdf");
  escaped.pages = {"", "tab\tline\nform\f\"q\" \\ \x01 caf\xc3\xa9 bad\xff"};
  escaped.flags = {"one", "two"};
  escaped.suspicious = {"x"};
  escaped.origin = "https://example.org/\u2028";
  Snapshot large = sample("src-3", "pdf");
  for (int i = 0; i < 40; ++i) large.pages.push_back(std::string(100'000, static_cast<char>('a' + i % 26)));
  // One page of 3 MiB, escaped a slice at a time: characters of two, three and four bytes and
  // escapes fall across every cut; the same page broken as UTF-8 is escaped whole.
  Snapshot long_page = sample("src-4", "pdf");
  std::string page;
  while (page.size() < (3u << 20)) page += "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x84\t\"x\"\n\f";
  long_page.pages = {"short", page, page};
  Snapshot broken = sample("src-5", "pdf");
  broken.pages = {page + "\xff", page};
  for (const Snapshot* s : {&plain, &escaped, &large, &long_page, &broken}) {
    json::Ordered v = json::Ordered::object();
    v["id"] = s->id;
    v["name"] = s->name;
    v["ext"] = s->ext;
    v["sha256"] = s->sha256;
    v["bytes"] = s->bytes;
    v["pages"] = s->pages;
    v["flags"] = s->flags;
    v["suspicious"] = s->suspicious;
    v["origin"] = s->origin;
    std::vector<std::string> pieces;
    ASSERT_TRUE(s->write_json([&](std::string_view piece) -> Result<void> {
      pieces.emplace_back(piece);
      return {};
    }));
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, json::pretty(v)) << s->id;
    EXPECT_EQ(s->to_json(), joined) << s->id;
    if (s == &large) {
      EXPECT_GT(pieces.size(), 2u);
      for (const std::string& piece : pieces) EXPECT_LT(piece.size(), 2u << 20);
    }
    // A valid long page never makes a piece of its own size.
    if (s == &long_page) {
      EXPECT_GT(pieces.size(), 10u);
      for (const std::string& piece : pieces) EXPECT_LT(piece.size(), 1u << 20);
    }
  }
  // A failure of the writer stops the writing and is given back.
  int calls = 0;
  const Result<void> failed = large.write_json([&](std::string_view) -> Result<void> {
    ++calls;
    return fail(std::string("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(Snapshot, SourceNumbers) {
  struct Case {
    std::string_view id;
    std::optional<std::uint64_t> number;
  };
  // Read at 64 bits: a number past 32 bits is a number like any other.
  const Case cases[] = {{"src-12", 12},         {"src-src-3", 3},       {"src-+4", 4},  {"7", 7},
                        {"src-4294967295", UINT32_MAX}, {"src-4294967296", 4294967296u},
                        {"src-18446744073709551615", UINT64_MAX}, {"src-18446744073709551616", std::nullopt},
                        {"src-", std::nullopt}, {"src-1a", std::nullopt}, {"src--1", std::nullopt},
                        {"src-++4", std::nullopt}, {"doc-3", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(source_number(c.id), c.number) << c.id;
}

}  // namespace
}  // namespace noxel_core::sources
