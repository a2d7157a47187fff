/*
 * Exercises the quotation lookup end to end: snapshots are written to a temporary folder, a store
 * is opened over them, and the answers of find_span are compared as the text debug() gives. Tables
 * of cases cover the forms of a reference, its refusals and the matching of text; collapse is also
 * checked directly. The folder has to exist while the store is queried, since pages are read from
 * it during the lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/sources.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::sources {
namespace {

// A store of these sources, written into `dir` as snapshots (the lookup reads a source's pages
// from its stored snapshot).
SourceStore stored(const testkit::TempDir& dir, const std::vector<std::pair<std::string, std::vector<std::string>>>& sources) {
  for (const auto& [id, pages] : sources) {
    Snapshot s;
    s.id = id;
    s.name = id + ".txt";
    s.ext = "txt";
    s.sha256 = std::string(64, 'a');
    s.pages = pages;
    // open() refuses a snapshot whose id differs from the name of its folder, so both are made
    // from the same id.
    fs::create_directories(dir.path() / "sources" / id);
    testkit::write_file(dir.path() / "sources" / id / "snapshot.json", s.to_json());
  }
  return SourceStore::open(dir.path()).value();
}

SourceStore quoted_sources(const testkit::TempDir& dir) {
  // The literal is split after \x9C because a hex escape takes every hex digit that follows, and B
  // and E are hex digits too.
  return stored(dir, {{"src-3", {"The budget for\nQ3 is   FIXED.\r\n\tSee the annex."}},
                      {"src-12", {"Page one speaks of apples.", "Page two speaks of \xC3\x9C" "BER pears.", "   "}}});
}

TEST(SourceSpan, ReferencesAndTheirRefusals) {
  const testkit::TempDir dir;
  const SourceStore store = quoted_sources(dir);
  struct Case {
    std::string reference;
    std::string quotation;
    std::string outcome;
  };
  // The two largest page numbers differ by one: the first fits 64 bits and fails as a page, the
  // second overflows and fails as a reference.
  const Case cases[] = {
      {"src-3", "budget for q3 is fixed", "Found"},
      {"src-3#p1", "  THE budget\n\nFOR q3 ", "Found"},
      {"src-3#p+1", "see the annex.", "Found"},
      {"src-3#p2", "budget", R"(NoSuchPage("src-3", 2))"},
      {"src-3#p0", "budget", R"(NoSuchPage("src-3", 0))"},
      {"src-3#p18446744073709551615", "budget", R"(NoSuchPage("src-3", 18446744073709551615))"},
      {"src-3#p18446744073709551616", "budget", R"(NotAReference("src-3#p18446744073709551616"))"},
      {"src-3#p", "budget", R"(NotAReference("src-3#p"))"},
      {"src-3#px", "budget", R"(NotAReference("src-3#px"))"},
      {"src-3#p-1", "budget", R"(NotAReference("src-3#p-1"))"},
      {"src-3#p1#p1", "budget", R"(NotAReference("src-3#p1#p1"))"},
      {"src-", "budget", R"(NotAReference("src-"))"},
      {"doc-3", "budget", R"(NotAReference("doc-3"))"},
      {"#p1", "budget", R"(NotAReference("#p1"))"},
      {"src-9", "budget", R"(NoSuchSource("src-9"))"},
      {"SRC-3", "budget", R"(NotAReference("SRC-3"))"},
      {"src-03", "budget", R"(NoSuchSource("src-03"))"},
      {"src-3", " \n\t ", "NothingQuoted"},
      {"src-3", "", "NothingQuoted"},
      {"src-3", "budget is fixed", "NotFound"},
      {"src-12", "\xC3\xBC" "ber pears", "Found"},
      {"src-12#p1", "\xC3\xBC" "ber pears", "NotFound"},
      {"src-12#p2", "speaks of \xC3\xBC" "ber", "Found"},
      {"src-12", "apples. page two", "NotFound"},  // a quotation never spans two pages
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.find_span(c.reference, c.quotation).debug(), c.outcome) << c.reference << " / " << c.quotation;
}

TEST(SourceSpan, CollapseJoinsWhiteSpaceAndLowerCases) {
  struct Case {
    std::string text;
    std::string collapsed;
  };
  const Case cases[] = {
      {"  A\r\n\tB  ", "a b"},
      {"\xE2\x80\xA8x\xC2\xA0\xE3\x80\x80Y\xC2\x85", "x y"},  // line separator, no-break and ideographic spaces, NEL
      {"STRASSE Stra\xC3\x9F" "e \xC4\xB0", "strasse stra\xC3\x9F" "e i\xCC\x87"},
      {"", ""},
      {" \n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse(c.text), c.collapsed) << c.text;
}

TEST(SourceSpan, RepetitiveTextIsSearchedCorrectly) {
  // Partial matches that overlap: a search that gives up on them would miss the quotation.
  const testkit::TempDir dir;
  const SourceStore store = stored(dir, {{"src-1", {std::string(5000, 'a') + "aab" + std::string(10, 'a'), "abababca"}}});
  // After 100 matched letters each further "a" mismatches the "b", falls back to 99 and matches up
  // to 100 again, until the "b" after the run completes the quotation.
  EXPECT_EQ(store.find_span("src-1#p1", std::string(100, 'a') + "b").debug(), "Found");
  EXPECT_EQ(store.find_span("src-1#p1", std::string(100, 'a') + "c").debug(), "NotFound");
  EXPECT_EQ(store.find_span("src-1#p2", "ababca").debug(), "Found");
  // Six letters match, then "c" sends the match back through 4 and 2 to 0, and the page ends soon
  // after.
  EXPECT_EQ(store.find_span("src-1#p2", "abababab").debug(), "NotFound");
}

}  // namespace
}  // namespace noxel_core::sources
