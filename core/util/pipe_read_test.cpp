#include "util/pipe_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

namespace noxel_core::pipe_read {
namespace {

std::pair<fd::Fd, fd::Fd> a_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {fd::Fd(ends[0]), fd::Fd(ends[1])};
}

// A writer that says far more than a pipe holds on the side while the answer waits keeps going:
// the side pipe is drained during the wait, and its last bytes are what is kept.
TEST(PipeRead, TheSidePipeIsDrainedWhileWaitingAndKeepsItsLastBytes) {
  auto [answer, answer_writer] = a_pipe();
  auto [side, side_writer] = a_pipe();
  Tail tail(std::move(side), 4096);
  std::thread writer([&, w = answer_writer.get(), s = side_writer.get()] {
    const std::string chatter(1 << 20, 'x');
    ASSERT_TRUE(fd::write_all(s, chatter));
    ASSERT_TRUE(fd::write_all(s, "the last words"));
    ASSERT_TRUE(fd::write_all(w, "!"));
  });
  auto waited = wait_readable(answer.get(), std::chrono::minutes(5), &tail);
  writer.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, Waited::Readable);
  side_writer.reset();
  const std::string kept = tail.text();
  EXPECT_EQ(kept.size(), 4096u);
  EXPECT_TRUE(kept.ends_with("xxthe last words"));
  // At the side pipe's end it is closed, and what was kept stays.
  EXPECT_EQ(tail.fd(), -1);
  EXPECT_EQ(tail.text(), kept);
}

// A silent pipe times out; a closed writer makes the pipe readable (its end is read next).
TEST(PipeRead, WaitsUntilBytesOrTheEndOrTheDeadline) {
  auto [answer, writer] = a_pipe();
  auto silent = wait_readable(answer.get(), std::chrono::milliseconds(20));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, Waited::TimedOut);
  writer.reset();
  auto ended = wait_readable(answer.get(), std::chrono::minutes(5));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, Waited::Readable);
  char c;
  EXPECT_EQ(fd::read_some(answer.get(), &c, 1).value(), 0u);
  // A short output is kept whole.
  auto [side, side_writer] = a_pipe();
  Tail tail(std::move(side), 4096);
  ASSERT_TRUE(fd::write_all(side_writer.get(), "short"));
  EXPECT_EQ(tail.text(), "short");
}

}  // namespace
}  // namespace noxel_core::pipe_read
