/*
 * Tests the request head reader on literal heads: where a head ends, what a well-formed request
 * yields, and which heads are refused with which status. Heads given to parse leave out the
 * closing blank line, as parse requires. Refusals run through one table that checks the status and
 * that some reason is given, but not its wording.
 */
#include "util/http_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noxel_core {
namespace {

TEST(HttpHead, FindsWhereTheHeadEnds) {
  // The request line takes 14 bytes and the two line breaks 4 more; "body" is not counted.
  EXPECT_EQ(http_head::head_length("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(http_head::head_length("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  EXPECT_EQ(http_head::head_length(""), std::nullopt);
}

TEST(HttpHead, ReadsTheRequestLineTheFieldsAndTheDeclaredLength) {
  // The length is declared twice in different case with equal values, which must pass. Host has
  // extra blanks to trim, and "%20" must come back undecoded.
  auto head = http_head::parse("POST /ipc/app_info?a=1 HTTP/1.1\r\nHost:  127.0.0.1:5 \r\nX-Name: Q3%20r\r\n"
                               "Content-Length: 12\r\ncontent-length: 12");
  ASSERT_TRUE(head) << head.error().why;
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/ipc/app_info?a=1");
  EXPECT_EQ(head->path, "/ipc/app_info");
  EXPECT_EQ(head->query, "a=1");
  EXPECT_EQ(head->content_length, 12u);
  ASSERT_NE(head->header("host"), nullptr);
  EXPECT_EQ(*head->header("host"), "127.0.0.1:5");
  EXPECT_EQ(*head->header("x-name"), "Q3%20r");
  EXPECT_EQ(head->header("cookie"), nullptr);
}

TEST(HttpHead, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"HELLO", 400},
      {"GET /", 400},
      {"GET / HTTP/2.0", 400},
      {"G(T / HTTP/1.1", 400},
      {"GET http://elsewhere/ HTTP/1.1", 400},
      {"GET /a\x01 HTTP/1.1", 400},
      {"GET / HTTP/1.1\r\nHost : x", 400},
      {"GET / HTTP/1.1\r\n: x", 400},
      {"GET / HTTP/1.1\r\nno colon", 400},
      {"GET / HTTP/1.1\r\nX: a\rb", 400},
      {"GET / HTTP/1.1\r\nX: a\x7F", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 501},
  };
  for (const auto& entry : cases) {
    auto head = http_head::parse(entry.head);
    // Must end the test on a wrongly accepted head, because error() may not be called on an
    // expected that holds a value.
    ASSERT_FALSE(head) << entry.head;
    EXPECT_EQ(head.error().status, entry.status) << entry.head;
    EXPECT_FALSE(head.error().why.empty());
  }
}

}  // namespace
}  // namespace noxel_core
