/*
 * Checks the shared libcurl helpers on fixed input, without a handle or a transfer. A table of
 * header lines with the expected kind, status, name and value drives the first test. The other two
 * make their calls in order on one body or one error buffer, so a later expectation depends on the
 * earlier steps.
 */
#include "sources/curl_easy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace noxel_core {
namespace {

using curl_easy::HeaderLine;
using Kind = curl_easy::HeaderLine::Kind;

TEST(CurlEasyHeaderLine, ReadsStatusEndAndFields) {
  struct Case {
    std::string line;
    Kind kind;
    int status;
    std::string name;
    std::string value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::status, 200, "", ""},
      {"HTTP/2 301\r\n", Kind::status, 301, "", ""},
      {"HTTP/1.1 100 Continue\n", Kind::status, 100, "", ""},
      {"HTTP/1.1\r\n", Kind::status, 0, "", ""},                    // no space: no status
      {"HTTP/1.1 OK\r\n", Kind::status, 0, "", ""},                 // no digits
      {"HTTP/1.1 99999999999 x\r\n", Kind::status, 0, "", ""},      // too many digits for an int
      {"\r\n", Kind::end, 0, "", ""},
      {"\n", Kind::end, 0, "", ""},
      {"Location: /next\r\n", Kind::field, 0, "Location", " /next"},
      {"content-type:text/html\r\r\n", Kind::field, 0, "content-type", "text/html"},
      {"X-Empty:\r\n", Kind::field, 0, "X-Empty", ""},
      {": no name\r\n", Kind::other, 0, "", ""},
      {"no colon at all\r\n", Kind::other, 0, "", ""},
  };
  for (const auto& c : cases) {
    // All cases fail at the same source lines, so the trace says which header line was being read.
    SCOPED_TRACE(c.line);
    HeaderLine read = curl_easy::read_header_line(c.line.data(), c.line.size());
    // Every case checks all four results, so a status line must also leave the name and value
    // empty, and a field line the status at 0.
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.name, c.name);
    EXPECT_EQ(read.value, c.value);
  }
}

TEST(CurlEasyBody, StopsAtTheLimitAndKeepsWhatFits) {
  curl_easy::Body body(5);
  EXPECT_EQ(body.append("abc", 3), 3u);
  EXPECT_EQ(body.append("de", 2), 2u);  // exactly the limit
  EXPECT_FALSE(body.too_long);
  EXPECT_EQ(body.append("f", 1), 0u);  // one byte more stops the transfer
  EXPECT_TRUE(body.too_long);
  EXPECT_EQ(body.bytes, "abcde");
}

TEST(CurlEasyDescribe, PrefersTheErrorBuffersWords) {
  // Zeroed, the buffer holds an empty string, which must count as no words at all, like the null
  // buffer below.
  char errors[CURL_ERROR_SIZE] = {};
  EXPECT_EQ(curl_easy::describe(CURLE_COULDNT_CONNECT, errors), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(curl_easy::describe(CURLE_COULDNT_CONNECT, nullptr), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  std::string words = "Failed to connect to one.test port 443";
  // `copy` writes no terminating zero; the zeroed array supplies it.
  words.copy(errors, words.size());
  EXPECT_EQ(curl_easy::describe(CURLE_COULDNT_CONNECT, errors), words);
  EXPECT_EQ(curl_easy::request_failed("x"), "the request failed: x");
}

}  // namespace
}  // namespace noxel_core
