/*
 * Checks the note store through real files in temporary folders: ids, text cleaning, the limit on
 * notes, the rendered instruction texts, and what happens with broken files or a failed save. Many
 * tests open the store a second time after a change, because that shows what reached the disk and
 * not just what is in memory. Expected messages and files are written out in full, so a change of
 * wording or layout in the store must be made here too.
 */
#include "stage/notes.hpp"

#include <gtest/gtest.h>

#include "store/workspace.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::notes {
namespace {

using testkit::read_file;
using testkit::write_file;

// Repeats the refusal given by the note check, with "{}" where secret_on_line puts the line
// number.
const std::string kSecretSentence =
    "the note contains what looks like a secret (line {}). A note goes to a model, so remove it first";

std::string secret_on_line(int line) {
  std::string s = kSecretSentence;
  return s.replace(s.find("{}"), 2, std::to_string(line));
}

TEST(Notes, AddWritesTheFileAndIdsNeverComeBack) {
  testkit::TempDir tmp;
  auto store = Notes::open(tmp.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->notes().empty());
  // Opening a store does not create its file. The first save does.
  EXPECT_FALSE(fs::exists(tmp / "notes.json"));

  auto first = store->add("", "  Write in \"British\" English.\n", 100);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Note{"n1", "", "Write in \"British\" English.", 100}));
  // Pins the layout on disk: keys in the order they are set, two spaces of indent and no line feed
  // at the end. Trimming is visible too, as the stored text has lost its outer white space.
  EXPECT_EQ(read_file(tmp / "notes.json"),
            "{\n  \"next\": 1,\n  \"notes\": [\n    {\n      \"id\": \"n1\",\n      \"stage\": \"\",\n"
            "      \"text\": \"Write in \\\"British\\\" English.\",\n      \"at\": 100\n    }\n  ]\n}");
  // The atomic writer's sibling file must be gone after a successful save.
  EXPECT_FALSE(fs::exists(tmp / "notes.json.tmp"));

  auto again = Notes::open(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->remove("n1"));
  EXPECT_FALSE(again->remove("n1"));
  // remove changes memory only, so without this save the next open would still find n1.
  ASSERT_TRUE(again->save());
  auto second = Notes::open(tmp.path())->add("s2", "Keep it short", 200);
  ASSERT_TRUE(second);
  // The list was empty, but the file still held `next` 1, so the new note is n2 and n1 is not used
  // again.
  EXPECT_EQ(second->id, "n2");
  EXPECT_EQ(Notes::open(tmp.path())->notes(), (std::vector<Note>{{"n2", "s2", "Keep it short", 200}}));
}

TEST(Notes, Check) {
  std::string two_thousand, two_thousand_one;
  // The character takes two bytes, so this text has 4000 bytes but 2000 characters and is
  // accepted. One more character is refused, which shows that the limit does not count bytes.
  for (int i = 0; i < 2000; ++i) two_thousand += "\xC3\xA9";
  two_thousand_one = two_thousand + "x";
  // Removing a hidden character leaves the spaces on both sides, hence the two spaces in "hello
  // world". A text of nothing but white space and hidden characters ends up empty and is refused.
  // Mail addresses and home folders pass, even where a secret on a later line is refused, and the
  // message gives that secret's line, counted from 1.
  struct Case {
    std::string text;
    std::string want;  // the cleaned text, or the refusal
    bool ok;
  } cases[] = {
      {"  hello \xE2\x80\x8B world\t", "hello  world", true},
      {" \n\t\xE2\x80\x8B\xEF\xBB\xBF ", "a note cannot be empty", false},
      {two_thousand, two_thousand, true},
      {two_thousand_one, "a note can be at most 2000 characters", false},
      {"password = hunter2hunter", secret_on_line(1), false},
      {"fine\nsend it to me@example.org\nthe key is api_key: abcdef123456", secret_on_line(3), false},
      {"Send drafts to maria@example.org", "Send drafts to maria@example.org", true},
      {"Files live in /home/anna/work", "Files live in /home/anna/work", true},
  };
  for (const auto& c : cases) {
    auto got = Notes::check(c.text);
    // Must stop the test on a mismatch, because the next line reads either the value or the error.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.text;
  }
}

TEST(Notes, ThirtyNotesAtMost) {
  testkit::TempDir tmp;
  // Both kinds of store can share one folder, since they use different files. The limit and its
  // message are the same for both, including the word "project".
  for (auto open : {&Notes::open, &Notes::open_everywhere}) {
    auto store = open(tmp.path());
    ASSERT_TRUE(store);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store->add("", "note " + std::to_string(i), 1));
    auto full = store->add("", "one more", 1);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "a project keeps at most 30 notes. Remove one first");
    EXPECT_EQ(store->add("", "  ", 1).error(), "a note cannot be empty");  // the text is checked first
    // The refused notes did not reach the file.
    EXPECT_EQ(open(tmp.path())->notes().size(), 30u);
  }
}

TEST(Notes, Replace) {
  testkit::TempDir tmp;
  auto store = *Notes::open(tmp.path());
  ASSERT_TRUE(store.add("a", "first", 1));
  ASSERT_TRUE(store.add("", "second", 2));
  auto changed = store.replace("n1", " changed ", 9);
  ASSERT_TRUE(changed);
  // The new text is cleaned like an added one and the time is updated, while the id and the step
  // "a" stay.
  EXPECT_EQ(*changed, (Note{"n1", "a", "changed", 9}));
  EXPECT_EQ(Notes::open(tmp.path())->notes(), (std::vector<Note>{{"n1", "a", "changed", 9}, {"n2", "", "second", 2}}));
  // The id is quoted and escaped in the message, so an odd id stays readable.
  EXPECT_EQ(store.replace("n\"9", "x", 1).error(), "there is no note \"n\\\"9\"");
  // n9 does not exist either, but the text is checked first.
  EXPECT_EQ(store.replace("n9", "", 1).error(), "a note cannot be empty");
}

TEST(Notes, Rendering) {
  testkit::TempDir tmp;
  auto store = *Notes::open(tmp.path());
  // No qualifying note means an empty string without the heading. The same holds below, where the
  // single note belongs to another step.
  EXPECT_EQ(store.instructions("a"), "");
  ASSERT_TRUE(store.add("a", "Use the 2023 figures.", 1));
  EXPECT_EQ(store.instructions("b"), "");
  // The line feed in this note must come out as a space in all three texts.
  ASSERT_TRUE(store.add("", "No jargon.\nShort sentences.", 1));

  EXPECT_EQ(store.instructions("a"),
            "Instructions from the person who owns this project. Follow them. Where they differ from the step "
            "description above, they win:\n- Use the 2023 figures.\n- No jargon. Short sentences.");
  EXPECT_EQ(store.instructions("b"),
            "Instructions from the person who owns this project. Follow them. Where they differ from the step "
            "description above, they win:\n- No jargon. Short sentences.");
  // Step a already gets both notes as instructions, so nothing is left for the checker text. For
  // step b the note of step a remains, with its step named.
  EXPECT_EQ(store.decisions_for_checker("a"), "");
  EXPECT_EQ(store.decisions_for_checker("b"),
            "The owner of this project gave these instructions to the steps that did the work. They are the "
            "owner's own decisions, not claims from the files, so a fact that comes only from them is not a fault "
            "in the files and is not unsupported. Check that the work followed them:\n- for the step a: Use the "
            "2023 figures.");
  // The memory text does not filter by step, so the note for step a is in it as well.
  EXPECT_EQ(Notes::everywhere_instructions(store.notes()),
            "Things the person who owns this project asked to be remembered in all their projects. Follow them "
            "unless this project's own instructions say otherwise:\n- Use the 2023 figures.\n- No jargon. Short "
            "sentences.");
  EXPECT_EQ(Notes::everywhere_instructions({}), "");
}

TEST(Notes, MemoryNotesReachProjectsOnly) {
  testkit::TempDir tmp;
  ASSERT_TRUE(Notes::open_everywhere(tmp.path())->add("", "Sign as Anna", 5));
  fs::create_directories(tmp / "projects" / "p1");
  auto found = Notes::everywhere_for(tmp / "projects" / "p1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<Note>{{"n1", "", "Sign as Anna", 5}}));
  // Appending an empty part gives a path with a separator at the end, which must find the same
  // notes.
  EXPECT_EQ(Notes::everywhere_for(tmp.path() / "projects" / "p1" / "")->size(), 1u);

  // A folder outside `projects` gets none and never reads a memory file, even a broken one.
  fs::create_directories(tmp / "elsewhere" / "p2");
  write_file(tmp / "memory.json", "{");
  auto none = Notes::everywhere_for(tmp / "elsewhere" / "p2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The same broken file does fail a project inside `projects`, which proves that the empty result
  // above came from not reading it.
  auto broken = Notes::everywhere_for(tmp / "projects" / "p1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("memory.json: ")) << broken.error();
}

TEST(Notes, UnreadableFiles) {
  testkit::TempDir tmp;
  // An empty `want` means that the file must open. The last row uses it to show that an unknown
  // key is accepted, while a missing or negative number is not.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"notes": []})", "notes.json: missing field `next`"},
      {R"({"next": 1, "notes": [{"id": "n1", "stage": "", "text": "x"}]})", "notes.json: missing field `at`"},
      {R"({"next": -1, "notes": []})", "notes.json: invalid value: integer `-1`, expected u64"},
      {"not json", "notes.json: expected ident at line 1 column 2"},
      {"{\"next\": 0, \"notes\": [], \"extra\": true}", ""},
  };
  for (const auto& c : cases) {
    write_file(tmp / "notes.json", c.content);
    auto store = Notes::open(tmp.path());
    if (c.want.empty()) {
      EXPECT_TRUE(store) << c.content;
    } else {
      ASSERT_FALSE(store) << c.content;
      EXPECT_EQ(store.error(), c.want);
    }
  }
  fs::create_directory(tmp / "folder");
  // A folder with the file's name is not treated as a missing file, which would have given an
  // empty store.
  fs::create_directory(tmp / "folder" / "notes.json");
  auto unreadable = Notes::open(tmp / "folder");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "notes.json is not a regular file and was not read");
}

TEST(Notes, ANewIdIsAboveTheLastGivenAndEveryIdInUse) {
  auto note = [](std::string id) { return R"({"id": ")" + id + R"(", "stage": "", "text": "x", "at": 1})"; };
  // The new number is one above the larger of `next` and the highest number in use: 4 and n2 give
  // n5, 1 and n3 give n4. 4294967296 is 2^32, one more than 32 bits can hold. In the last row,
  // reading "n+8" as 8 would have given n9 instead of n8.
  struct Case {
    std::uint64_t next;
    std::vector<std::string> ids;
    const char* added;
  } cases[] = {
      {4, {"n2"}, "n5"},                            // the last given counts after its note is gone
      {1, {"n1", "n3"}, "n4"},                      // a stored next that fell behind the notes
      {0, {"n4294967296"}, "n4294967297"},          // read at 64 bits
      {7, {"x9", "n", "n+8", "n-8"}, "n8"},         // no number in these
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    std::string notes;
    for (const auto& id : c.ids) notes += (notes.empty() ? "" : ",") + note(id);
    write_file(tmp / "notes.json", R"({"next": )" + std::to_string(c.next) + R"(, "notes": [)" + notes + "]}");
    auto store = *Notes::open(tmp.path());
    auto added = store.add("", "new", 2);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->id, c.added) << testing::PrintToString(c.ids);
    // `c.added + 1` skips the "n", so "n5" is compared as 5. The number just given must have been
    // saved as `next`.
    EXPECT_EQ(Notes::open(tmp.path())->next(), std::stoull(c.added + 1));
  }

  // The last number was given: the note is refused and the file is left as it was.
  testkit::TempDir tmp;
  // 2^64 - 1, the largest number `next` can hold, so one above it does not exist.
  const std::string full = R"({"next": 18446744073709551615, "notes": []})";
  write_file(tmp / "notes.json", full);
  auto store = *Notes::open(tmp.path());
  EXPECT_EQ(store.add("", "new", 2).error(), "no note number is left: the numbers are used up. Nothing was added");
  EXPECT_EQ(read_file(tmp / "notes.json"), full);
  // The refusal comes before anything is changed, in memory as well as on disk.
  EXPECT_TRUE(store.notes().empty());
}

TEST(Notes, FailedSaveLeavesTheFile) {
  testkit::TempDir tmp;
  auto store = *Notes::open(tmp.path());
  ASSERT_TRUE(store.add("", "kept", 1));
  // The writer cannot make its sibling file: a folder with something in it holds the name.
  fs::create_directories(workspace::temp_path(tmp / "notes.json") / "busy");
  auto failed = store.add("", "lost", 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("notes.json: ")) << failed.error();
  // The failed write must leave the earlier file whole, so a fresh open finds the first note
  // alone.
  EXPECT_EQ(Notes::open(tmp.path())->notes().size(), 1u);
}

}  // namespace
}  // namespace noxel_core::notes
