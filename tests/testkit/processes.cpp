/*
 * Reads process state from /proc and steers children with signals and waitid, leaving a child's
 * exit status for its owner to collect.
 */
#include "testkit/processes.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testkit {

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the command name, which is in parentheses and may hold anything.
  auto close = stat.rfind(')');
  // In "42 (a) b) Z 1" the last ')' is followed by a space, so close + 2 lands on the state letter
  // Z. Text that ends before that letter counts as gone.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool process_ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool end_child_from_outside(pid_t pid) {
  if (::kill(pid, SIGKILL) != 0) return false;
  siginfo_t info{};
  // WNOWAIT keeps the child waitable, and a wait cut short by a signal starts again.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return true;
}

bool hold_child_still(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace testkit
