/*
 * Checks the exact text AppLog produces and the files it leaves behind. The first test turns a
 * category, message and time into a tab-separated line without touching the disk; the others work
 * in a fresh temporary folder and cover appending, rotation, export, symbolic links and refusals.
 * Several of them write straight into the log folder, past AppLog's own cleaning of messages, to
 * set up sizes and contents for the next call to meet. Whole strings are compared, so a change of
 * wording, limit or order fails here.
 */
#include "process/applog.hpp"

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"
#include "testkit/refusal.hpp"

namespace noxel_core::applog {
namespace {

using testkit::read_file;
using testkit::write_file;

// Even places take letters from g to s and odd places take digits, giving "g1i3k5" and so on. The
// result is one unbroken run without a word in it, which the line is expected to show as [token].
std::string mixed(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s.push_back(i % 2 ? static_cast<char>('0' + i % 10) : static_cast<char>('g' + i % 13));
  return s;
}

TEST(AppLog, Line) {
  AppLog log("/data", "/home/me");
  std::string long_message, long_want = "5\t", accented = std::string(299, 'm'), accented_want = "5\t\t";
  for (int i = 0; i < 100; ++i) long_message.append("abcd ");
  // A category is cut to 40 characters and a message to 300. The message is 500 bytes of "abcd ",
  // so the cut falls just after a space and that space stays: the ends are trimmed before the cut,
  // not after it.
  long_want.append(40, 'c').append("\t").append(long_message.substr(0, 300)).append("\n");
  // Each accented letter is two bytes, so the message has 301 characters in 303 bytes. The
  // expected text keeps 299 plus one whole letter: the limit counts characters, and a cut never
  // leaves half of one.
  accented.append("\xC3\xA9\xC3\xA9");
  accented_want.append(299, 'm').append("\xC3\xA9\n");
  EXPECT_EQ(log.dir(), fs::path("/data/log"));
  struct Case {
    std::string category;
    std::string message;
    std::string want;
  } cases[] = {
      {"app start/ui-x", "  hello\n\tworld ", "5\tappstartuix\thello world\n"},
      {"app.start", "opened /home/me/Desktop/x.md for me@example.org", "5\tapp.start\topened ~/Desktop/x.md for [email]\n"},
      {"a", "password = hunter2hunter", "5\ta\t[withheld: looked like a secret]\n"},
      {"a", "read /home/other/notes.md", "5\ta\tread /home/other/notes.md\n"},
      {"a", "key " + mixed(40), "5\ta\tkey [token]\n"},
      {std::string(60, 'c'), long_message, long_want},
      {"", accented, accented_want},
  };
  for (const auto& c : cases) EXPECT_EQ(log.line(c.category, c.message, 5), c.want) << c.message;
}

TEST(AppLog, WriteAppendsAndRotatesAboveTheLimit) {
  testkit::TempDir tmp;
  AppLog log(tmp.path(), "");
  ASSERT_TRUE(log.write("app.start", "one", 1));  // creates the folder
  ASSERT_TRUE(log.write("app.start", "two", 2));
  const fs::path current = log.dir() / "app.log";
  const fs::path previous = log.dir() / "app.log.1";
  EXPECT_EQ(read_file(current), "1\tapp.start\tone\n2\tapp.start\ttwo\n");

  // A file of exactly kRotateAbove bytes still takes the entry. The 9 bytes added are "3", tab,
  // "a", tab, "kept" and the newline.
  write_file(current, std::string(kRotateAbove, 'x'));
  ASSERT_TRUE(log.write("a", "kept", 3));
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(fs::file_size(current), kRotateAbove + 9);

  // One byte more and the next write moves the whole file to app.log.1 first, so the new app.log
  // holds that entry alone.
  write_file(current, std::string(kRotateAbove + 1, 'y'));
  ASSERT_TRUE(log.write("a", "new", 4));
  EXPECT_EQ(fs::file_size(previous), kRotateAbove + 1);
  EXPECT_EQ(read_file(current), "4\ta\tnew\n");
}

TEST(AppLog, WriteFailsWhenTheFolderCannotBeMade) {
  testkit::TempDir tmp;
  // A regular file stands where the data folder should be, so the log folder inside it cannot be
  // made.
  write_file(tmp / "data", "a file");
  auto written = AppLog(tmp / "data", "").write("a", "b", 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "cannot create " + (tmp / "data" / "log").string() + ": Not a directory (os error 20). A part of that path is a file, not a folder.");
}

TEST(AppLog, Export) {
  testkit::TempDir tmp;
  AppLog log(tmp.path(), "/home/me");
  const std::string header = "Fernhive log for a bug report. It holds no briefs, results, file names or keys.\n\n";

  // Nothing has been logged yet, so the export has to succeed with no log files to read. Facts
  // pass through the same shortening of the home folder as messages do.
  auto empty = log.export_log({{"Version", "1.0"}, {"Folder", "/home/me/x"}}, 77);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, log.dir() / "fernhive-log-77.txt");
  EXPECT_EQ(read_file(*empty), header + "Version: 1.0\nFolder: ~/x\n\n");

  // The older file must come first in the export, so that entries stay in time order.
  write_file(log.dir() / "app.log.1", "1\ta\told\n");
  write_file(log.dir() / "app.log", "2\ta\tnew\n");
  auto full = log.export_log({}, 78);
  ASSERT_TRUE(full);
  EXPECT_EQ(read_file(*full), header + "\n1\ta\told\n2\ta\tnew\n");

  // A file that is not UTF-8 text is left out.
  write_file(log.dir() / "app.log.1", "bad \xff\n");
  EXPECT_EQ(read_file(*log.export_log({}, 79)), header + "\n2\ta\tnew\n");
}

TEST(AppLog, LinksPlantedInTheLogFolderAreNeverFollowed) {
  testkit::TempDir tmp;
  AppLog log(tmp / "data", "");
  const fs::path private_file = tmp / "private.txt";
  const fs::path outside_file = tmp / "outside.txt";
  // The text is a well-formed log entry, so nothing but the refusal to follow links can keep it
  // out of the export.
  write_file(private_file, "1\ta\tthe private text\n");
  write_file(outside_file, "outside");
  fs::create_directories(log.dir());
  fs::create_symlink(private_file, log.dir() / "app.log");
  fs::create_symlink(private_file, log.dir() / "app.log.1");
  fs::create_symlink(outside_file, log.dir() / "fernhive-log-5.txt");

  // The export reads neither link and writes beside the one that holds its name.
  auto exported = log.export_log({}, 5);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, log.dir() / "fernhive-log-5 2.txt");
  EXPECT_EQ(read_file(*exported).find("private"), std::string::npos);
  // A second export in the same second is a new file too.
  auto again = log.export_log({}, 5);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, log.dir() / "fernhive-log-5 3.txt");

  // An entry replaces the link to app.log with a file of its own.
  ASSERT_TRUE(log.write("a", "entry", 6));
  EXPECT_FALSE(fs::is_symlink(log.dir() / "app.log"));
  EXPECT_EQ(read_file(log.dir() / "app.log"), "6\ta\tentry\n");
  EXPECT_EQ(read_file(private_file), "1\ta\tthe private text\n");
  EXPECT_EQ(read_file(outside_file), "outside");

  // A linked log folder is refused for entries and exports alike.
  fs::remove_all(log.dir());
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", log.dir());
  const std::string refusal = log.dir().string() + " is a symbolic link";
  EXPECT_EQ(testkit::refusal(log.write("a", "entry", 7)), refusal);
  EXPECT_EQ(testkit::refusal(log.export_log({}, 7)), refusal);
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(AppLog, ExportRefusesSecrets) {
  testkit::TempDir tmp;
  AppLog log(tmp.path(), "");
  const std::string refused = "The log looked like it held a secret, so it was not exported";
  // Facts come from the caller and never went through a log line, so the export has to check them
  // as well.
  auto by_fact = log.export_log({{"Connections", "password: hunter2hunter"}}, 1);
  ASSERT_FALSE(by_fact);
  EXPECT_EQ(by_fact.error(), refused);
  EXPECT_FALSE(fs::exists(log.dir() / "fernhive-log-1.txt"));

  // Written directly because an entry made through AppLog would be cleaned first; the export must
  // judge what the file really holds.
  write_file(log.dir() / "app.log", "1\ta\tBearer abcdefghijklmnopqrstuvwxyzabcd\n");
  auto by_line = log.export_log({}, 2);
  ASSERT_FALSE(by_line);
  EXPECT_EQ(by_line.error(), refused);
  EXPECT_FALSE(fs::exists(log.dir() / "fernhive-log-2.txt"));

  // Personal data alone does not stop the export.
  write_file(log.dir() / "app.log", "1\ta\tread /home/other/x\n");
  EXPECT_TRUE(log.export_log({}, 3));
}

}  // namespace
}  // namespace noxel_core::applog
