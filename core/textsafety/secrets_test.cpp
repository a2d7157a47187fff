#include "textsafety/secrets.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::secrets {
namespace {

// Token-shaped strings are built here, at run time, so no key-like literal sits in the sources.
// `mixed(n)` alternates letters and digits that are not all hex ("g7h8..."), `letters(n)` has no
// digit, `hex(n)` is a digest.
std::string mixed(std::size_t n, char first = 'g') {
  std::string s;
  // Even places take one of the 13 letters from `first` on and odd places an odd digit, so
  // mixed(6) is "g1i3k5". With 'g' the letters run from 'g' to 's', all past 'f', which keeps the
  // string from passing for a hex digest.
  for (std::size_t i = 0; s.size() < n; ++i) s.push_back(i % 2 ? static_cast<char>('0' + i % 10) : static_cast<char>(first + i % 13));
  return s;
}
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}
std::string hex(std::size_t n) {
  std::string s;
  // Steps of 7 visit all 16 digits before any repeats, as 7 and 16 share no factor: hex(8) is
  // "07e5c3a1".
  for (std::size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[(i * 7) % 16]);
  return s;
}
std::string upper_digits(std::size_t n) {
  std::string s;
  // Even places run from 'B' to 'T' in steps of two and odd places hold digits: upper_digits(4) is
  // "B1D3".
  for (std::size_t i = 0; i < n; ++i) s.push_back(i % 2 ? static_cast<char>('0' + i % 10) : static_cast<char>('B' + i % 20));
  return s;
}
// Joins pieces (GCC 12 warns wrongly about some chains of std::string additions).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (auto p : pieces) s.append(p);
  return s;
}
std::string dashes() { return std::string(5, '-'); }
// Cuts by bytes, so it fits only tokens that begin with four ASCII characters; cases with wider
// characters spell out their excerpt.
std::string ex(const std::string& s) { return s.substr(0, 4) + "***"; }

Finding f(const std::string& excerpt, const char* rule, std::uint64_t line = 1) {
  // Only these two rules mark an expected finding as personal, so another rule of that kind has to
  // be named here as well.
  bool personal = std::string(rule) == "home path" || std::string(rule) == "email address";
  return Finding{excerpt, rule, line, personal};
}

// Some cases settle which rule names a token that could fit two: a JWT after "Bearer" stays a JWT,
// and a 32-digit hex string, though a digest by shape, is reported once "Bearer" stands before it.
TEST(Secrets, RulesPositivesAndNearMisses) {
  const std::string anthropic = cat({"sk-", "ant-", mixed(40)});
  const std::string openai = cat({"sk-", mixed(45)});
  const std::string github = cat({"gh", "p_", mixed(36)});
  const std::string github_pat = cat({"github", "_pat_", mixed(60)});
  const std::string slack = cat({"xo", "xb-", mixed(30)});
  // Twenty characters in all. The case that keeps 19 of them and adds 'x' therefore has the right
  // length and differs only in its lower-case letter.
  const std::string aws = cat({"AK", "IA", upper_digits(16)});
  const std::string google = cat({"AI", "za", mixed(35)});
  const std::string jwt = cat({"ey", "J", mixed(20), ".", mixed(20), ".", mixed(10)});
  const std::string entropy = mixed(40);
  // Groups of 8, 4, 4, 4 and 12 hex digits, 36 characters with the dashes: long enough to resemble
  // a token, yet expected to give nothing.
  const std::string uuid = cat({hex(8), "-", hex(4), "-", hex(4), "-", hex(4), "-", hex(12)});

  struct Case {
    std::string name;
    std::string text;
    // Compared whole and in order, so an extra finding fails a case just as a missing one does; an
    // empty list means the text must give nothing.
    std::vector<Finding> want;
  } cases[] = {
      {"private key", cat({dashes(), "BEGIN RSA PRIVATE KEY", dashes()}), {f("----***", "private key")}},
      {"private key, other label", cat({dashes(), "BEGIN OPENSSH PRIVATE KEY", dashes(), " x"}), {f("----***", "private key")}},
      {"certificate", cat({dashes(), "BEGIN CERTIFICATE", dashes()}), {}},
      {"anthropic", "key " + anthropic, {f("sk-a***", "provider key")}},
      {"openai", openai, {f("sk-g***", "provider key")}},
      {"openai with a dot is not", cat({"sk-", mixed(20), ".", mixed(20)}), {}},
      {"github", "(" + github + ")", {f(ex(github), "github token")}},
      {"github fine-grained", github_pat, {f("gith***", "github token")}},
      {"slack", slack, {f("xoxb***", "slack token")}},
      {"slack, wrong fourth letter", cat({"xo", "xz-", letters(30)}), {}},
      {"aws", aws, {f("AKIA***", "aws key")}},
      {"aws with a lower-case letter", aws.substr(0, 19) + "x", {}},
      {"aws lower-case after Bearer", "Bearer " + aws.substr(0, 19) + "x", {f("AKIA***", "bearer token")}},
      {"google", google, {f("AIza***", "google key")}},
      {"jwt", jwt, {f("eyJg***", "jwt")}},
      {"jwt after Bearer stays jwt", "Authorization: Bearer " + jwt, {f("eyJg***", "jwt")}},
      {"jwt with an empty piece", cat({"ey", "J", mixed(30), "..", mixed(5)}), {}},
      {"high entropy", "id " + entropy, {f(ex(entropy), "high-entropy token")}},
      {"40-hex digest", "commit " + hex(40), {}},
      {"64-hex digest", hex(64), {}},
      {"32-hex after Bearer", "Bearer " + hex(32), {f(ex(hex(32)), "bearer token")}},
      {"uuid", uuid, {}},
      {"letters only", letters(40), {}},
      {"bearer letters", "Bearer " + letters(25), {f("abcd***", "bearer token")}},
      {"bearer lower case", "bearer " + letters(25), {}},
      {"bearer placeholder", "Bearer your-" + letters(25), {}},
      {"home path", "see /Users/anna/Desktop/x.md", {f("/Use***", "home path")}},
      {"linux home path", "/home/anna", {f("/hom***", "home path")}},
      {"hidden home folder", "/Users/.hidden/x", {}},
      {"empty user name", "/home//x", {}},
      {"email", "mail <anna@example.org>,", {f("anna***", "email address")}},
      {"email near misses", "@example.org a@localhost b@example.org. x/c@d.e", {}},
      {"assignment", "password = hunter2hunter", {f("hunt***", "secret assignment")}},
      {"assignment after a longer name", "DB_PASSWORD_HASH: 'abcdef123456'", {f("abcd***", "secret assignment")}},
      {"assignment, json", R"({"client_secret": "s3cr3t-value-1"})", {f("s3cr***", "secret assignment")}},
      {"assignment placeholder", "password = example123", {}},
      {"assignment too short", "password=abc1234", {}},
      {"assignment variable", "password: $DB_PASS_VALUE", {}},
      {"assignment template", "token = {{ value_here }}", {}},
      {"assignment repeated character", "password = aaaaaaaaaa", {}},
      {"keyword without a sign", "password hunter2hunter", {}},
      {"flagged token is reported once", "token=" + entropy, {f(ex(entropy), "high-entropy token")}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.want) << c.name;
}

TEST(Secrets, LinesAndDeduplication) {
  const std::string a = mixed(40);
  const std::string b = mixed(44);  // same first four characters as `a`
  // The checks below rest on equal excerpts. Should `mixed` change so that they differ, the test
  // stops here instead of failing for a misleading reason.
  ASSERT_EQ(ex(a), ex(b));
  // Same excerpt on one line: one finding; on two lines: two.
  EXPECT_EQ(scan(a + " " + b), (std::vector<Finding>{f(ex(a), "high-entropy token")}));
  // The line number keeps equal excerpts apart, so duplicates are dropped within a line but not
  // across lines.
  EXPECT_EQ(scan(a + "\n" + b), (std::vector<Finding>{f(ex(a), "high-entropy token", 1), f(ex(b), "high-entropy token", 2)}));
  // Empty lines count, a carriage return before a line feed is part of the break, and a final line
  // feed starts no line.
  EXPECT_EQ(scan("one\r\n\r\n" + a + "\r\n"), (std::vector<Finding>{f(ex(a), "high-entropy token", 3)}));
  EXPECT_TRUE(scan("").empty());
  // Order within a line: token rules, then personal data, then assignments.
  std::string line = "anna@example.org " + a + " password=" + letters(5) + "123";
  // The assigned value is "abcde123", eight characters, one more than the "abc1234" that an
  // earlier case expects to be ignored as too short.
  EXPECT_EQ(scan(line), (std::vector<Finding>{f("anna***", "email address"), f(ex(a), "high-entropy token"),
                                              f("abcd***", "secret assignment")}));
}

// In "password:password:hunter2hunter" the first sign's value is "password:hunter2hunter" and the
// second's is "hunter2hunter", so both are reported. Each value is judged by itself: "xxxx" in the
// longer one does not silence the shorter one, and a shorter one made of a single repeated
// character does not silence the longer.
TEST(Secrets, AssignedValuesThatOverlapOrShareTheLine) {
  const std::string entropy = mixed(40);
  // A no-break space in UTF-8. If it did not end the value, "hunter2" would grow past its seven
  // characters and be reported.
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string name;
    std::string text;
    std::vector<Finding> want;
  } cases[] = {
      // A value runs over later signs to the next value end, so values overlap.
      {"a sign inside a value", "password:password:hunter2hunter",
       {f("pass***", "secret assignment"), f("hunt***", "secret assignment")}},
      {"a marker in the longer value only", "token=xxxxabcd:secret=abcdefgh1234", {f("abcd***", "secret assignment")}},
      {"a marker before the value", "passwordxxxx=abcdefgh12", {f("abcd***", "secret assignment")}},
      {"one repeated character in the shorter value only", "password=aaaaaaaa:password=bbbbbbbb",
       {f("aaaa***", "secret assignment")}},
      {"same excerpt twice on a line", "password=abcd1111 password=abcd2222", {f("abcd***", "secret assignment")}},
      {"a value a word rule already named", entropy + " password: " + entropy, {f(ex(entropy), "high-entropy token")}},
      {"signs and quotes before the value", "password = = \"hunter2hunter\"", {f("hunt***", "secret assignment")}},
      {"a wide space ends the value", "password=hunter2" + nbsp + "hunter", {}},
      // Four bytes of two-byte characters are two characters: the excerpts go on past them.
      {"values alike in their first four bytes only",
       "password=\xC3\xA9\xC3\xA9" "ab1234 password=\xC3\xA9\xC3\xA9" "cd1234",
       {f("\xC3\xA9\xC3\xA9" "ab***", "secret assignment"), f("\xC3\xA9\xC3\xA9" "cd***", "secret assignment")}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.want) << c.name;
}

// The 0x0e bytes differ from '.' (0x2e) only in bit 0x20, the bit that separates upper from lower
// case in ASCII. Matching that merely sets this bit would take three of them for the marker "..."
// and lose the finding. Two asterisks are likewise no marker, while `placeholder` is expected to
// accept four.
TEST(Secrets, KeywordsAndMarkersInAnyCaseAndAtTheLineEnd) {
  const std::vector<Finding> found{f("hunt***", "secret assignment")};
  struct Case {
    std::string text;
    std::vector<Finding> want;
  } cases[] = {
      {"PassWord=hunter2hunter", found},
      {"db_PASSWD: hunter2hunter", found},
      {"x-Api-Key: hunter2hunter", found},
      {"API_KEY=hunter2hunter", found},
      {"ApiKey = 'hunter2hunter'", found},
      {"AWS_ACCESS_KEY=hunter2hunter", found},
      {"my_private_KEY=hunter2hunter", found},
      {"Authorization: hunter2hunter", found},
      {"refresh_TOKEN=hunter2hunter", found},
      {"client_SECRET=hunter2hunter", found},
      // Near misses: a keyword cut by the run's start or a byte that is not part of it.
      {"api key=hunter2hunter", {}},
      {"passw0rd=hunter2hunter", {}},
      {"toke=hunter2hunter", {}},
      // Markers in either case, also in the last bytes of the line.
      {"password=hunter2hunterXXXX", {}},
      {"password=hunter2hunterYour", {}},
      {"password=hunter2hunter...", {}},
      {"password=hunter2hunter\x0e\x0e\x0e", {f("hunt***", "secret assignment")}},
      {"password=hunter2hunter**", {f("hunt***", "secret assignment")}},
      // A value whose first characters are not ASCII.
      {"password=\xC3\xA9t\xC3\xA9hunter2", {f("\xC3\xA9t\xC3\xA9h***", "secret assignment")}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.want) << c.text;
}

TEST(Secrets, OneLongLineOfSignsIsOneFinding) {
  // Every sign's value runs to the line's end; each is looked at without walking it again.
  std::string line;
  while (line.size() < 1000 * 1000) line += "password:";
  // Nine bytes are added until the line reaches a million, which makes 111,112 signs and 1,000,008
  // bytes. Walking each value to the line's end would take over 55 billion steps; that would show
  // as a very slow test, since only the findings are compared. The excerpts are all "pass***", so
  // each line keeps one.
  EXPECT_EQ(scan(line + "\n" + line), (std::vector<Finding>{f("pass***", "secret assignment", 1),
                                                            f("pass***", "secret assignment", 2)}));
}

// The accepted values either open like a template or variable, contain a marker in any letter
// case, or repeat one character. The two-character "\xC3\xA9\xC3\xA9" shows that repetition is
// judged by characters, as its bytes differ; "aaaaaaab" shows that one different character is
// enough to refuse.
TEST(Secrets, Placeholder) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"[token]", true}, {"{{x}}", true}, {"$HOME", true}, {"%s", true}, {"<key>", true},
      {"YOUR-KEY-HERE", true}, {"my-Example-1", true}, {"abXXXXcd", true}, {"ChangeMe!", true},
      {"ab****cd", true}, {"abc...", true}, {"zzzzzzzz", true}, {"\xC3\xA9\xC3\xA9", true},
      {"hunter22", false}, {"aaaaaaab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(placeholder(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace noxel_core::secrets
