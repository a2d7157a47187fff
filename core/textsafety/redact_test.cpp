#include "textsafety/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace noxel_core::redact {
namespace {

std::string mixed(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s.push_back(i % 2 ? static_cast<char>('0' + i % 10) : static_cast<char>('g' + i % 13));
  return s;
}
std::string hex(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[(i * 7) % 16]);
  return s;
}

TEST(Redact, Words) {
  const std::string uuid = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"(anna@example.org),", "([email]),"},
      {"@example.org", "[email]"},
      {"anna@localhost", "anna@localhost"},
      {"\"" + mixed(40) + "\";", "\"[token]\";"},
      {hex(32), "[token]"},
      {hex(128), "[token]"},
      {hex(40), hex(40)},
      {hex(64), hex(64)},
      {uuid, uuid},
      {mixed(31), mixed(31)},
      {mixed(40) + ".", mixed(40) + "."},  // the dot is not trimmed, so the core is not a token
      {"", ""},
      {"::", "::"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_word(c.in), c.out) << c.in;
}

TEST(Redact, TextKeepsLayout) {
  EXPECT_EQ(scrub_str("open /Users/me/Desktop/x.md now", "/Users/me"), "open ~/Desktop/x.md now");
  EXPECT_EQ(scrub_str("open /Users/me/Desktop/x.md", ""), "open /Users/me/Desktop/x.md");
  EXPECT_EQ(scrub_str("a  b\tmail me@x.io\n", ""), "a  b\tmail [email]\n");
  EXPECT_EQ(scrub_str("  " + mixed(33) + "\xE3\x80\x80x", ""), "  [token]\xE3\x80\x80x");  // ideographic space
  EXPECT_EQ(scrub_str("", "/home/me"), "");
}

TEST(Redact, ValueDropsSensitiveMembers) {
  auto in = json::Value::parse(R"({"name": "me@x.io", "token": "t", "nested": {"password": "p", "ok": [1, "/home/me/a"]}, "apiKey": 1})");
  auto want = json::Value::parse(R"({"name": "[email]", "nested": {"ok": [1, "~/a"]}})");
  EXPECT_EQ(scrub_value(in, "/home/me"), want);

  json::Ordered ordered = json::Ordered::parse(R"({"z": 1, "headers": {}, "a": "x"})");
  EXPECT_EQ(json::compact(scrub_value(ordered, "")), R"({"z":1,"a":"x"})");
}

TEST(Redact, ValueCarriedAsWrittenTextIsScrubbedAsItsValue) {
  const json::Value rows = json::Value::parse(R"([{"model":"/home/me/m","token":"t"},{"n":1}])");
  const json::Ordered record = json::Ordered::parse(R"({"z":"/home/me/z","password":"p","a":1})");
  const json::Value in = {{"rows", json::prewritten(json::compact(rows))}, {"record", json::written(record)}};
  const json::Value out = scrub_value(in, "/home/me");
  EXPECT_EQ(json::compact(out), R"({"record":{"z":"~/z","a":1},"rows":[{"model":"~/m"},{"n":1}]})");
  // Still carried as text, so the answer stays as cheap to copy and write.
  EXPECT_TRUE(out["rows"].is_binary());
  EXPECT_TRUE(out["record"].is_binary());
}

}  // namespace
}  // namespace noxel_core::redact
