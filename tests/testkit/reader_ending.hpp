// A reader process ended by another hand, for the tests of what takes its place.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include "sources/reader.hpp"
#include "testkit/processes.hpp"

namespace testkit {

// Ends from outside the reader a document is sent to, at the moment given (before the request is
// sent: the reader is found dead; after: it dies with the document), the first `times` times. A
// reader to be ended after the request is held still from before it, so that it cannot have
// answered the document first. `ended` counts the readers ended so far.
struct ReaderEnding {
  ReaderEnding(bool sent, int times) {
    noxel_core::reader::watch_requests([this, sent, times](pid_t reader, bool now_sent) {
      if (ended >= times) return;
      if (sent && !now_sent) {
        EXPECT_TRUE(hold_child_still(reader));
        return;
      }
      if (now_sent != sent) return;
      ++ended;
      EXPECT_TRUE(end_child_from_outside(reader));
    });
  }
  ~ReaderEnding() { noxel_core::reader::watch_requests({}); }
  ReaderEnding(const ReaderEnding&) = delete;
  ReaderEnding& operator=(const ReaderEnding&) = delete;

  int ended = 0;
};

}  // namespace testkit
