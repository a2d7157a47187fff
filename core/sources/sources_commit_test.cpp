/*
 * Runs commit, import_with and copy_selected_to against real temporary project folders, then
 * compares the returned value, the store's list and the files on disk. Sources are laid on disk
 * directly and the store is opened afterwards, because its list is filled at opening; changing the
 * disk or the list after that is how a test makes the two disagree. Many refusals are compared as
 * whole sentences, so rewording a message in the store code breaks tests here. The copy tests
 * start from a fixture that owns a source project and a separate target project.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sources/sources.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {

using Strings = std::vector<std::string>;

// Builds by hand what prepare would give, so commit can be tested without recognising a file type.
// The hash and the page are taken from `data` before it is moved into the result; moving it
// earlier would hash and store an unspecified text. `file` stays unset, which makes write_original
// write the bytes of `data`.
Prepared prepared_text(std::string name, std::string data) {
  Prepared p;
  p.name = std::move(name);
  p.ext = "txt";
  p.sha256 = hash::sha256_hex(data);
  p.pages = {data};
  p.flags = {"a note"};
  p.origin = "https://example.org/page";
  p.data = std::move(data);
  return p;
}

// A snapshot consistent with `data`: size and hash are computed from it, so verified_original
// accepts the matching original. Flags and origin keep their defaults.
Snapshot stored(std::string id, std::string data) {
  Snapshot s;
  s.id = std::move(id);
  s.name = "Notes.txt";
  s.ext = "txt";
  s.sha256 = hash::sha256_hex(data);
  s.bytes = data.size();
  s.pages = {data};
  return s;
}

// Writes a source as a commit would have left it.
void put_source(const fs::path& project, const Snapshot& s, const std::string& data) {
  // Makes sources/ as well when it is missing, so this works on an empty project folder.
  fs::create_directories(project / "sources" / s.id);
  testkit::write_file(project / "sources" / s.id / ("original." + s.ext), data);
  testkit::write_file(project / "sources" / s.id / "snapshot.json", s.to_json());
}

// A failed open is recorded as a test failure but does not stop the test: the caller goes on with
// an empty store.
SourceStore open_store(const fs::path& project) {
  auto store = SourceStore::open(project);
  EXPECT_TRUE(store) << store.error();
  return store ? *store : SourceStore{};
}

// Directory order is unspecified, so the names are sorted to be comparable. They sort as text, not
// by number: src-10 comes before src-2. Plain files in sources/ are listed too.
Strings folders(const fs::path& project) {
  Strings out;
  for (const auto& entry : fs::directory_iterator(project / "sources")) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SourceCommit, AnEmptyProjectGetsSrc1WrittenAsItReadsBack) {
  testkit::TempDir dir;
  SourceStore store = open_store(dir.path());
  auto got = store.commit(prepared_text("Plan.txt", "the plan"));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ((*got)->id, "src-1");
  EXPECT_EQ((*got)->name, "Plan.txt");
  // "the plan" is 8 bytes; commit takes the count from the prepared source.
  EXPECT_EQ((*got)->bytes, 8u);
  EXPECT_EQ((*got)->flags, Strings{"a note"});
  EXPECT_EQ((*got)->origin, "https://example.org/page");
  EXPECT_EQ((*got)->page_count, 1u);
  EXPECT_EQ(store.snapshots, std::vector<Summary>{**got});
  // The summary given is the one the store holds.
  EXPECT_EQ(*got, &store.snapshots.back());

  const fs::path folder = dir.path() / "sources" / "src-1";
  EXPECT_EQ(testkit::read_file(folder / "original.txt"), "the plan");
  auto whole = store.read("src-1");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->pages, Strings{"the plan"});
  // The file was written piece by piece through write_json, while to_json builds one text: both
  // must give the same bytes.
  EXPECT_EQ(testkit::read_file(folder / "snapshot.json"), whole->to_json());
  // The temporary name is gone because store_source renames it over snapshot.json.
  EXPECT_FALSE(fs::exists(folder / "snapshot.json.tmp"));
  // What was committed is known to the next listing without reading it again.
  const std::uint64_t reads = snapshot_reads();
  // commit handed keep_summary the status of the snapshot.json it had just written. The count was
  // taken after the explicit read above, so a rise here could come only from this opening.
  EXPECT_EQ(open_store(dir.path()).snapshots, store.snapshots);
  EXPECT_EQ(snapshot_reads(), reads);
}

TEST(SourceCommit, TheSameBytesGiveTheFirstSnapshotAndNoNewFolder) {
  testkit::TempDir dir;
  SourceStore store = open_store(dir.path());
  auto first = store.import_with("First.md", "same bytes", {}, "");
  ASSERT_TRUE(first) << first.error().debug();

  // with_hash finds src-1 and snapshot_at confirms it on disk, so commit returns the listed
  // summary before choosing a number; the new name, flags and origin are dropped.
  auto committed = store.commit(prepared_text("Second.txt", "same bytes"));
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(**committed, *first);
  // Imported bytes are recognised by their hash before anything is checked or read: even a
  // name that would be refused gives the stored source.
  auto imported = store.import_with("bad/name.exe", "same bytes", {"other note"}, "elsewhere");
  ASSERT_TRUE(imported) << imported.error().debug();
  EXPECT_EQ(*imported, *first);
  EXPECT_EQ(imported->name, "First.md");
  EXPECT_EQ(folders(dir.path()), Strings{"src-1"});
  EXPECT_EQ(store.snapshots.size(), 1u);
}

// The number comes after the largest one in use, compared as a number: 10 beats 2, so the next is
// 11. The free src-1 is not filled in.
TEST(SourceCommit, TheNextNumberFollowsTheLargestStoredOne) {
  testkit::TempDir dir;
  put_source(dir.path(), stored("src-2", "two"), "two");
  put_source(dir.path(), stored("src-10", "ten"), "ten");
  SourceStore store = open_store(dir.path());
  auto got = store.commit(prepared_text("Eleven.txt", "eleven"));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ((*got)->id, "src-11");
  EXPECT_EQ(store.snapshots.back().id, "src-11");
  EXPECT_EQ(folders(dir.path()), (Strings{"src-10", "src-11", "src-2"}));
}

TEST(SourceCommit, NumbersPast32BitsCountAndAStoredSourceIsNeverWrittenOver) {
  // Read at 32 bits, src-4294967296 was skipped and the next source was written into its folder.
  testkit::TempDir dir;
  // 4294967295 is the largest 32-bit unsigned value and 4294967296 the first that needs more bits,
  // so the pair sits on both sides of the limit.
  put_source(dir.path(), stored("src-4294967295", "low"), "low");
  put_source(dir.path(), stored("src-4294967296", "high"), "high");
  SourceStore store = open_store(dir.path());
  auto got = store.commit(prepared_text("Next.txt", "next"));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ((*got)->id, "src-4294967297");
  EXPECT_EQ(testkit::read_file(dir.path() / "sources" / "src-4294967296" / "original.txt"), "high");
  EXPECT_EQ(testkit::read_file(dir.path() / "sources" / "src-4294967296" / "snapshot.json"),
            stored("src-4294967296", "high").to_json());

  // No number is left above the largest: refused with a sentence, and nothing is written.
  testkit::TempDir full;
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value, so adding one has no
  // result that fits.
  put_source(full.path(), stored("src-18446744073709551615", "last"), "last");
  SourceStore last = open_store(full.path());
  auto refused = last.commit(prepared_text("More.txt", "more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence("More.txt"),
            "More.txt: no source number is left: the numbers are used up. Nothing was taken in");
  // commit returns on the missing number before store_source runs, so not even an empty folder
  // appears.
  EXPECT_EQ(folders(full.path()), Strings{"src-18446744073709551615"});
  EXPECT_EQ(last.snapshots.size(), 1u);
}

// A source counts as stored once its snapshot.json exists, and that file is written last. src-3
// has none, so it is not listed, next_id gives 3 again and snapshot_at finds the place free.
// source_folder then accepts the existing folder, and write_new_in removes each left-over name
// before writing it anew.
TEST(SourceCommit, AFolderLeftWithOnlyAnOriginalIsReused) {
  testkit::TempDir dir;
  put_source(dir.path(), stored("src-1", "one"), "one");
  put_source(dir.path(), stored("src-2", "two"), "two");
  fs::create_directories(dir.path() / "sources" / "src-3");
  testkit::write_file(dir.path() / "sources" / "src-3" / "original.txt", "left over from a failed commit");
  testkit::write_file(dir.path() / "sources" / "src-3" / "snapshot.json.tmp", "{");

  SourceStore store = open_store(dir.path());
  // Checked before the commit: the half-written src-3 must not have been listed, or the next
  // number would be 4.
  ASSERT_EQ(store.snapshots.size(), 2u);
  auto got = store.commit(prepared_text("Three.txt", "three"));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ((*got)->id, "src-3");
  EXPECT_EQ(testkit::read_file(dir.path() / "sources" / "src-3" / "original.txt"), "three");
  EXPECT_EQ(open_store(dir.path()).snapshots, store.snapshots);
}

TEST(SourceCommit, AFailedWriteIsAnIoErrorAndLeavesTheListAlone) {
  testkit::TempDir dir;
  SourceStore store = open_store(dir.path());
  // A file where the folder of the next source belongs.
  testkit::write_file(dir.path() / "sources" / "src-1", "in the way");
  auto got = store.commit(prepared_text("Plan.txt", "the plan"));
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<ImportError::Io>(got.error().kind)) << got.error().debug();
  // "Plan.txt: " is 10 characters; the rest of the sentence depends on the step that failed and is
  // left unchecked.
  EXPECT_EQ(got.error().sentence("Plan.txt").substr(0, 10), "Plan.txt: ");
  // commit adds to the list only after store_source has succeeded, so a failure leaves no entry
  // without files.
  EXPECT_TRUE(store.snapshots.empty());
}

TEST(SourceCommit, NeverWritesThroughALinkInAFoldersPlace) {
  testkit::TempDir dir;
  testkit::TempDir elsewhere;
  SourceStore store = open_store(dir.path());
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "sources" / "src-1");
  auto got = store.commit(prepared_text("Plan.txt", "the plan"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::holds_alternative<ImportError::Io>(got.error().kind)) << got.error().debug();
  // Neither the original nor the temporary snapshot may have reached the folder the link points
  // to.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(store.snapshots.empty());
}

TEST(SourceStore, ALinkedSourcesFolderIsRefusedForReadingAndWriting) {
  testkit::TempDir dir;
  testkit::TempDir elsewhere;
  put_source(elsewhere.path(), stored("src-1", "planted"), "planted");
  fs::create_directory_symlink(elsewhere.path() / "sources", dir.path() / "sources");
  const std::string refusal = (dir.path() / "sources").string() + " is a symbolic link";

  auto opened = SourceStore::open(dir.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), refusal);

  // Put together without open, which refuses this project, so that commit itself has to meet the
  // link.
  SourceStore store{dir.path(), {}};
  auto committed = store.commit(prepared_text("Plan.txt", "the plan"));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().debug(), fmt::format("Io({})", text::debug_quote(refusal)));

  // Nor are sources copied into a project whose sources/ is a link.
  testkit::TempDir origin;
  SourceStore source = open_store(origin.path());
  ASSERT_TRUE(source.commit(prepared_text("Plan.txt", "the plan")));
  auto copied = source.copy_selected_to(dir.path(), Strings{"src-1"});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), refusal);
  // The planted source has the same id as the copied one, so a write through the link would have
  // replaced "planted" with "the plan".
  EXPECT_EQ(folders(elsewhere.path()), Strings{"src-1"});
  EXPECT_EQ(testkit::read_file(elsewhere.path() / "sources" / "src-1" / "original.txt"), "planted");
}

TEST(SourceCommit, AnExtensionThatIsNoTypeIsNeverWritten) {
  testkit::TempDir dir;
  SourceStore store = open_store(dir.path());
  Prepared odd = prepared_text("x.txt", "bytes");
  // Appended to "original." inside sources/src-1, the three steps up would lead to a file named
  // escaped directly in the project folder.
  odd.ext = "txt/../../../escaped";
  auto got = store.commit(odd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().debug(),
            R"(Io("the extension \"txt/../../../escaped\" is not a type that can be read"))");
  // store_source checks the extension before it opens or makes a folder, so src-1 does not exist
  // either.
  EXPECT_TRUE(fs::is_empty(dir.path() / "sources"));
  EXPECT_TRUE(store.snapshots.empty());
}

TEST(SourceCommit, ImportPreparesWithTheCallersNotesFirst) {
  testkit::TempDir dir;
  SourceStore store = open_store(dir.path());
  auto got = store.import_with("README.md", "# Read me", {"Read from GitHub"}, "github:o/r/README.md");
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->id, "src-1");
  EXPECT_EQ(got->ext, "md");
  EXPECT_EQ(got->flags, Strings{"Read from GitHub"});
  EXPECT_EQ(got->origin, "github:o/r/README.md");

  // These bytes have a new hash, so the short way out for known bytes does not apply and prepare
  // gets to refuse the type. commit is not reached and the list keeps its one entry.
  auto refused = store.import_with("page.exe", "other bytes", {}, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ImportError{ImportError::UnsupportedType{"exe"}});
  EXPECT_EQ(store.snapshots.size(), 1u);
}

// Two sources in a project, ready to be copied.
struct Original {
  testkit::TempDir dir;
  // Starts without a sources/ folder, which lets the tests tell whether a copy wrote anything.
  testkit::TempDir target;
  SourceStore store;

  Original() {
    put_source(dir.path(), named(stored("src-1", "first"), "First.txt"), "first");
    put_source(dir.path(), named(stored("src-2", "second"), "Second.txt"), "second");
    // Opened after both sources are on disk, so src-1 is at index 0 and src-2 at index 1; the
    // tests below rely on these positions.
    store = open_store(dir.path());
  }
  // Flags and origin are derived from the id, so a copy that mixed up two sources or lost these
  // fields would show in the comparison.
  static Snapshot named(Snapshot s, std::string name) {
    s.name = std::move(name);
    s.flags = {"note of " + s.id};
    s.origin = "origin of " + s.id;
    return s;
  }
  fs::path original(const std::string& id) const { return dir.path() / "sources" / id / "original.txt"; }
  Result<void> copy(const Strings& ids) const { return store.copy_selected_to(target.path(), ids); }
};

TEST(SourceCopy, CopiesTheSelectedSourcesUnchanged) {
  Original o;
  // With no ids the loop in copy_selected_to does not run, and sources/ is made only when a source
  // is stored.
  ASSERT_TRUE(o.copy({}));
  EXPECT_FALSE(fs::exists(o.target.path() / "sources"));

  // Asked for in reverse order, yet the target lists the same summaries as the original: copies
  // keep their ids instead of being numbered again.
  auto copied = o.copy({"src-2", "src-1"});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(open_store(o.target.path()).snapshots, o.store.snapshots);
  EXPECT_EQ(testkit::read_file(o.target.path() / "sources" / "src-2" / "original.txt"), "second");
  EXPECT_EQ(testkit::read_file(o.target.path() / "sources" / "src-1" / "snapshot.json"),
            o.store.read("src-1")->to_json());
}

TEST(SourceCopy, RefusesWhatIsNoLongerTheImportedFile) {
  struct Case {
    const char* what;
    std::function<void(Original&)> change;
    std::string sentence;
  };
  // Each change makes a different check refuse src-9. "Second" has the 6 bytes of "second", so
  // only the hash differs, while "second!" has 7 and fails on size. Past kMostBytes the opening
  // itself fails as TooLarge, which is told as a change too. For the unknown id the folder stays
  // and only the list entry goes: the list decides what can be copied.
  const Case cases[] = {
      {"unknown id", [](Original& o) { o.store.snapshots.erase(o.store.snapshots.begin() + 1); },
       "\"src-9\" is no longer a source in the original project"},
      {"edited", [](Original& o) { testkit::write_file(o.original("src-9"), "Second"); },
       "Second.txt changed since it was imported. Add it again before starting over"},
      {"longer", [](Original& o) { testkit::write_file(o.original("src-9"), "second!"); },
       "Second.txt changed since it was imported. Add it again before starting over"},
      {"beyond the intake limit",
       [](Original& o) { fs::resize_file(o.original("src-9"), kMostBytes + 1); },
       "Second.txt changed since it was imported. Add it again before starting over"},
      {"a link to a file elsewhere",
       [](Original& o) {
         // The linked file holds the right bytes, so size and hash would match; the refusal has to
         // come from not following the link.
         testkit::write_file(o.target.path() / "copy.txt", "second");
         fs::remove(o.original("src-9"));
         fs::create_symlink(o.target.path() / "copy.txt", o.original("src-9"));
       },
       "Second.txt is not a plain file inside the original project"},
      {"a link inside the project",
       [](Original& o) {
         testkit::write_file(o.dir.path() / "sources" / "second.txt", "second");
         fs::remove(o.original("src-9"));
         // The target is relative to the link's own folder, sources/src-9, and so means
         // sources/second.txt. Staying inside the project does not make a link acceptable.
         fs::create_symlink("../second.txt", o.original("src-9"));
       },
       "Second.txt is not a plain file inside the original project"},
      {"a linked source folder",
       [](Original& o) {
         // Here original.txt is still a plain file and the link is one level higher, which shows
         // that folders on the way are checked as well.
         fs::rename(o.dir.path() / "sources" / "src-9", o.target.path() / "moved");
         fs::create_directory_symlink(o.target.path() / "moved", o.dir.path() / "sources" / "src-9");
       },
       "Second.txt is not a plain file inside the original project"},
      {"a folder", [](Original& o) {
         fs::remove(o.original("src-9"));
         fs::create_directory(o.original("src-9"));
       },
       "Second.txt is not a plain file inside the original project"},
      {"missing", [](Original& o) { fs::remove(o.original("src-9")); },
       "Second.txt: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pair of projects for each case, since the changes alter both the disk and the list.
    Original o;
    // The failing source sits between two good ones: the first is copied, the last is not.
    fs::rename(o.dir.path() / "sources" / "src-2", o.dir.path() / "sources" / "src-9");
    o.store.snapshots[1].id = "src-9";
    c.change(o);
    put_source(o.dir.path(), Original::named(stored("src-3", "third"), "Third.txt"), "third");
    // Added to the list by hand: opening the store again would rebuild the list from disk and
    // bring back the entry that the first case erased.
    o.store.snapshots.push_back(Summary::of(Original::named(stored("src-3", "third"), "Third.txt")));

    auto copied = o.copy({"src-1", "src-9", "src-3"});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.sentence);
    // Sources are copied one by one in the order asked for, and a failure does not undo those
    // already stored. A caller that gets an error may find a partly filled target.
    EXPECT_TRUE(fs::exists(o.target.path() / "sources" / "src-1" / "snapshot.json"));
    EXPECT_FALSE(fs::exists(o.target.path() / "sources" / "src-3"));
  }
}

TEST(SourceCopy, RefusesIdsAndTypesThatCannotBeFolderNames) {
  Original o;
  // Each id breaks one rule of plain_id: characters outside the permitted set, 65 characters where
  // 64 is the limit, and a space.
  for (const std::string& bad_id : {std::string("../x"), std::string(65, 'a'), std::string("src 1")}) {
    // The listed id is changed along with the requested one; otherwise the lookup would fail
    // first, with a different sentence.
    o.store.snapshots[0].id = bad_id;
    EXPECT_EQ(o.copy({bad_id}).error(), "the saved source has an invalid id or file type") << bad_id;
  }
  // src-2 is a plain id, so this time the extension alone causes the refusal.
  o.store.snapshots[1].ext = "exe";
  EXPECT_EQ(o.copy({"src-2"}).error(), "the saved source has an invalid id or file type");
  EXPECT_FALSE(fs::exists(o.target.path() / "sources"));

  // The project folder is opened before ids are looked up. The list no longer has src-1, its entry
  // having been renamed above, yet the error is about the missing folder.
  SourceStore gone{o.dir.path() / "missing", o.store.snapshots};
  EXPECT_EQ(gone.copy_selected_to(o.target.path(), Strings{"src-1"}).error(),
            "cannot open " + (o.dir.path() / "missing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace noxel_core::sources
