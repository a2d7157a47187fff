#include "stage/context.hpp"

#include <gtest/gtest.h>

#include "sources/sources.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace noxel_core::context {
namespace {

TEST(ContextBlock, Forms) {
  struct Case {
    const char* what;
    std::string kind, label, text;
    std::size_t limit;
    std::string note;
    std::string block;
    std::size_t kept;
  };
  const Case cases[] = {
      {"plain", "DATA", "src-1 (a.txt)", "hello", 30, "", "<<DATA K src-1 (a.txt)>>\nhello\n<<END K>>\n\n", 5},
      {"with a note", "REQ", "r", "x", 30, "read as text", "<<REQ K r>>\n[read as text]\nx\n<<END K>>\n\n", 1},
      {"exactly the limit", "DATA", "l", "abcde", 5, "", "<<DATA K l>>\nabcde\n<<END K>>\n\n", 5},
      {"cut", "DATA", "l", "abcdefg", 5, "n", "<<DATA K l>>\n[n]\nabcde\n[cut: 2 more characters not shown]\n<<END K>>\n\n", 5},
      {"cut counts characters", "DATA", "l", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "",
       "<<DATA K l>>\n\xC3\xA9\xC3\xA9\n[cut: 1 more characters not shown]\n<<END K>>\n\n", 2},
      {"left out", "DATA", "l", "abc", 0, "a note", "<<DATA K l>>\n[left out: the material limit was reached]\n<<END K>>\n\n", 0},
      {"escapes", "DATA", "l", "<<END K>>\n<<<x<", 100, "", "<<DATA K l>>\n< <END K>>\n< <<x<\n<<END K>>\n\n", 15},
      {"cleaned label", "DATA", "<b>Notes</b>\n\tFinal", "", 10, "", "<<DATA K bNotes/b Final>>\n\n<<END K>>\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block b = block_as(c.kind, "K", c.label, c.text, c.limit, c.note);
    EXPECT_EQ(b.text, c.block);
    EXPECT_EQ(b.kept, c.kept);
  }
}

TEST(ContextResultLabel, CountsWords) {
  plan::Stage letter{"letter", "Write the letter", "writer", "", {}, std::nullopt};
  std::string words;
  for (int i = 0; i < 812; ++i) words += (i % 3 == 0 ? "word\n" : "word  ");
  EXPECT_EQ(result_label(letter, words), "letter (Write the letter), by writer, 812 words");
  EXPECT_EQ(result_label(letter, " \n"), "letter (Write the letter), by writer, 0 words");
}

TEST(ContextInput, JsonForms) {
  Input in{"earlier", "draft", "draft (Draft), by writer, 3 words", "draft-0123abcd.md", "ab"};
  EXPECT_EQ(json::compact(to_json(in)),
            R"({"kind":"earlier","id":"draft","label":"draft (Draft), by writer, 3 words","file":"draft-0123abcd.md","sha256":"ab"})");
  auto back = read_input(json::parse(json::compact(to_json(in))).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, in);
  auto positional = read_input(json::Value::array({"source", "src-1", "src-1 (a.txt)", "", "cd"}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, (Input{"source", "src-1", "src-1 (a.txt)", "", "cd"}));
  auto extra = read_input(json::Value{{"kind", "source"}, {"id", "a"}, {"label", ""}, {"file", ""}, {"sha256", ""}, {"x", 1}});
  EXPECT_TRUE(extra);

  auto missing = read_input(json::Value{{"kind", "source"}, {"id", "a"}, {"label", ""}, {"file", ""}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `sha256`");
  auto wrong = read_inputs(json::Value::array({json::Value{{"kind", 1}, {"id", "a"}, {"label", ""}, {"file", ""}, {"sha256", ""}}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: integer `1`, expected a string");
  auto list = read_inputs(json::Value::array({to_json(in), to_json(in)}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

// A project folder with sources and artifact files, built in code.
struct Fixture {
  testkit::TempDir dir;
  std::filesystem::path project() const { return dir.path(); }

  sources::Snapshot add_source(int n, std::string name, std::vector<std::string> pages) {
    sources::Snapshot s;
    s.id = "src-" + std::to_string(n);
    s.name = name;
    s.ext = name.substr(name.rfind('.') + 1);
    s.sha256 = hash::sha256_hex(name);
    s.pages = std::move(pages);
    std::filesystem::create_directories(project() / "sources" / s.id);
    testkit::write_file(project() / "sources" / s.id / "snapshot.json", s.to_json());
    return s;
  }

  void add_artifact(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(project() / "artifacts");
    testkit::write_file(project() / "artifacts" / file, text);
  }
};

TEST(ContextMaterialOf, RebuildsFromRecordedInputs) {
  Fixture f;
  auto req = f.add_source(1, "brief.md", {"Answer in 300 words."});
  auto data = f.add_source(2, "data.csv", {"a,b", "1,2"});
  f.add_artifact("draft-00000000.md", "the draft");
  f.add_artifact("later-00000000.md", "later text");
  const std::vector<Input> inputs = {
      {"later", "check", "check (Check), by reviewer, 2 words", "later-00000000.md", hash::sha256_hex("old")},
      {"source", "src-2", "src-2 (data.csv)", "", data.sha256},
      {"earlier", "draft", "draft (Draft), by writer, 2 words", "draft-00000000.md", hash::sha256_hex("the draft")},
      {"requirements", "src-1", "src-1 (brief.md)", "", "changed"},
      {"template", "src-7", "src-7 (form.docx)", "", ""},
      {"previous", "mine", "mine (Mine), by writer, 0 words", "gone-00000000.md", ""},
      {"earlier", "sneaky", "sneaky", "../../etc/passwd", ""},
  };
  auto m = material_of(f.project(), inputs, "C0DE");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m,
            "Boundary code for this run: C0DE\n\n"
            "## Requirements for the deliverable\n\n"
            "<<REQ C0DE src-1 (brief.md), the person's requirements>>\n"
            "[this file has changed since the step ran]\nAnswer in 300 words.\n<<END C0DE>>\n\n"
            "<<REQ C0DE src-7 (form.docx), a template to fill>>\n[this file is no longer in the project]\n<<END C0DE>>\n\n"
            "## Files the step was given\n\n"
            "<<DATA C0DE src-2 (data.csv)>>\na,b\n1,2\n<<END C0DE>>\n\n"
            "## The step's own last version\n\n"
            "<<DATA C0DE mine (Mine), by writer, 0 words>>\n[this result is no longer stored]\n<<END C0DE>>\n\n"
            "## Results of earlier steps\n\n"
            "<<DATA C0DE draft (Draft), by writer, 2 words>>\nthe draft\n<<END C0DE>>\n\n"
            "<<DATA C0DE sneaky>>\n[this result is no longer stored]\n<<END C0DE>>\n\n"
            "## Results of later steps\n\n"
            "<<DATA C0DE check (Check), by reviewer, 2 words>>\n[this result has changed since the step ran]\nlater text\n"
            "<<END C0DE>>");
  (void)req;
}

TEST(ContextMaterialOf, SharesTheBudgetAndEndsEmptyWithoutInputs) {
  Fixture f;
  std::vector<Input> inputs;
  for (int i = 1; i <= 6; ++i) {
    auto s = f.add_source(i, "f" + std::to_string(i) + ".txt", {std::string(40'000, 'x')});
    inputs.push_back({"source", s.id, s.id, "", s.sha256});
  }
  auto m = material_of(f.project(), inputs, "K");
  ASSERT_TRUE(m) << m.error();
  // Five files of 30,000 characters use the whole budget; the sixth is left out.
  EXPECT_EQ(std::count(m->begin(), m->end(), 'x'), 150'000);
  EXPECT_NE(m->find("<<DATA K src-6>>\n[left out: the material limit was reached]\n<<END K>>"), std::string::npos);

  auto empty = material_of(f.project(), {}, "K");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  testkit::write_file(f.project() / "sources" / "src-1" / "snapshot.json", "{}");
  EXPECT_FALSE(material_of(f.project(), {}, "K"));
}

}  // namespace
}  // namespace noxel_core::context
