/*
 * Builds presentations in memory, record by record, and checks the pages, notes and refusals that
 * the reader gives for them. Small helpers make single records, and Deck strings them into a
 * document stream, with the offsets each record got feeding the directories and edits added after
 * it. Most tests go through read_ppt on a whole compound file; those on text atoms and nesting
 * call children, record_text and texts_in directly. The expected sentences are written out here,
 * so a changed wording in the reader shows up as a failure.
 */
#include "sources/legacy_ppt.hpp"

#include <gtest/gtest.h>

#include "testkit/compound_writer.hpp"

namespace noxel_core::legacy {
namespace legacy_ppt_test {

using namespace testkit;
using Pages = std::vector<std::string>;

const std::string kNotesNote =
    "Speaker notes and comments were not read, and slides that are hidden in the presentation were kept";
const std::string kOrderNote =
    "The table that gives the order of the slides could not be read, so the slides are in the order they are "
    "stored in the file";

std::string chars_atom(std::u16string_view text) { return ppt_record(4000, utf16le(text)); }
std::string bytes_atom(std::string_view text) { return ppt_record(4008, text); }
// The default instance 0 matters for type 4080: the reader accepts a slide list only with that
// instance.
std::string container(std::uint16_t type, std::string_view inside, std::uint16_t instance = 0) {
  return ppt_record(type, inside, instance, true);
}
std::string slide(std::string_view inside) { return container(1006, inside); }
// The reader uses just the leading id; the 16 zero bytes fill up the record.
std::string slide_persist(std::uint32_t id) { return ppt_record(1011, le32(id) + std::string(16, '\0')); }

// A "PowerPoint Document" stream built record by record, with the persist directories and user
// edits that tie persist ids to offsets.
class Deck {
 public:
  // Appends a top-level record; its offset.
  std::uint32_t add(const std::string& record) {
    // Taken before appending, so that the offset names the record's header.
    const auto at = static_cast<std::uint32_t>(stream.size());
    stream += record;
    return at;
  }
  // Appends a persist directory for consecutive ids from `first`, and the user edit that names it;
  // the edit's offset.
  std::uint32_t edit(std::uint32_t first, const std::vector<std::uint32_t>& offsets, std::uint32_t document_id,
                     std::uint32_t last_edit = 0) {
    // The word that heads the run has the first id in its low 20 bits and the count above them:
    // six offsets from id 1 give 0x00600001.
    std::string entries = le32(first | (static_cast<std::uint32_t>(offsets.size()) << 20));
    for (const auto o : offsets) entries += le32(o);
    const std::uint32_t directory = add(ppt_record(6002, entries));
    // The reader looks at the third, fourth and fifth values, which lie 16, 20 and 24 bytes from
    // the record's start. The directory must be added first, because its offset goes in here.
    return add(ppt_record(4085, le32(0) + le32(0) + le32(last_edit) + le32(directory) + le32(document_id) +
                                    le32(0) + le32(0)));
  }
  static std::string current_user(std::uint32_t edit) {
    // The edit's offset comes after 4 + 4 + 4 + 2 + 2 = 16 bytes, where persist_table reads it.
    return le32(20) + le32(0xE391C05F) + le32(8) + le16(3) + le16(3) + le32(edit) + std::string(8, '\0');
  }
  std::string file(std::optional<std::uint32_t> edit) const {
    std::vector<std::pair<std::string, std::string>> streams{{"PowerPoint Document", stream}};
    // Without an edit there is no "Current User" stream at all, which sends the reader to the
    // stored order.
    if (edit) streams.emplace_back("Current User", current_user(*edit));
    return compound_of(streams);
  }

  std::string stream;
};

office::DocText read_ok(const std::string& bytes) {
  auto read = read_ppt(bytes);
  EXPECT_TRUE(read.has_value()) << read.error();
  // After a refusal the test goes on with an empty DocText, so its comparisons fail normally
  // instead of reading a value that is not there.
  return read ? *read : office::DocText{};
}

// Two slides stored B-first but listed A-first; each has outline text in the slide list and a
// text box of its own.
struct TwoSlides {
  Deck deck;
  // Offsets into deck.stream. They stay right while a test adds more, since Deck only appends.
  std::uint32_t slide_b = 0;
  std::uint32_t slide_a = 0;
  std::uint32_t document = 0;
  std::uint32_t first_edit = 0;
};

TwoSlides two_slides(std::string_view list_before_first_slide = {}) {
  TwoSlides t;
  // B's text sits in a nested container and A's directly in the slide, so both branches of
  // texts_in are used.
  t.slide_b = t.deck.add(slide(container(0x0F00, bytes_atom("B box"))));
  t.slide_a = t.deck.add(slide(chars_atom(u"A box")));
  // Ids 5 and 6 must match the offsets handed to edit below. The record of type 3999 is no text
  // atom and has to be passed over.
  const std::string list = std::string(list_before_first_slide) + slide_persist(5) + ppt_record(3999, le32(0)) +
                           chars_atom(u"A title") + bytes_atom("A body") + slide_persist(6) +
                           chars_atom(u"B title");
  t.document = t.deck.add(container(1000, ppt_record(1001, std::string(40, '\0')) + container(4080, list)));
  // Ids count from 1: the document is 1, slide A is 5 and slide B is 6. Ids 2 to 4 are fillers
  // with offset 0 that no entry looks up.
  t.first_edit = t.deck.edit(1, {t.document, 0, 0, 0, t.slide_a, t.slide_b}, 1);
  return t;
}

TEST(LegacyPpt, SlidesInPresentationOrderWithListTextFirst) {
  const TwoSlides t = two_slides();
  const auto read = read_ok(t.deck.file(t.first_edit));
  EXPECT_EQ(read.pages, (Pages{"A title\nA body\nA box", "B title\nB box"}));
  EXPECT_EQ(read.notes, (std::vector<std::string>{kNotesNote}));
}

TEST(LegacyPpt, TheNewestEditWinsForEachSlide) {
  TwoSlides t = two_slides();
  const std::uint32_t new_b = t.deck.add(slide(bytes_atom("B box, saved again")));
  // This directory holds id 6 alone; ids 1 and 5 are found through the link to the first edit. The
  // old offset of id 6 is met later in that walk and must not replace the new one.
  const std::uint32_t newest = t.deck.edit(6, {new_b}, 1, t.first_edit);
  const auto read = read_ok(t.deck.file(newest));
  EXPECT_EQ(read.pages, (Pages{"A title\nA body\nA box", "B title\nB box, saved again"}));
}

TEST(LegacyPpt, ASlideThatManyEntriesNameIsReadOnce) {
  Deck deck;
  const std::uint32_t shared = deck.add(slide(bytes_atom("box")));
  const std::uint32_t other = deck.add(slide(bytes_atom("other box")));
  // Ids 5 to 9 and 11 name one slide record; id 10 another.
  std::string list;
  for (std::uint32_t id = 5; id <= 11; ++id) list += slide_persist(id) + bytes_atom("title " + std::to_string(id));
  const std::uint32_t document = deck.add(container(1000, container(4080, list)));
  const std::uint32_t edit =
      deck.edit(1, {document, 0, 0, 0, shared, shared, shared, shared, shared, other, shared}, 1);
  const auto read = read_ok(deck.file(edit));
  // The repeated entries lose their titles along with their pages, and leaving them out does not
  // count as a cut, so no further note appears.
  EXPECT_EQ(read.pages, (Pages{"title 5\nbox", "title 10\nother box"}));
  EXPECT_EQ(read.notes, (std::vector<std::string>{kNotesNote}));
}

TEST(LegacyPpt, StoredOrderWhenTheChainCannotBeFollowed) {
  const auto expect_stored = [](const std::string& file, const char* what) {
    const auto read = read_ok(file);
    // Only the box texts remain: the titles and the body stand in the slide list, which this path
    // does not read.
    EXPECT_EQ(read.pages, (Pages{"B box", "A box"})) << what;
    EXPECT_EQ(read.notes, (std::vector<std::string>{kOrderNote, kNotesNote})) << what;
  };
  TwoSlides t = two_slides();
  expect_stored(t.deck.file(std::nullopt), "no current user");
  // One byte further on, the type field reads 0x1C0F, made of the high byte of 0x0FF5 and the low
  // byte of the length 28, so the record is not taken for an edit.
  expect_stored(t.deck.file(t.first_edit + 1), "edit offset off by one");
  expect_stored(t.deck.file(t.document), "edit offset names another record");
  TwoSlides early = two_slides(bytes_atom("stray"));
  expect_stored(early.deck.file(early.first_edit), "text before the first slide entry");
  // An edit that names itself as the one before it: the chain never ends.
  TwoSlides looped = two_slides();
  const std::uint32_t self = static_cast<std::uint32_t>(looped.deck.stream.size()) + 16;  // after its 16-byte directory
  const std::uint32_t loop = looped.deck.edit(1, {looped.document}, 1, self);
  // The walk ends at kPptMostEdits. Its one directory is read on the first round and skipped on
  // the others.
  expect_stored(looped.deck.file(loop), "edit chain loops");
  // A slide entry whose persist id names the document, not a slide.
  TwoSlides wrong = two_slides();
  // The newest edit maps id 5 to the document record. That one entry of the wrong type is enough
  // to give up the order for both slides.
  expect_stored(wrong.deck.file(wrong.deck.edit(5, {wrong.document}, 1, wrong.first_edit)), "slide id names another record");
}

TEST(LegacyPpt, TextAtomsInBothEncodings) {
  struct Case {
    std::string record;
    const char* text;
  };
  // Dropped characters leave no gap filler: byte 0x85 becomes the control character U+0085 and
  // vanishes, so the spaces on its two sides end up next to each other.
  const std::vector<Case> cases = {
      {chars_atom(u"para one\rpara two\vline\ttab"), "para one\npara two\nline\ttab"},
      {chars_atom(u"form\ffeed\u0001\u007f\u0085end"), "formfeedend"},
      {chars_atom(u"\U0001F600 \u20ac"), "\U0001F600 \u20ac"},
      {ppt_record(4000, le16(0xD800) + le16('x') + "y"), "\uFFFDx"},  // unpaired surrogate, odd last byte
      {bytes_atom("caf\xE9 \x85 \xA0"), "caf\u00e9  \u00a0"},
      {bytes_atom(""), ""},
  };
  for (const auto& c : cases) {
    const std::string stream = c.record;
    const auto recs = children(stream, 0, stream.size());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(record_text(stream, recs[0]).value_or("(none)"), c.text);
  }
  const std::string other = ppt_record(3999, "abcd");
  EXPECT_EQ(record_text(other, children(other, 0, other.size()).at(0)), std::nullopt);
}

TEST(LegacyPpt, WalksStopAtRecordsThatDoNotFitAndBelowLevel16) {
  // The second child claims more bytes than its parent holds: only the first remains.
  const std::string inner = bytes_atom("kept") + le16(0) + le16(4008) + le32(100) + "short";
  const std::string parent = container(1006, inner);
  const auto top = children(parent, 0, parent.size());
  ASSERT_EQ(top.size(), 1u);
  // The second header claims 100 bytes where 5 follow; what was found before it is kept.
  EXPECT_EQ(children(parent, top[0].start, top[0].end).size(), 1u);

  // Text nested in 16 containers below the slide is read; in 17 it is not.
  for (const int levels : {16, 17}) {
    std::string nested = bytes_atom("deep");
    // The slide is depth 0 and these containers take depths 1 to `levels`. At 17 the innermost is
    // refused, while "top", which stands beside the nest, is still read.
    for (int i = 0; i < levels; ++i) nested = container(0x0F00, nested);
    const std::string s = slide(nested + bytes_atom("top"));
    std::vector<std::string> texts;
    texts_in(s, children(s, 0, s.size()).at(0), 0, texts);
    EXPECT_EQ(texts, levels == 16 ? (std::vector<std::string>{"deep", "top"}) : (std::vector<std::string>{"top"}));
  }
}

TEST(LegacyPpt, AllSlidesShareA4MiBTextBudget) {
  Deck deck;
  // Takes 3,145,727 of the 4,194,304 bytes. The remainder is odd, so the limit falls inside one of
  // the next slide's two-byte characters, of which it has 1,200,000 bytes.
  deck.add(slide(bytes_atom(std::string(kPptTextBudget - 1'048'577, 'a'))));
  deck.add(slide(bytes_atom(std::string(600'000, '\xE9'))));  // two UTF-8 bytes each
  deck.add(slide(bytes_atom("\xE9 after the budget")));
  // With no edit the pages come from the stored-order path, where page_within alone holds the
  // third slide to the budget.
  const auto read = read_ok(deck.file(std::nullopt));
  ASSERT_EQ(read.pages.size(), 3u);
  EXPECT_EQ(read.pages[0].size(), kPptTextBudget - 1'048'577);
  // 1,048,577 bytes were left: the cut falls on a character boundary, and the byte left over
  // cannot hold the next slide's first character.
  EXPECT_EQ(read.pages[1].size(), 1'048'576u);
  EXPECT_TRUE(read.pages[1].ends_with("\u00e9"));
  EXPECT_EQ(read.pages[2], "");
  EXPECT_EQ(read.notes, (std::vector<std::string>{kOrderNote, kNotesNote, std::string(office::kTextCutNote)}));
}

TEST(LegacyPpt, RefusalSentences) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* sentence;
  };
  // The cases follow the order of the checks: signature, opening, document stream, slides. The
  // last file does have a document stream, but an empty one, so it passes the third check and
  // fails the fourth.
  const std::vector<Case> cases = {
      {"short", "abc",
       "this is not an PowerPoint 97-2003 presentation. If it opens in Excel or PowerPoint, save it again as .xlsx or "
       ".pptx and add that file"},
      {"damaged", std::string(compound::kSignature) + std::string(600, '\0'),
       "this is not a PowerPoint 97-2003 presentation that NOXEL can read"},
      {"no document stream", compound_of({{"Workbook", "x"}}),
       "this is not a PowerPoint presentation (it has no PowerPoint Document)"},
      {"no slides", Deck{}.file(std::nullopt), "this presentation has no slides"},
  };
  for (const auto& c : cases) {
    const auto read = read_ppt(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.sentence) << c.what;
  }
}

}  // namespace legacy_ppt_test
}  // namespace noxel_core::legacy
