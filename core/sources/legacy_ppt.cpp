/*
 * Turns the bytes of a compound file into one page of text per slide. read_ppt takes two streams
 * out of the file, and ppt_text chooses between two paths: slides_in_order goes from persist_table
 * through the document record to the slide list, and slides_in_file_order steps in when any part
 * of that gives nothing. Both rest on ppt_record_at, which checks a record's header and length
 * against the stream, and both share one TextBudget in page order. A Rec holds offsets and no
 * bytes, so it has meaning only together with the stream it came from.
 */
#include "sources/legacy_ppt.hpp"

#include <unordered_map>
#include <unordered_set>


namespace noxel_core::legacy {
namespace {

constexpr std::string_view kPptKind = "PowerPoint 97-2003 presentation";
constexpr std::string_view kPptUnreadable = "this is not a PowerPoint 97-2003 presentation that NOXEL can read";
constexpr std::string_view kPptNoDocument = "this is not a PowerPoint presentation (it has no PowerPoint Document)";
constexpr std::string_view kPptNoSlides = "this presentation has no slides";
constexpr std::string_view kPptStoredOrder =
    "The table that gives the order of the slides could not be read, so the slides are in the order they are "
    "stored in the file";
constexpr std::string_view kPptNotRead =
    "Speaker notes and comments were not read, and slides that are hidden in the presentation were kept";

// Values of the type field in a record header. The walks over lists step past other types by their
// length, while texts_in enters a container of any type.
constexpr std::uint16_t kDocumentContainer = 1000;
constexpr std::uint16_t kSlideContainer = 1006;
constexpr std::uint16_t kSlidePersistAtom = 1011;
constexpr std::uint16_t kTextCharsAtom = 4000;
constexpr std::uint16_t kTextBytesAtom = 4008;
constexpr std::uint16_t kSlideListWithText = 4080;
constexpr std::uint16_t kUserEditAtom = 4085;
constexpr std::uint16_t kPersistDirectoryAtom = 6002;

// Reads four bytes, lowest first: 06 00 10 00 gives 0x00100006. There is no bounds check, so the
// caller must know that four bytes lie at `at`. The bytes go through unsigned char so that values
// from 0x80 up do not spill into the higher bits.
std::uint32_t ppt32(std::string_view b, std::uint64_t at) {
  const auto p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The record whose header starts at `at`, when header and data lie inside the stream.
std::optional<Rec> ppt_record_at(std::string_view stream, std::uint64_t at) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  if (at > stream.size() || stream.size() - at < 8) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(stream[at]);
  const auto b1 = static_cast<unsigned char>(stream[at + 1]);
  const std::uint64_t length = ppt32(stream, at + 4);
  // A record may end exactly where the stream ends: in a 20-byte stream with `at` 4, a length of 8
  // passes and 9 gives nothing.
  if (stream.size() - at - 8 < length) return std::nullopt;
  Rec rec;
  rec.start = at + 8;
  rec.end = rec.start + length;
  // The first two bytes hold a 4-bit version and a 12-bit instance: 0x1F 0x00 is version 0xF, so a
  // container, with instance 1.
  rec.instance = static_cast<std::uint16_t>((b0 >> 4) | (b1 << 4));
  rec.type = static_cast<std::uint16_t>(static_cast<unsigned char>(stream[at + 2]) |
                                        (static_cast<unsigned char>(stream[at + 3]) << 8));
  rec.container = (b0 & 0x0F) == 0x0F;
  return rec;
}

using PersistTable = std::unordered_map<std::uint32_t, std::uint64_t>;

// The persist table and the document's persist id, from the newest edit back; nothing when the
// chain cannot be followed.
std::optional<std::pair<PersistTable, std::uint32_t>> persist_table(std::string_view stream,
                                                                      const std::optional<std::string>& current_user) {
  // The newest edit's offset is in bytes 16 to 19, counted from the start of the stream, hence the
  // 20.
  if (!current_user || current_user->size() < 20) return std::nullopt;
  std::uint64_t edit_at = ppt32(*current_user, 16);
  PersistTable table;
  std::unordered_set<std::uint64_t> directories_read;
  std::uint64_t directory_bytes = 0;
  std::optional<std::uint32_t> document;
  for (std::size_t edits = 0;; ++edits) {
    // A chain that loops back has no end of its own; this limit is what stops it.
    if (edits >= kPptMostEdits) return std::nullopt;
    const auto edit = ppt_record_at(stream, edit_at);
    // The fields below are counted from the record's header. The last one, at header + 24, ends at
    // data byte 20, which is why 20 data bytes are required.
    if (!edit || edit->type != kUserEditAtom || edit->end - edit->start < 20) return std::nullopt;
    const std::uint64_t header = edit->start - 8;
    const std::uint32_t last_edit = ppt32(stream, header + 16);
    const std::uint64_t directory_at = ppt32(stream, header + 20);
    if (!document) document = ppt32(stream, header + 24);
    const auto directory = ppt_record_at(stream, directory_at);
    if (!directory || directory->type != kPersistDirectoryAtom) return std::nullopt;
    // A directory that an earlier (newer) edit already read adds nothing new. The directories of
    // a real chain never overlap, so together they are never longer than the stream; more means
    // records laid inside one another to make the walk slow.
    if (directories_read.insert(directory_at).second) {
      directory_bytes += directory->end - directory->start;
      if (directory_bytes > stream.size()) return std::nullopt;
      std::uint64_t at = directory->start;
      // Each step of 4 is checked first, so `at` never passes the end and the subtraction cannot
      // wrap. One to three leftover bytes are ignored.
      while (directory->end - at >= 4) {
        const std::uint32_t word = ppt32(stream, at);
        at += 4;
        // A word describes a run of consecutive ids: the low 20 bits are the first id, the high 12
        // the number of offsets that follow. After 0x00200005 come two offsets, for ids 5 and 6.
        const std::uint32_t first = word & 0xFFFFF;
        const std::uint32_t count = word >> 20;
        for (std::uint32_t k = 0; k < count; ++k) {
          if (directory->end - at < 4) return std::nullopt;
          const std::uint32_t offset = ppt32(stream, at);
          at += 4;
          if (offset >= stream.size()) return std::nullopt;
          // emplace leaves an id that is already present alone. As the walk goes from new to old,
          // the newest offset stays; assigning here would bring back older slides.
          table.emplace(first + k, offset);
        }
      }
    }
    if (last_edit == 0) break;
    edit_at = last_edit;
  }
  if (table.empty()) return std::nullopt;
  return std::make_pair(std::move(table), *document);
}

// The record that a persist id names, when it is there and of the wanted type.
std::optional<Rec> persisted(std::string_view stream, const PersistTable& table, std::uint32_t id,
                             std::uint16_t type) {
  const auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  // The table only promises an offset inside the stream. Whether a whole record of the right type
  // starts there is checked per lookup, so a bad offset under an id that nobody asks for does not
  // spoil the rest.
  const auto rec = ppt_record_at(stream, it->second);
  if (!rec || rec->type != type) return std::nullopt;
  return rec;
}

struct SlideEntry {
  std::vector<std::string> texts;
  Rec slide;
};

// The slides in presentation order; nothing when the slide list or a slide cannot be found.
std::optional<std::vector<SlideEntry>> slides_in_order(std::string_view stream,
                                                       const std::optional<std::string>& current_user) {
  const auto persist = persist_table(stream, current_user);
  if (!persist) return std::nullopt;
  const auto& [table, document_id] = *persist;
  const auto document = persisted(stream, table, document_id, kDocumentContainer);
  if (!document) return std::nullopt;
  std::optional<Rec> list;
  for (const Rec& child : children(stream, document->start, document->end)) {
    if (child.type == kSlideListWithText && child.instance == 0) {
      list = child;
      break;
    }
  }
  if (!list) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> entries;
  for (const Rec& child : children(stream, list->start, list->end)) {
    // The list is flat: a persist atom opens an entry, and the text atoms up to the next one
    // belong to it. Text before the first persist atom has no slide to go to, so the whole order
    // is given up.
    if (child.type == kSlidePersistAtom) {
      if (stream.size() - child.start < 4) return std::nullopt;
      entries.emplace_back(ppt32(stream, child.start), std::vector<std::string>{});
    } else if (auto text = record_text(stream, child)) {
      if (entries.empty()) return std::nullopt;
      entries.back().second.push_back(std::move(*text));
    }
  }
  if (entries.empty()) return std::nullopt;
  std::vector<SlideEntry> slides;
  slides.reserve(entries.size());
  for (auto& [id, texts] : entries) {
    const auto slide = persisted(stream, table, id, kSlideContainer);
    // One slide that cannot be found gives up the list, so that the caller falls back to stored
    // order with a note and no slide goes missing unannounced.
    if (!slide) return std::nullopt;
    slides.push_back(SlideEntry{std::move(texts), *slide});
  }
  return slides;
}

// Joins the texts with line feeds and keeps what fits in what is left of the budget, cut at a
// character boundary; texts past that are not looked at.
std::string page_within(const std::vector<std::string>& texts, office::TextBudget& budget) {
  std::string page;
  // A text may add one byte more than the budget has left, so that a page that is too long differs
  // from one that fits exactly. With 3 bytes left, "abcdef" adds "abcd", which take then cuts to
  // "abc".
  for (std::size_t i = 0; i < texts.size() && page.size() <= budget.left(); ++i) {
    if (i > 0) page += '\n';
    page.append(office::utf8_prefix(texts[i], budget.left() + 1));
  }
  budget.take(page);
  return page;
}

}  // namespace

std::optional<std::string> stream(const compound::File& file, std::string_view path) {
  auto read = file.stream(path, kPptStreamCap);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::vector<Rec> children(std::string_view stream, std::uint64_t start, std::uint64_t end) {
  std::vector<Rec> out;
  std::uint64_t at = start;
  // A record is at least its 8-byte header long, so `at` moves on even over empty records. A
  // header that begins in the last 7 bytes of the range may be read past `end`, but its record
  // then ends past it too and is refused.
  while (at < end) {
    const auto rec = ppt_record_at(stream, at);
    if (!rec || rec->end > end) break;
    out.push_back(*rec);
    at = rec->end;
  }
  return out;
}

void texts_in(std::string_view stream, const Rec& rec, int depth, std::vector<std::string>& texts) {
  // Only this branch is dropped; the caller goes on with the next sibling.
  if (depth > kPptDeepestLevel) return;
  for (const Rec& child : children(stream, rec.start, rec.end)) {
    if (child.container) {
      texts_in(stream, child, depth + 1, texts);
    } else if (auto text = record_text(stream, child)) {
      texts.push_back(std::move(*text));
    }
  }
}

std::optional<std::string> record_text(std::string_view stream, const Rec& rec) {
  if (rec.type != kTextCharsAtom && rec.type != kTextBytesAtom) return std::nullopt;
  const std::string_view data = stream.substr(rec.start, rec.end - rec.start);
  // Both encodings become UTF-16 units first; the control characters are all single units.
  std::string units;
  // Appends one unit, low byte first. Surrogates lie outside the ranges tested, so their pairs
  // pass through unchanged.
  const auto take = [&units](std::uint16_t unit) {
    if (unit == '\n' || unit == '\v' || unit == '\r') unit = '\n';
    else if ((unit < 32 && unit != '\t') || (unit >= 127 && unit <= 159)) return;
    units.push_back(static_cast<char>(unit & 0xFF));
    units.push_back(static_cast<char>(unit >> 8));
  };
  if (rec.type == kTextCharsAtom) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
      take(static_cast<std::uint16_t>(static_cast<unsigned char>(data[i]) |
                                      (static_cast<unsigned char>(data[i + 1]) << 8)));
  } else {
    // Each byte is a unit whose high half is zero: 0xE9 becomes U+00E9. Without the cast, a signed
    // char would give 0xFFE9.
    for (const char c : data) take(static_cast<unsigned char>(c));
  }
  return compound::utf16le_to_utf8(units);
}

std::vector<std::vector<std::string>> slides_in_file_order(std::string_view stream) {
  std::vector<std::vector<std::string>> slides;
  for (const Rec& rec : children(stream, 0, stream.size())) {
    if (!rec.container || rec.type != kSlideContainer) continue;
    std::vector<std::string> texts;
    texts_in(stream, rec, 0, texts);
    slides.push_back(std::move(texts));
  }
  return slides;
}

Result<office::DocText> read_ppt(std::string_view bytes) {
  // Tested apart from open, so that foreign content and a damaged compound file get different
  // sentences.
  if (!compound::has_signature(bytes)) return fail(compound::not_compound(kPptKind));
  const auto file = compound::File::open(bytes);
  if (!file) return fail(std::string(kPptUnreadable));
  const auto document = stream(*file, "/PowerPoint Document");
  if (!document) return fail(std::string(kPptNoDocument));
  return ppt_text(*document, stream(*file, "/Current User"));
}

Result<office::DocText> ppt_text(std::string_view document_stream, const std::optional<std::string>& current_user) {
  office::DocText out;
  office::TextBudget budget(kPptTextBudget);
  if (auto slides = slides_in_order(document_stream, current_user)) {
    // A slide record that several entries name is read once, at its first place.
    std::unordered_set<std::uint64_t> walked;
    for (auto& entry : *slides) {
      // The start offset identifies the record. If ids 5 and 6 name the same one, the entry for 6
      // gives no page and its outline text is dropped.
      if (!walked.insert(entry.slide.start).second) continue;
      // With nothing left, the slide's record is not walked. page_within is skipped too, so the
      // cut is marked by hand, and the empty page keeps later slides in their places.
      if (budget.spent()) {
        budget.mark_cut();
        out.pages.emplace_back();
        continue;
      }
      texts_in(document_stream, entry.slide, 0, entry.texts);
      out.pages.push_back(page_within(entry.texts, budget));
    }
  } else {
    const auto stored = slides_in_file_order(document_stream);
    // Empty means that no slide record was found; a slide without text still counts and gives an
    // empty page.
    if (stored.empty()) return fail(std::string(kPptNoSlides));
    out.notes.emplace_back(kPptStoredOrder);
    for (const auto& texts : stored) out.pages.push_back(page_within(texts, budget));
  }
  out.notes.emplace_back(kPptNotRead);
  // Called after the last page, when it is settled whether text was cut.
  budget.add_note(out.notes);
  return out;
}

}  // namespace noxel_core::legacy
