#include "sources/ocr.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "sources/helper_stop.hpp"
#include "sources/sources.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/tempdir.hpp"
#include "util/channel.hpp"

namespace noxel_core::ocr {
namespace {

using namespace std::chrono_literals;

// ---- Reading answers ----

TEST(OcrParse, ReadsPageLinesAndSkipsEverythingElse) {
  const std::string output =
      "{\"page\": 1, \"text\": \"one\"}\r\n"
      "not json at all\n"
      "{\"page\": 1.0, \"text\": \"float page\"}\n"
      "{\"page\": -1, \"text\": \"negative page\"}\n"
      "{\"page\": 2, \"text\": 3}\n"
      "{\"page\": \"3\", \"text\": \"page as text\"}\n"
      "{\"text\": \"no page\"}\n"
      "{\"page\": 4}\n"
      "[{\"page\": 5, \"text\": \"in a list\"}]\n"
      "{\"warm\": true}\n"
      "{\"error\": 7, \"page\": 6, \"text\": \"error not text\"}\n"
      "{\"page\": 18446744073709551615, \"text\": \"\"}\n"
      "{\"page\": 18446744073709551616, \"text\": \"too large\"}\n"
      "{\"page\": 0, \"text\": \"a\\nb\"}\r\n"
      "\n";
  const Answer answer = parse(output);
  EXPECT_FALSE(answer.error);
  const std::vector<PageText> expected = {
      {1, "one"}, {6, "error not text"}, {18446744073709551615u, ""}, {0, "a\nb"}};
  EXPECT_EQ(answer.pages, expected);
}

TEST(OcrParse, LastErrorLineWinsAndPagesStay) {
  const Answer answer = parse(
      "{\"page\": 3, \"text\": \"a\"}\n{\"error\": \"first\"}\n{\"page\": 4, \"text\": \"b\"}\n"
      "{\"error\": \"the PDF is locked with a password\"}");
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(*answer.error, "the PDF is locked with a password");
  EXPECT_EQ(answer.pages, (std::vector<PageText>{{3, "a"}, {4, "b"}}));
}

TEST(OcrParse, LineEndingsAndInvalidUtf8) {
  // A final line without a line feed still counts (a lone carriage return is white space to JSON).
  EXPECT_EQ(parse("{\"page\":1,\"text\":\"x\"}\r").pages, (std::vector<PageText>{{1, "x"}}));
  EXPECT_EQ(parse("{\"page\":1,\"text\":\"x\"}").pages, (std::vector<PageText>{{1, "x"}}));
  EXPECT_EQ(parse("\r\n\r\n{\"page\":2,\"text\":\"y\"}\r\n").pages, (std::vector<PageText>{{2, "y"}}));
  // A bad byte inside the text is replaced, not a reason to drop the line.
  EXPECT_EQ(parse("{\"page\":1,\"text\":\"a\xff" "b\"}\n").pages, (std::vector<PageText>{{1, "a\xEF\xBF\xBD" "b"}}));
  EXPECT_TRUE(parse("").pages.empty());
}

TEST(OcrLimits, PdfTimeLimitGrowsWithPagesUpToTheCap) {
  const Limits limits;
  const struct {
    std::size_t pages;
    std::chrono::seconds limit;
  } cases[] = {{0, 30s}, {1, 36s}, {60, 390s}, {65, 420s}, {66, 420s}, {70, 420s}, {SIZE_MAX, 420s}};
  for (const auto& c : cases) EXPECT_EQ(limits.pdf(c.pages), c.limit) << c.pages;
  EXPECT_EQ(page_argument(std::vector<std::uint64_t>{3, 5, 7}), "3,5,7");
  EXPECT_EQ(page_argument(std::vector<std::uint64_t>{12}), "12");
  EXPECT_EQ(page_argument({}), "");
}

// ---- A fake helper program ----

// A helper whose carried bytes are a shell script; its folders live in a test folder.
struct FakeHelper {
  testkit::TempDir dir;
  std::string script;
  Config config;

  explicit FakeHelper(std::string body) : script("#!/bin/sh\n" + std::move(body)) {
    config.carried = script;
    config.tools = dir.path() / "tools";
    config.noexec = [](const fs::path&) { return false; };
    config.limits.image = 2s;
    config.limits.pdf_per_page = 1s;
    config.limits.pdf_base = 2s;
  }
  fs::path tools() const { return dir.path() / "tools"; }
  fs::path installed() const { return tools() / Helper::installed_name(script); }
  // A file the script writes to, so a test can see what it was run with.
  fs::path log() const { return dir.path() / "log"; }
  std::string logged() const { return fs::exists(log()) ? testkit::read_file(log()) : std::string(); }
};

TEST(OcrHelper, InstallsOnceAndKeepsACorrectCopy) {
  FakeHelper fake("echo '{\"warm\": true}'\n");
  EXPECT_EQ(Helper::installed_name(fake.script).size(), std::string("noxel-ocr-").size() + 16);
  {
    Helper helper(fake.config);
    auto runs = helper.program();
    ASSERT_TRUE(runs) << runs.error();
    const fs::path path = (*runs)->path();
    EXPECT_EQ(path, fake.installed());
    EXPECT_EQ(testkit::read_file(path), fake.script);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(fake.tools() / fmt::format("noxel-ocr-new-{}", ::getpid())));
  }
  // A second start finds identical bytes and leaves the file alone (same inode: not rewritten).
  struct stat before;
  ASSERT_EQ(::stat(fake.installed().c_str(), &before), 0);
  {
    Helper helper(fake.config);
    ASSERT_TRUE(helper.program());
    struct stat after;
    ASSERT_EQ(::stat(fake.installed().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // A file of the right name with other bytes (here: cut short) is replaced, and so is a
  // leftover half-written copy of this process.
  testkit::write_file(fake.installed(), fake.script.substr(0, 5));
  testkit::write_file(fake.tools() / fmt::format("noxel-ocr-new-{}", ::getpid()), "stale");
  {
    Helper helper(fake.config);
    ASSERT_TRUE(helper.program());
    EXPECT_EQ(testkit::read_file(fake.installed()), fake.script);
  }
}

TEST(OcrHelper, FailedInstallationIsRememberedForEveryUse) {
  FakeHelper fake("echo '{\"page\": 1, \"text\": \"never\"}'\n");
  // A file where the private folder must be: refused even for root.
  testkit::write_file(fake.tools(), "");
  Helper helper(fake.config);
  const std::string sentence = fmt::format("{} is not a private folder, so NOXEL will not use it", fake.tools().string());
  auto first = helper.program();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), sentence);

  // The folder is usable now, but the helper keeps its first answer until the program restarts.
  fs::remove(fake.tools());
  helper.warm();
  auto picture = helper.image("png bytes", "png");
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), sentence);
  const std::vector<std::uint64_t> pages = {1};
  auto pdf = helper.pdf("%PDF", pages);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error(), sentence);
  EXPECT_FALSE(fs::exists(fake.installed()));

  // A fresh helper (a restart) installs.
  Helper restarted(fake.config);
  EXPECT_TRUE(restarted.program());
}

TEST(OcrHelper, FileSystemErrorOfTheInstallationIsTheSentence) {
  FakeHelper fake("exit 0\n");
  fs::create_directories(fake.installed() / "inside");
  fs::permissions(fake.tools(), fs::perms::owner_all, fs::perm_options::replace);
  Helper helper(fake.config);
  auto runs = helper.program();
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(fake.tools() / fmt::format("noxel-ocr-new-{}", ::getpid())));
}

TEST(OcrHelper, WarmUpRunsOnceBeforeTheFirstRead) {
  FakeHelper fake("");
  fake.script += fmt::format(
      "echo \"$1\" >> '{}'\n"
      "case \"$1\" in warm) echo '{{\"warm\": true}}';; image) echo '{{\"page\": 1, \"text\": \"words\"}}';; esac\n",
      fake.log().string());
  fake.config.carried = fake.script;
  Helper helper(fake.config);
  helper.warm();
  helper.warm();
  ASSERT_TRUE(helper.image("x", "png"));
  ASSERT_TRUE(helper.image("x", "png"));
  EXPECT_EQ(fake.logged(), "warm\nimage\nimage\n");

  // Without an explicit warm-up, the first read runs it first.
  fs::remove(fake.log());
  Helper cold(fake.config);
  ASSERT_TRUE(cold.image("x", "png"));
  EXPECT_EQ(fake.logged(), "warm\nimage\n");
}

TEST(OcrHelper, ThreadsArrivingTogetherShareOneInstallationAndOneWarmUp) {
  FakeHelper fake("");
  // The warm-up takes a while, so the other threads arrive while it runs and must wait for it.
  fake.script += fmt::format(
      "echo \"$1\" >> '{0}'\n"
      "case \"$1\" in warm) sleep 0.3; echo warmed >> '{0}';; image) echo '{{\"page\": 1, \"text\": \"words\"}}';; esac\n",
      fake.log().string());
  fake.config.carried = fake.script;
  Helper helper(fake.config);
  std::vector<Result<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&helper, &slot] { slot = helper.image("x", "png"); });
  for (auto& t : threads) t.join();
  for (const auto& one : got) EXPECT_EQ(one, std::string("words"));
  EXPECT_EQ(fake.logged(), "warm\nwarmed\nimage\nimage\nimage\nimage\n");
}

TEST(OcrHelper, PictureAnswers) {
  const struct {
    const char* body;
    Result<std::string> expected;
  } cases[] = {
      {"echo '{\"page\": 3, \"text\": \"first\"}'; echo '{\"page\": 1, \"text\": \"second\"}'", std::string("first")},
      {"echo '{\"page\": 1, \"text\": \"\"}'", std::string()},
      {"echo '{\"page\": 1, \"text\": \"x\"}'; echo '{\"error\": \"the image could not be read: bad\"}'; exit 1",
       fail("the image could not be read: bad")},
      {"echo 'garbage'; exit 0", fail(std::string(kNoAnswer))},
      {"exit 3", fail(std::string(kNoAnswer))},
      // Its own limit of processor time (or memory, which ends it by another signal) ended it.
      {"echo '{\"page\": 1, \"text\": \"par\"}'; kill -XCPU $$", fail(std::string(kTooMuchWork))},
      {"echo 'noxel-ocr: Out of memory' >&2; kill -ABRT $$", fail(std::string(kTooMuchWork))},
      {"echo '{\"page\": 1, \"text\": \"late\"}'; exec sleep 30", fail(std::string(kPictureTooSlow))},
  };
  for (const auto& c : cases) {
    FakeHelper fake(std::string("[ \"$1\" = warm ] && exit 0\n") + c.body + "\n");
    // A short limit only where it is the point; a busy machine must not meet the others'.
    const bool timed = !c.expected && c.expected.error() == kPictureTooSlow;
    fake.config.limits.image = timed ? 300ms : 20'000ms;
    Helper helper(fake.config);
    EXPECT_EQ(helper.image("picture", "png"), c.expected) << c.body;
  }
}

// The helper is handed its document as its standard input, a sealed file in memory (a PDF taken
// in: the very file that the reader read and that is stored); nothing is written beside the
// installed program, and a picture's type comes as its argument.
TEST(OcrHelper, TheDocumentIsHandedOverAsASealedFileAndNothingIsWritten) {
  FakeHelper fake("");
  fake.script += fmt::format(
      "[ \"$1\" = warm ] && exit 0\n"
      "{{ echo \"$1 $2\"; readlink /proc/self/fd/0; stat -L -c %i /proc/self/fd/0; ls -A '{1}'; cat; echo; }} >> '{0}'\n"
      "echo '{{\"page\": 1, \"text\": \"ok\"}}'\n",
      fake.log().string(), fake.tools().string());
  fake.config.carried = fake.script;
  Helper helper(fake.config);
  ASSERT_EQ(helper.image("HEIC BYTES", "heic"), std::string("ok"));
  const std::string program = fake.installed().filename().string();
  const auto lines = [](const std::string& logged) {
    std::vector<std::string> out;
    for (std::string_view rest = logged; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      out.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  };
  auto logged = lines(fake.logged());
  ASSERT_EQ(logged.size(), 5u) << fake.logged();
  EXPECT_EQ(logged[0], "image heic");
  EXPECT_TRUE(logged[1].starts_with("/memfd:picture")) << logged[1];
  EXPECT_EQ(logged[3], program);
  EXPECT_EQ(logged[4], "HEIC BYTES");

  // A PDF in a sealed file goes as that file: the helper reads the same file, not a copy.
  auto pdf = channel::sealed_file("document", "%PDF-1.4 sealed");
  ASSERT_TRUE(pdf) << pdf.error();
  struct stat own;
  ASSERT_EQ(::fstat(pdf->get(), &own), 0);
  fs::remove(fake.log());
  const std::vector<std::uint64_t> asked = {1};
  auto got = helper.pdf(pdf->get(), asked);
  ASSERT_TRUE(got) << got.error();
  logged = lines(fake.logged());
  ASSERT_EQ(logged.size(), 5u) << fake.logged();
  EXPECT_EQ(logged[0], "pdf 1");
  EXPECT_EQ(logged[2], std::to_string(own.st_ino));
  EXPECT_EQ(logged[3], program);
  EXPECT_EQ(logged[4], "%PDF-1.4 sealed");
  // A PDF in memory is sealed into such a file first.
  fs::remove(fake.log());
  ASSERT_TRUE(helper.pdf("%PDF-1.4 in memory", asked));
  logged = lines(fake.logged());
  ASSERT_EQ(logged.size(), 5u) << fake.logged();
  EXPECT_TRUE(logged[1].starts_with("/memfd:pdf")) << logged[1];
  EXPECT_EQ(logged[3], program);
  EXPECT_EQ(logged[4], "%PDF-1.4 in memory");
}

TEST(OcrHelper, PdfAnswers) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::uint64_t> asked;
    std::vector<PageText> pages;
    bool incomplete;
    const char* error;
    std::size_t cap = 1 << 20;
  };
  const Case cases[] = {
      {"every page", "echo '{\"page\": 5, \"text\": \"e\"}'; echo '{\"page\": 3, \"text\": \"t\"}'", {3, 5},
       {{5, "e"}, {3, "t"}}, false, nullptr},
      {"fewer pages than asked, ended normally", "echo '{\"page\": 3, \"text\": \"a\"}'", {3, 5, 7}, {{3, "a"}}, true,
       nullptr},
      {"error after a page", "echo '{\"page\": 3, \"text\": \"a\"}'; echo '{\"error\": \"the PDF is locked with a password\"}'; exit 1",
       {3}, {}, false, "the PDF is locked with a password"},
      {"stopped at the time limit", "echo '{\"page\": 1, \"text\": \"one\"}'; echo '{\"page\": 2, \"text\": \"two\"}'; exec sleep 30",
       {1, 2}, {{1, "one"}, {2, "two"}}, true, nullptr},
      {"output past the cap", "echo '{\"page\": 1, \"text\": \"one\"}'; echo '{\"page\": 2, \"text\": \"a long text\"}'", {1, 2},
       {{1, "one"}}, true, nullptr, std::string_view("{\"page\": 1, \"text\": \"one\"}\n{\"page\": 2").size()},
  };
  for (const auto& c : cases) {
    FakeHelper fake("");
    fake.script += fmt::format("[ \"$1\" = warm ] && exit 0\necho \"$1 $2\" > '{}'\n{}\n", fake.log().string(), c.body);
    fake.config.carried = fake.script;
    // Only the case about the time limit has a short one: the others must not meet it even on a
    // busy machine.
    const bool timed = std::string_view(c.name) == "stopped at the time limit";
    fake.config.limits.pdf_per_page = 100ms;
    fake.config.limits.pdf_base = timed ? 200ms : 20'000ms;
    fake.config.limits.output_cap = c.cap;
    Helper helper(fake.config);
    auto got = helper.pdf("%PDF-1.4", c.asked);
    EXPECT_EQ(fake.logged(), "pdf " + page_argument(c.asked) + "\n") << c.name;
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->pages, c.pages) << c.name;
    EXPECT_EQ(got->incomplete, c.incomplete) << c.name;
  }
}

// A page that a limit ends the helper on is given up; a fresh run reads the pages after it, with
// the same limits in its environment.
TEST(OcrHelper, PdfPageThatALimitEndsIsGivenUpAndTheRestRead) {
  FakeHelper fake("");
  fake.script += fmt::format(
      "[ \"$1\" = warm ] && exit 0\n"
      "echo \"$2 $NOXEL_OCR_CPU_MS $NOXEL_OCR_MEMORY\" >> '{}'\n"
      "for page in $(echo \"$2\" | tr , ' '); do\n"
      "  case $page in 4|6) kill -XCPU $$;; esac\n"
      "  echo \"{{\\\"page\\\": $page, \\\"text\\\": \\\"p$page\\\"}}\"\n"
      "done\n",
      fake.log().string());
  fake.config.carried = fake.script;
  fake.config.limits.pdf_base = 20'000ms;
  fake.config.limits.cpu_page = 1'500ms;
  fake.config.limits.memory = 12345;
  Helper helper(fake.config);
  const std::vector<std::uint64_t> asked = {2, 4, 5, 6};
  auto got = helper.pdf("%PDF-1.4", asked);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->pages, (std::vector<PageText>{{2, "p2"}, {5, "p5"}}));
  EXPECT_EQ(got->too_much_work, (std::vector<std::uint64_t>{4, 6}));
  EXPECT_FALSE(got->incomplete);
  EXPECT_EQ(fake.logged(), "2,4,5,6 1500 12345\n5,6 1500 12345\n");
}

// A helper that crashes is told apart from one a limit ended: a picture gets the sentence of a
// file the reader stopped on, a PDF page is named among the crashed ones while the pages after it
// are read, and the log gets the signal and the last of the helper's error output. A limit keeps
// its sentence and is told in the log as a limit.
TEST(OcrHelper, ACrashIsToldApartFromALimit) {
  const std::string chatter = std::string(30000, 'x') + "\\n";
  struct Case {
    const char* name;
    std::string said;
    const char* signal;
    bool crash;
  };
  const Case cases[] = {
      {"segv", "decoding started\\n" + chatter + chatter + "a decoder fell over at row 9\\n", "SEGV", true},
      {"filtered", "", "SYS", true},
      {"abort", "assertion failed in the page layout\\n", "ABRT", true},
      {"cpu", "", "XCPU", false},
      {"killed", "", "KILL", false},
      {"memory", "noxel-ocr: Out of memory\\n", "ABRT", false},
      {"memory in a library", "terminate called after throwing an instance of 'std::bad_alloc'\\n", "ABRT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A picture, and page 3 of a PDF, end the helper by the signal after it said its piece.
    FakeHelper fake(fmt::format(
        "[ \"$1\" = warm ] && exit 0\nulimit -c 0\n"
        "pages=1; [ \"$1\" = pdf ] && pages=$2\n"
        "for page in $(echo \"$pages\" | tr , ' '); do\n"
        "  [ $page = 1 ] || [ $page = 3 ] && {{ printf '{}' >&2; kill -{} $$; }}\n"
        "  echo \"{{\\\"page\\\": $page, \\\"text\\\": \\\"p$page\\\"}}\"\n"
        "done\n",
        c.said, c.signal));
    fake.config.limits.image = 20'000ms;
    fake.config.limits.pdf_base = 20'000ms;
    Helper helper(fake.config);
    std::vector<std::string> logged;
    helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
    auto picture = helper.image("picture", "png");
    sources::Recognition recognition{[&](std::string_view bytes, std::string_view ext) { return helper.image(bytes, ext); },
                                     nullptr};
    auto prepared = sources::prepare("Scan.png", "picture", {}, "", recognition);
    auto pages = helper.pdf("%PDF-1.4", std::vector<std::uint64_t>{2, 3, 4});
    helper_stop::set_log({});
    ASSERT_FALSE(picture);
    ASSERT_FALSE(prepared);
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(pages->pages, (std::vector<PageText>{{2, "p2"}, {4, "p4"}}));
    const std::vector<std::uint64_t> third = {3};
    EXPECT_EQ(pages->too_much_work, c.crash ? std::vector<std::uint64_t>{} : third);
    EXPECT_EQ(pages->crashed, c.crash ? third : std::vector<std::uint64_t>{});
    if (!c.crash) {
      EXPECT_EQ(picture.error(), kTooMuchWork);
      EXPECT_EQ(prepared.error(), sources::ImportError{sources::ImportError::TooMuchWork{}});
      // Each run is told as a limit, never as a crash.
      std::size_t limits = 0;
      for (const std::string& line : logged) {
        EXPECT_FALSE(line.starts_with("the text reader stopped on ")) << line;
        limits += line.starts_with("the text reader reached its limits on ") ? 1 : 0;
      }
      EXPECT_EQ(limits, 3u);
      continue;
    }
    EXPECT_EQ(picture.error(), kCrashed);
    EXPECT_EQ(prepared.error().sentence("Scan.png"),
              "Scan.png could not be read: Fernhive's reader stopped on something in it. If it opens in the program "
              "that made it, save it again from there and add that copy");
    // Three runs crashed (the picture twice, the PDF once), each told from its signal on.
    const std::string signal_line = fmt::format("(SIG{})", c.signal);
    std::vector<std::string> firsts;
    for (const std::string& line : logged)
      if (line.starts_with("the text reader stopped on ")) firsts.push_back(line);
    ASSERT_EQ(firsts.size(), 3u);
    EXPECT_TRUE(firsts[0].starts_with("the text reader stopped on a .png picture: signal ")) << firsts[0];
    EXPECT_TRUE(firsts[2].starts_with("the text reader stopped on page 3 of a PDF: signal ")) << firsts[2];
    for (const std::string& line : firsts) EXPECT_TRUE(line.ends_with(signal_line)) << line;
    if (c.said.empty()) {
      EXPECT_EQ(logged.back(), "the text reader said nothing on its error output");
      continue;
    }
    // The last line written is the last logged; what came long before is not kept.
    const std::string last_line =
        std::string(c.name) == "segv" ? "a decoder fell over at row 9" : "assertion failed in the page layout";
    EXPECT_EQ(logged.back(), "noxel-ocr: " + last_line);
    for (const std::string& line : logged) EXPECT_EQ(line.find("decoding started"), std::string::npos);
    // At most the kept tail of each of the three runs is told.
    std::size_t told = 0;
    for (const std::string& line : logged)
      if (line.starts_with("noxel-ocr: ")) told += line.size() - std::string_view("noxel-ocr: ").size();
    EXPECT_LE(told, 3 * helper_stop::kErrorTail);
  }
}

TEST(OcrHelper, NoPagesRunNothing) {
  FakeHelper fake("");
  fake.script += fmt::format("echo \"$1\" >> '{}'\n", fake.log().string());
  fake.config.carried = fake.script;
  Helper helper(fake.config);
  auto got = helper.pdf("%PDF", {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->pages.empty());
  EXPECT_FALSE(got->incomplete);
  EXPECT_EQ(fake.logged(), "");
}

TEST(OcrHelper, ProgramThatCannotStart) {
  // Bytes that are no program: the runner's sentence names the installed file.
  FakeHelper fake("");
  fake.script = "not a program";
  fake.config.carried = fake.script;
  Helper helper(fake.config);
  auto got = helper.image("x", "png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fake.installed().string() + ": Exec format error (os error 8)");
}

TEST(OcrHelper, NoexecFolderRunsTheCopyBesideTheApplication) {
  FakeHelper fake("echo '{\"page\": 1, \"text\": \"installed copy\"}'\n");
  const fs::path binaries = fake.dir.path() / "binaries";
  fs::create_directories(binaries);
  testkit::write_file(binaries / "noxel-ocr", "#!/bin/sh\necho '{\"page\": 1, \"text\": \"application copy\"}'\n");
  fs::permissions(binaries / "noxel-ocr", fs::perms::owner_all, fs::perm_options::replace);
  fake.config.binaries = binaries;
  fake.config.noexec = [&](const fs::path& folder) { return folder == fake.tools(); };
  // A copy that does not hold the carried bytes is not run.
  {
    Helper helper(fake.config);
    ASSERT_TRUE(helper.program());
    EXPECT_EQ((*helper.program())->path(), fake.installed());
  }
  testkit::write_file(binaries / "noxel-ocr", fake.script);
  Helper helper(fake.config);
  ASSERT_TRUE(helper.program());
  EXPECT_EQ((*helper.program())->path(), binaries / "noxel-ocr");
  EXPECT_EQ(helper.image("x", "png"), std::string("installed copy"));
  EXPECT_TRUE(fs::exists(fake.installed()));

  // Without that folder the installed copy is run anyway.
  fake.config.binaries.clear();
  Helper plain(fake.config);
  ASSERT_TRUE(plain.program());
  EXPECT_EQ((*plain.program())->path(), fake.installed());
  EXPECT_EQ(plain.image("x", "png"), std::string("installed copy"));
}

// The helper is run from the file it installed and opened: another program put at its path
// afterwards (a rename over it, as any hand that could write the folder would) is never run.
TEST(OcrHelper, AProgramPutInTheHelpersPlaceIsNeverRun) {
  FakeHelper fake("[ \"$1\" = warm ] && exit 0\necho '{\"page\": 1, \"text\": \"carried\"}'\n");
  Helper helper(fake.config);
  ASSERT_TRUE(helper.program());
  const fs::path marker = fake.dir.path() / "planted-ran";
  const fs::path planted = fake.tools() / "planted";
  testkit::write_file(planted, fmt::format("#!/bin/sh\ntouch '{}'\necho '{{\"page\": 1, \"text\": \"planted\"}}'\n",
                                           marker.string()));
  fs::permissions(planted, fs::perms::owner_all, fs::perm_options::replace);
  fs::rename(planted, fake.installed());
  EXPECT_EQ(helper.image("x", "png"), std::string("carried"));
  const std::vector<std::uint64_t> pages = {1};
  auto pdf = helper.pdf("%PDF", pages);
  ASSERT_TRUE(pdf) << pdf.error();
  ASSERT_EQ(pdf->pages.size(), 1u);
  EXPECT_EQ(pdf->pages[0].second, "carried");
  EXPECT_FALSE(fs::exists(marker));
}

// ---- The carried helper under a tiny limit ----

// A PDF whose pages each show one line of text, and its first page as a PNG picture.
std::string words_pdf(const std::vector<std::string>& lines) {
  std::vector<testkit::FixturePage> pages;
  for (const std::string& line : lines) pages.emplace_back("BT /F1 40 Tf 30 80 Td (" + line + ") Tj ET", 500, 200);
  return testkit::fixture_pdf(pages);
}

std::string first_page_png(const std::string& pdf, const fs::path& file) {
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  const poppler::image image = renderer.render_page(page.get(), 216, 216);
  if (!image.save(file.string(), "png")) return {};
  return testkit::read_file(file);
}

// The real helper, held to a millisecond of processor time for each picture or page: a picture is
// refused with the sentence of a file that needs more work than allowed, and nothing of it is
// prepared; each page is given up, its words unread, and the run goes on to the next.
TEST(OcrCarriedHelper, ALimitEndsThePictureOrPageWithNothingKept) {
  testkit::TempDir dir;
  const std::string pdf = words_pdf({"Harbour lights", "Morning tide"});
  const std::string png = first_page_png(pdf, dir.path() / "words.png");
  ASSERT_FALSE(png.empty());
  Config config;
  config.carried = carried_program();
  config.tools = dir.path() / "tools";
  config.limits.cpu_image = 1ms;
  config.limits.cpu_page = 1ms;
  Helper helper(config);

  EXPECT_EQ(helper.image(png, "png"), fail(std::string(kTooMuchWork)));
  sources::Recognition recognition{[&](std::string_view bytes, std::string_view ext) { return helper.image(bytes, ext); },
                                   nullptr};
  auto prepared = sources::prepare("words.png", png, {}, "", recognition);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), sources::ImportError{sources::ImportError::TooMuchWork{}});

  const std::vector<std::uint64_t> asked = {1, 2};
  auto pages = helper.pdf(pdf, asked);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_TRUE(pages->pages.empty());
  EXPECT_EQ(pages->too_much_work, asked);
  EXPECT_FALSE(pages->incomplete);

  // With the usual limits the same picture reads.
  config.limits = Limits{};
  Helper usual(config);
  EXPECT_EQ(usual.image(png, "png"), std::string("Harbour lights"));
}

// The real helper, held to no more memory than it holds once started: a failed allocation ends it
// by abort, which it says first, so the picture and each page are refused as
// needing more work than allowed, not as a crash, and the log tells a limit.
TEST(OcrCarriedHelper, TheMemoryLimitIsALimitNotACrash) {
  testkit::TempDir dir;
  const std::string pdf = words_pdf({"Harbour lights", "Morning tide"});
  const std::string png = first_page_png(pdf, dir.path() / "words.png");
  ASSERT_FALSE(png.empty());
  Config config;
  config.carried = carried_program();
  config.tools = dir.path() / "tools";
  config.limits.memory = 1;
  Helper helper(config);
  std::vector<std::string> logged;
  helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
  auto picture = helper.image(png, "png");
  const std::vector<std::uint64_t> asked = {1, 2};
  auto pages = helper.pdf(pdf, asked);
  helper_stop::set_log({});
  EXPECT_EQ(picture, fail(std::string(kTooMuchWork)));
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_TRUE(pages->pages.empty());
  EXPECT_EQ(pages->too_much_work, asked);
  EXPECT_TRUE(pages->crashed.empty());
  // Told as limits, never as a crash.
  ASSERT_FALSE(logged.empty());
  for (const std::string& line : logged) EXPECT_FALSE(line.starts_with("the text reader stopped on ")) << line;
  EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                         [](const std::string& line) {
                           return line.starts_with("the text reader reached its limits on ");
                         }),
            logged.end());
}

}  // namespace
}  // namespace noxel_core::ocr
