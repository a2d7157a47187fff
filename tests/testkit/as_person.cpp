/*
 * Runs a test's work directly, or as root hands over the folder, forks a child that drops to an
 * ordinary user, and collects its text through a pipe.
 */
#include "testkit/as_person.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testkit {

std::string as_person(const std::filesystem::path& give, const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  EXPECT_EQ(::lchown(give.c_str(), kPersonUid, kPersonUid), 0) << give;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(give))
    EXPECT_EQ(::lchown(entry.path().c_str(), kPersonUid, kPersonUid), 0) << entry.path();
  int said[2];
  if (::pipe(said) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    // Groups are dropped before the user, since setuid gives up the right to change them.
    std::string text = "(could not become another user)";
    if (::setgroups(0, nullptr) == 0 && ::setgid(kPersonUid) == 0 && ::setuid(kPersonUid) == 0) text = work();
    (void)!::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  char chunk[512];
  // Reading to the end comes before waitpid, so a long answer cannot block the child on a full
  // pipe.
  for (ssize_t got; (got = ::read(said[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(said[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return text;
}

}  // namespace testkit
