#include "sources/helper_stop.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::helper_stop {
namespace {

// What tell_end logs, line by line.
std::vector<std::string> told(std::string_view on, const End& end, std::string_view said) {
  std::vector<std::string> lines;
  set_log([&](std::string_view line) { lines.emplace_back(line); });
  tell_end("the helper", on, "helper", end, said);
  set_log({});
  return lines;
}

// Each kind of end has its own first line, and what the helper said follows, a line at a time.
TEST(HelperStop, EachEndIsToldWithWhatTheHelperSaid) {
  const struct {
    End end;
    std::string said;
    std::vector<std::string> lines;
  } cases[] = {
      {{End::Kind::Exited, 1, {}}, "first\nsecond\n",
       {"the helper stopped on a.pdf: exit status 1", "helper: first", "helper: second"}},
      {{End::Kind::Signal, SIGSEGV, {}}, "", {"the helper stopped on a.pdf: signal 11 (SIGSEGV)",
                                              "the helper said nothing on its error output"}},
      {{End::Kind::Signal, SIGABRT, {}}, "Out of memory\n",
       {"the helper reached its limits on a.pdf: signal 6 (SIGABRT)", "helper: Out of memory"}},
      {{End::Kind::Signal, SIGABRT, {}}, "[cmark] calloc returned null pointer, aborting\n",
       {"the helper reached its limits on a.pdf: signal 6 (SIGABRT)",
        "helper: [cmark] calloc returned null pointer, aborting"}},
      {{End::Kind::Signal, SIGXCPU, {}}, "", {"the helper reached its limits on a.pdf: signal 24 (SIGXCPU)",
                                              "the helper said nothing on its error output"}},
      {{End::Kind::TimedOut, 0, {}}, "on page 3",
       {"the helper was still running on a.pdf at its deadline and was ended", "helper: on page 3"}},
      {{End::Kind::Ended, 0, "it sent too much"}, "",
       {"the helper was ended on a.pdf: it sent too much", "the helper said nothing on its error output"}},
  };
  for (const auto& c : cases) EXPECT_EQ(told("a.pdf", c.end, c.said), c.lines);
  // A long line is told in pieces of 240 bytes.
  const auto lines = told("a.pdf", {End::Kind::Exited, 2, {}}, std::string(500, 'x'));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "helper: " + std::string(240, 'x'));
  EXPECT_EQ(lines[3], "helper: " + std::string(20, 'x'));
}

TEST(HelperStop, AnEndIsReadFromItsStatusOrItsRun) {
  const auto ended = [](int code) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (code < 0) ::raise(-code);
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return from_status(status);
  };
  End end = ended(3);
  EXPECT_EQ(end.kind, End::Kind::Exited);
  EXPECT_EQ(end.number, 3);
  end = ended(-SIGTERM);
  EXPECT_EQ(end.kind, End::Kind::Signal);
  EXPECT_EQ(end.number, SIGTERM);
  EXPECT_EQ(from_run(true, SIGKILL, 0).kind, End::Kind::TimedOut);
  EXPECT_EQ(from_run(false, SIGSEGV, 0).kind, End::Kind::Signal);
  EXPECT_EQ(from_run(false, 0, 4).number, 4);
}

// Nothing of the program's environment reaches the log through what a helper said: a value of 8
// bytes or more is replaced wherever it stands, and so is the end of one that a kept tail starts
// with; shorter values (words any text may hold) stay.
TEST(HelperStop, WhatAHelperSaidCarriesNothingOfTheEnvironment) {
  std::string planted = "planted";
  for (int i = 0; i < 3; ++i) planted += "-" + std::to_string(::getpid() * 17 + i);
  ASSERT_EQ(::setenv("NOXEL_PLANTED_SECRET", planted.c_str(), 1), 0);
  ASSERT_EQ(::setenv("NOXEL_PLANTED_SHORT", "short", 1), 0);
  EXPECT_EQ(without_environment("key " + planted + " and " + planted + "!"), "key [environment] and [environment]!");
  EXPECT_EQ(without_environment(planted.substr(5) + " then a short word"), "[environment] then a short word");
  const auto lines = told("a.pdf", {End::Kind::Signal, SIGSEGV, {}}, "read " + planted + "\n" + std::string(235, 'y') + planted);
  for (const std::string& line : lines) EXPECT_EQ(line.find(planted.substr(0, 12)), std::string::npos) << line;
  EXPECT_EQ(lines[1], "helper: read [environment]");
  ::unsetenv("NOXEL_PLANTED_SECRET");
  ::unsetenv("NOXEL_PLANTED_SHORT");
}

// A document named for this thread is what an end is told on, while it is named; nested names
// give way to the one before them.
TEST(HelperStop, TheDocumentIsToldByItsName) {
  EXPECT_EQ(document("a .pdf document"), "a .pdf document");
  {
    const Reading outer("Report.pdf");
    EXPECT_EQ(document("a .pdf document"), "Report.pdf");
    {
      const Reading inner("Logo.png");
      EXPECT_EQ(document("a picture"), "Logo.png");
    }
    EXPECT_EQ(document("a .pdf document"), "Report.pdf");
  }
  EXPECT_EQ(document("a .pdf document"), "a .pdf document");
}

}  // namespace
}  // namespace noxel_core::helper_stop
