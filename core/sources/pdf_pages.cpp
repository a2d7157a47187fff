#include "sources/pdf_pages.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Annot.h>
#include <Array.h>
#include <Catalog.h>
#include <Error.h>
#include <Gfx.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <JBIG2Stream.h>
#include <OptionalContent.h>
#include <PDFDoc.h>
#include <Page.h>
#include <ProfileData.h>
#include <Stream.h>
#include <TextOutputDev.h>

namespace noxel_core::pdf_pages {

std::uint64_t Work::allowance(std::size_t file_bytes) {
  const std::uint64_t size = file_bytes;
  if (size > std::numeric_limits<std::uint64_t>::max() / kPerFileByte) return std::numeric_limits<std::uint64_t>::max();
  return std::max(kLeast, kPerFileByte * size);
}

namespace {

void pdf_pages_quiet(ErrorCategory, Goffset, const char*) {}

// The reader's settings for the whole process, made on first use and kept until the process ends:
// its global parameters (kept alive here, so they are not made again for every document), its
// complaints about damaged files dropped, and the count of every operator the reader runs kept by
// each device that asks for it (only the devices made here ask).
void prepare_reader() {
  static std::once_flag once;
  std::call_once(once, [] {
    static GlobalParamsIniter reader_settings(pdf_pages_quiet);
    setErrorCallback(pdf_pages_quiet);
    globalParams->setProfileCommands(true);
  });
}

bool is_drawing_operator(const std::string& op) {
  static const char* const kDrawing[] = {"f", "F", "f*", "S", "s", "B", "b", "c", "l", "re", "Do", "sh", "BI"};
  for (const char* name : kDrawing) {
    if (op == name) return true;
  }
  return false;
}

using OperatorCounts = std::unordered_map<std::string, ProfileData>;

std::size_t drawing_operations(const OperatorCounts& counts) {
  std::size_t total = 0;
  for (const auto& [op, data] : counts) {
    if (data.getCount() > 0 && is_drawing_operator(op)) total += static_cast<std::size_t>(data.getCount());
  }
  return total;
}

std::uint64_t operations(const OperatorCounts& counts) {
  std::uint64_t total = 0;
  for (const auto& entry : counts) total += static_cast<std::uint64_t>(std::max(entry.second.getCount(), 0));
  return total;
}

// What is left of one document's work allowance, and of the bytes its fonts' character maps may
// unpack to. Once a charge is more than what is left, the meter is spent and stays so, and it
// keeps why.
class Meter {
 public:
  explicit Meter(std::uint64_t allowance) : left_(allowance) {}
  bool spent() const { return stop_ != Stop::none; }
  Stop stop() const { return stop_; }
  std::uint64_t left() const { return left_; }
  // Charges `units`; false when the meter is (now) spent.
  bool take(std::uint64_t units) {
    if (spent()) return false;
    if (units > left_) {
      left_ = 0;
      stop_ = Stop::work;
      return false;
    }
    left_ -= units;
    return true;
  }
  // Charges `count` pieces of work of `cost` units each.
  bool charge(std::uint64_t count, std::uint64_t cost) {
    return take(count > std::numeric_limits<std::uint64_t>::max() / cost ? std::numeric_limits<std::uint64_t>::max()
                                                                          : count * cost);
  }

  // The stream stored at file offset `start` is a font's character map.
  void mark_character_map(Goffset start) { character_maps_.emplace(start, 0); }
  bool is_character_map(Goffset start) const { return character_maps_.count(start) > 0; }
  // The character map stored at `start` has unpacked to `bytes` so far in this decoding: what it
  // unpacks to past its largest decoding yet counts against the character maps' bytes, so a map
  // that several fonts or pages set up again is counted once. False when the meter is (now) spent.
  bool unpacked(Goffset start, std::uint64_t bytes) {
    if (spent()) return false;
    auto map = character_maps_.find(start);
    if (map == character_maps_.end() || bytes <= map->second) return true;
    const std::uint64_t more = bytes - map->second;
    map->second = bytes;
    if (more > character_map_left_) {
      character_map_left_ = 0;
      stop_ = Stop::character_maps;
      return false;
    }
    character_map_left_ -= more;
    return true;
  }

 private:
  std::uint64_t left_;
  Stop stop_ = Stop::none;
  // The character maps by file offset, with the most bytes each has unpacked to.
  std::map<Goffset, std::uint64_t> character_maps_;
  std::uint64_t character_map_left_ = kMostCharacterMapBytes;
};

// A content stream read through the meter: each byte the content parser takes is charged, and
// once the meter is spent the stream ends there. Holds the stream it reads, so it lives as long as
// any parser reads it.
class MeteredStream final : public Stream {
 public:
  MeteredStream(Object&& source, Meter& meter) : source_(std::move(source)), str_(source_.getStream()), meter_(meter) {}

  StreamKind getKind() const override { return strWeird; }
  void reset() override { str_->reset(); }
  void close() override { str_->close(); }
  int getChar() override {
    if (meter_.spent()) return EOF;
    const int c = str_->getChar();
    if (c != EOF) meter_.take(Work::kContentByte);
    return c;
  }
  int lookChar() override { return meter_.spent() ? EOF : str_->lookChar(); }
  int getUnfilteredChar() override { return str_->getUnfilteredChar(); }
  void unfilteredReset() override { str_->unfilteredReset(); }
  Goffset getPos() override { return str_->getPos(); }
  void setPos(Goffset, int) override {}  // content is read from its start only
  bool isBinary(bool last) const override { return str_->isBinary(last); }
  BaseStream* getBaseStream() override { return str_->getBaseStream(); }
  Stream* getUndecodedStream() override { return str_->getUndecodedStream(); }
  Dict* getDict() override { return str_->getDict(); }
  Object* getDictObject() override { return str_->getDictObject(); }
  Stream* getNextStream() const override { return str_; }

 private:
  Object source_;
  Stream* str_;
  Meter& meter_;
};

// The pieces of a document read through `Source::read`, kept a while: a document looks the same
// objects up again and again (a font every page names, a form placed many times), and a look-up
// must not cost a read of the file each time. The pieces are 16 KiB at offsets that are multiples
// of it, and at most 64 are kept, by their place in the file; a stream keeps the piece it reads
// from as long as it reads there, whatever is kept.
class Pieces {
 public:
  struct Piece {
    Goffset at = 0;
    std::vector<char> bytes;  // shorter, or empty, where the file gives less
  };

  explicit Pieces(const Source& source) : source_(source) {}

  // The piece that holds offset `pos` (at least 0).
  std::shared_ptr<const Piece> holding(Goffset pos) {
    const auto index = static_cast<std::uint64_t>(pos) / kPiece;
    std::shared_ptr<const Piece>& kept = kept_[index % kKept];
    if (kept && static_cast<std::uint64_t>(kept->at) == index * kPiece) return kept;
    auto piece = std::make_shared<Piece>();
    const std::uint64_t at = index * kPiece;
    piece->at = static_cast<Goffset>(at);
    const std::uint64_t want = at < source_.size ? std::min<std::uint64_t>(kPiece, source_.size - at) : 0;
    piece->bytes.resize(static_cast<std::size_t>(want));
    piece->bytes.resize(want > 0 ? source_.read(at, piece->bytes.data(), piece->bytes.size()) : 0);
    kept = piece;
    return piece;
  }

 private:
  static constexpr std::uint64_t kPiece = 16 * 1024;
  static constexpr std::size_t kKept = 64;

  const Source& source_;
  std::array<std::shared_ptr<const Piece>, kKept> kept_;
};

// The file's bytes as the reader reads them: every byte it reads, again and again (an object it
// looks up each time a page or an operator names it, the stored bytes of a stream it decodes), is
// charged, and once the meter is spent the file reads as ended. Bytes in memory are read in place;
// a file read in pieces is read through the document's pieces, the one being read held by the
// stream. Positions are offsets in the file.
class MeteredFile final : public BaseStream {
 public:
  // `decode_here`: the streams made from this file are decoded by the stream itself, their decoded
  // bytes charged (see `DecodedStream`); only where the file's streams are not encrypted, since
  // the reader decrypts what the stream gives, after it.
  MeteredFile(std::string_view memory, Pieces* pieces, Goffset start, Goffset size, Object&& dictionary,
              Meter& meter, bool decode_here)
      : BaseStream(std::move(dictionary), size), memory_(memory), pieces_(pieces), start_(start), end_(start + size),
        meter_(meter), decode_here_(decode_here) {
    move_to(start_);
  }

  BaseStream* copy() override {
    return new MeteredFile(memory_, pieces_, start_, length, dict.copy(), meter_, decode_here_);
  }
  Stream* makeSubStream(Goffset start, bool limited, Goffset sub_length, Object&& dictionary) override;
  StreamKind getKind() const override { return strWeird; }
  void reset() override { move_to(start_); }
  void close() override {}
  int getChar() override {
    if (!(next_ < limit_ || refill()) || !meter_.take(Work::kFileByte)) return EOF;
    return *next_++ & 0xff;
  }
  int lookChar() override { return (next_ < limit_ || refill()) && !meter_.spent() ? (*next_ & 0xff) : EOF; }
  bool hasGetChars() override { return true; }
  int getChars(int count, unsigned char* buffer) override {
    const Goffset at = position();
    if (count <= 0 || at >= end_) return 0;
    const int n = static_cast<int>(std::min<Goffset>(count, end_ - at));
    if (!meter_.charge(static_cast<std::uint64_t>(n), Work::kFileByte)) return 0;
    int copied = 0;
    while (copied < n && (next_ < limit_ || refill())) {
      const int run = static_cast<int>(std::min<Goffset>(n - copied, limit_ - next_));
      std::memcpy(buffer + copied, next_, static_cast<std::size_t>(run));
      copied += run;
      next_ += run;
    }
    return copied;
  }
  Goffset getPos() override { return position(); }
  void setPos(Goffset pos, int dir) override {
    move_to(std::clamp(dir >= 0 ? pos : start_ + length - pos, start_, start_ + length));
  }
  Goffset getStart() override { return start_; }
  void moveStart(Goffset delta) override {
    start_ += delta;
    length -= delta;
    move_to(start_);
  }
  int getUnfilteredChar() override { return getChar(); }
  void unfilteredReset() override { reset(); }

 private:
  Goffset position() const { return window_at_ + (next_ - window_); }

  // Puts the next byte to read at offset `pos`: in the window when it holds it, else nowhere yet
  // (the next read moves the window onto it, or finds nothing there).
  void move_to(Goffset pos) {
    if (pos >= window_at_ && pos < window_at_ + window_size_) {
      next_ = window_ + (pos - window_at_);
      limit_ = window_ + std::clamp<Goffset>(end_ - window_at_, 0, window_size_);
      return;
    }
    piece_.reset();
    window_ = nullptr;
    window_at_ = pos;
    window_size_ = 0;
    next_ = limit_ = nullptr;
  }

  // Moves the window onto the next byte to read; false past the stream's end, and past what a file
  // gives.
  bool refill() {
    const Goffset pos = position();
    if (pos < 0 || pos >= end_) return false;
    if (!pieces_) {
      if (pos >= static_cast<Goffset>(memory_.size())) return false;
      window_ = memory_.data();
      window_at_ = 0;
      window_size_ = static_cast<Goffset>(memory_.size());
    } else {
      std::shared_ptr<const Pieces::Piece> piece = pieces_->holding(pos);
      if (pos >= piece->at + static_cast<Goffset>(piece->bytes.size())) return false;
      piece_ = std::move(piece);
      window_ = piece_->bytes.data();
      window_at_ = piece_->at;
      window_size_ = static_cast<Goffset>(piece_->bytes.size());
    }
    move_to(pos);
    return next_ < limit_;
  }

  std::string_view memory_;
  Pieces* pieces_;
  Goffset start_;
  Goffset end_;
  Meter& meter_;
  bool decode_here_;
  // The bytes from offset `window_at_` on, `window_size_` of them: all the caller's in memory, else
  // the piece of the file being read, held in `piece_`. The next byte to read is at `next_` (its
  // offset is `position()`), and the window or the stream ends at `limit_`, whichever ends first.
  const char* window_ = nullptr;
  Goffset window_at_ = 0;
  Goffset window_size_ = 0;
  const char* next_ = nullptr;
  const char* limit_ = nullptr;
  std::shared_ptr<const Pieces::Piece> piece_;
};

// A stream's bytes as its filters give them, each one charged as it is read: the streams the
// reader decodes outside any page's content (object streams, a font's character map or program,
// the cross-reference stream) cost their decoded size, however small the stored bytes and however
// many filters are chained (deflated twice, say), and again each time the reader decodes them
// anew. Once the meter is spent the stream ends. The filters are the reader's own, over the file's
// metered bytes; the stream's dictionary is given without them, so the reader adds none again.
class DecodedStream final : public Stream {
 public:
  // `character_map`: the file offset of the stream when it is a font's character map, whose bytes
  // also count against the character maps' bytes.
  DecodedStream(Stream* decoded, Object&& dictionary, Meter& meter, std::optional<Goffset> character_map)
      : decoded_(decoded), dict_(std::move(dictionary)), meter_(meter), character_map_(character_map) {}
  ~DecodedStream() override { delete decoded_; }

  StreamKind getKind() const override { return strWeird; }
  void reset() override {
    given_ = 0;
    decoded_->reset();
  }
  void close() override { decoded_->close(); }
  int getChar() override {
    if (meter_.spent()) return EOF;
    const int c = decoded_->getChar();
    if (c != EOF && meter_.take(Work::kDecodedByte)) count(1);
    return c;
  }
  int lookChar() override { return meter_.spent() ? EOF : decoded_->lookChar(); }
  bool hasGetChars() override { return true; }
  int getChars(int count, unsigned char* into) override {
    if (meter_.spent() || count <= 0) return 0;
    const int got = decoded_->doGetChars(count, into);
    if (got > 0 && meter_.charge(static_cast<std::uint64_t>(got), Work::kDecodedByte))
      this->count(static_cast<std::uint64_t>(got));
    return got;
  }
  int getUnfilteredChar() override { return decoded_->getUnfilteredChar(); }
  void unfilteredReset() override { decoded_->unfilteredReset(); }
  Goffset getPos() override { return decoded_->getPos(); }
  void setPos(Goffset, int) override {}  // decoded bytes are read from their start only
  bool isBinary(bool last) const override { return decoded_->isBinary(last); }
  BaseStream* getBaseStream() override { return decoded_->getBaseStream(); }
  Stream* getUndecodedStream() override { return decoded_->getUndecodedStream(); }
  Dict* getDict() override { return dict_.getDict(); }
  Object* getDictObject() override { return &dict_; }
  Stream* getNextStream() const override { return decoded_; }

 private:
  // Counts `bytes` more given since the last reset, for a character map.
  void count(std::uint64_t bytes) {
    given_ += bytes;
    if (character_map_) meter_.unpacked(*character_map_, given_);
  }

  Stream* decoded_;
  Object dict_;
  Meter& meter_;
  std::optional<Goffset> character_map_;
  std::uint64_t given_ = 0;
};

Stream* MeteredFile::makeSubStream(Goffset start, bool limited, Goffset sub_length, Object&& dictionary) {
  const Goffset end = start_ + length;
  const Goffset size = !limited || start + sub_length > end ? end - start : sub_length;
  if (!decode_here_ || !dictionary.isDict() || dictionary.dictLookupNF("Filter").isNull())
    return new MeteredFile(memory_, pieces_, start, size, std::move(dictionary), meter_, decode_here_);
  Dict* plain = dictionary.getDict()->copy(dictionary.getDict()->getXRef());
  plain->remove("Filter");
  plain->remove("DecodeParms");
  Object without_filters(plain);
  auto* stored = new MeteredFile(memory_, pieces_, start, size, std::move(dictionary), meter_, decode_here_);
  return new DecodedStream(stored->addFilters(stored->getDict()), std::move(without_filters), meter_,
                           meter_.is_character_map(start) ? std::optional<Goffset>(start) : std::nullopt);
}

// Of a JPEG 2000 picture's stored bytes, this many are read for its codestream's size: the boxes
// of a JP2 file before its codestream are few and small.
constexpr std::size_t kJpeg2000Head = 64 * 1024;

// However small a file, it may state this many objects.
constexpr std::uint64_t kLeastObjects = 4096;

// What the file's own numbers let the reader make of it before any page is read.
struct FileShape {
  // Every count of objects the file states (a cross-reference's size or sections, an object's
  // number) is one the file could hold: no more objects than the file has bytes (and a few
  // thousand whatever its size). The reader reserves room for as many objects as the largest
  // count says, so a few bytes stating a count of millions would cost gigabytes.
  bool counts_held = true;
  // The file names an encryption dictionary.
  bool encrypted = false;
};

class FileBytes {
 public:
  FileBytes(const Source& source, Pieces* pieces) : source_(source), pieces_(pieces) {}
  std::uint64_t size() const { return source_.size; }
  // The byte at `at`, or -1 past the end (or past what the file gives).
  int at(std::uint64_t pos) {
    if (pos >= source_.size) return -1;
    if (!pieces_) return pos < source_.memory.size() ? static_cast<unsigned char>(source_.memory[pos]) : -1;
    if (!piece_ || pos < static_cast<std::uint64_t>(piece_->at) ||
        pos >= static_cast<std::uint64_t>(piece_->at) + piece_->bytes.size()) {
      piece_ = pieces_->holding(static_cast<Goffset>(pos));
      if (pos >= static_cast<std::uint64_t>(piece_->at) + piece_->bytes.size()) return -1;
    }
    return static_cast<unsigned char>(piece_->bytes[pos - static_cast<std::uint64_t>(piece_->at)]);
  }

 private:
  const Source& source_;
  Pieces* pieces_;
  std::shared_ptr<const Pieces::Piece> piece_;
};

bool pdf_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
bool pdf_delimiter(int c) {
  return c < 0 || pdf_space(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' ||
         c == ')' || c == '{' || c == '}' || c == '%';
}

// Reads the numbers and names a file states about its objects, at a position in its bytes.
class ShapeReader {
 public:
  ShapeReader(FileBytes& bytes, std::uint64_t most) : bytes_(bytes), most_(most) {}

  void skip_spaces(std::uint64_t& pos) {
    while (pdf_space(bytes_.at(pos))) ++pos;
  }
  // A non-negative whole number at `pos` (a sign or a fraction makes it no count), moving past
  // it; saturates rather than overflow.
  std::optional<std::uint64_t> count(std::uint64_t& pos) {
    std::uint64_t value = 0;
    const std::uint64_t from = pos;
    for (int c = bytes_.at(pos); c >= '0' && c <= '9'; c = bytes_.at(++pos))
      value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(c - '0');
    if (pos == from || !pdf_delimiter(bytes_.at(pos))) return std::nullopt;
    return value;
  }
  bool word(std::uint64_t pos, std::string_view w) {
    for (std::size_t i = 0; i < w.size(); ++i)
      if (bytes_.at(pos + i) != static_cast<unsigned char>(w[i])) return false;
    return pdf_delimiter(bytes_.at(pos + w.size()));
  }
  // The name after the "/" at `pos` with its "#xx" escapes undone, as the reader undoes them; no
  // more than `most` bytes of it are kept (a longer name is none of those looked for).
  std::string name(std::uint64_t pos, std::size_t most) {
    std::string out;
    for (int c = bytes_.at(pos); !pdf_delimiter(c) && out.size() <= most; c = bytes_.at(++pos)) {
      const auto digit = [](int d) { return std::isxdigit(d) ? (std::isdigit(d) ? d - '0' : (d | 0x20) - 'a' + 10) : -1; };
      if (c == '#' && digit(bytes_.at(pos + 1)) >= 0 && digit(bytes_.at(pos + 2)) >= 0) {
        c = digit(bytes_.at(pos + 1)) * 16 + digit(bytes_.at(pos + 2));
        pos += 2;
      }
      out += static_cast<char>(c);
    }
    end_of_name_ = pos;
    return out;
  }
  // Where the last name read ended.
  std::uint64_t end_of_name() const { return end_of_name_; }
  bool too_many(std::uint64_t first, std::uint64_t count) const {
    return first > most_ || count > most_ - first;
  }

  // "/Size n": false when n is more than the file could hold.
  bool size_held(std::uint64_t pos) {
    skip_spaces(pos);
    const auto n = count(pos);
    return !n || !too_many(0, *n);
  }
  // "/Index [first count ...]": false when a section reaches past what the file could hold.
  bool index_held(std::uint64_t pos) {
    skip_spaces(pos);
    if (bytes_.at(pos) != '[') return true;
    ++pos;
    for (;;) {
      skip_spaces(pos);
      const auto first = count(pos);
      skip_spaces(pos);
      const auto n = first ? count(pos) : std::nullopt;
      if (!n) return true;
      if (too_many(*first, *n)) return false;
    }
  }
  // A line that starts "number generation obj": false when the number is past what the file could
  // hold (the reader rebuilding a damaged file's cross-reference makes room up to it).
  bool object_number_held(std::uint64_t pos) {
    while (bytes_.at(pos) == ' ' || bytes_.at(pos) == '\t') ++pos;
    const auto number = count(pos);
    if (!number) return true;
    skip_spaces(pos);
    if (!count(pos)) return true;
    skip_spaces(pos);
    return !word(pos, "obj") || !too_many(*number, 1);
  }
  // A table after "xref": sections "first count" each followed by `count` entries of three
  // tokens; false when a section reaches past what the file could hold. Stops quietly where the
  // table is not one (the reader then rebuilds it, and the object numbers are what count).
  bool table_held(std::uint64_t pos) {
    for (;;) {
      skip_spaces(pos);
      const auto first = count(pos);
      skip_spaces(pos);
      const auto n = first ? count(pos) : std::nullopt;
      if (!n) return true;
      if (too_many(*first, *n)) return false;
      for (std::uint64_t entry = 0; entry < *n; ++entry) {
        skip_spaces(pos);
        if (!count(pos)) return true;
        skip_spaces(pos);
        if (!count(pos)) return true;
        skip_spaces(pos);
        const int kind = bytes_.at(pos);
        if (kind != 'n' && kind != 'f') return true;
        ++pos;
      }
    }
  }

 private:
  FileBytes& bytes_;
  std::uint64_t most_;
  std::uint64_t end_of_name_ = 0;
};

// One pass over the file, whatever it holds, before it is loaded (so not charged: loading reads
// as much).
FileShape look_over(const Source& source, Pieces* pieces) {
  FileShape shape;
  FileBytes bytes(source, pieces);
  ShapeReader reader(bytes, std::max<std::uint64_t>(source.size, kLeastObjects));
  bool line_start = true;
  for (std::uint64_t pos = 0; pos < bytes.size(); ++pos) {
    const int c = bytes.at(pos);
    if (c < 0) break;
    if (line_start) {
      if (!reader.object_number_held(pos)) shape.counts_held = false;
      std::uint64_t word_at = pos;
      reader.skip_spaces(word_at);
      if (reader.word(word_at, "xref") && !reader.table_held(word_at + 4)) shape.counts_held = false;
    }
    line_start = c == '\n' || c == '\r';
    if (c != '/') continue;
    const std::string name = reader.name(pos + 1, 8);
    if (name == "Size") {
      if (!reader.size_held(reader.end_of_name())) shape.counts_held = false;
    } else if (name == "Index") {
      if (!reader.index_held(reader.end_of_name())) shape.counts_held = false;
    } else if (name == "Encrypt") {
      shape.encrypted = true;
    }
    if (!shape.counts_held) break;
  }
  return shape;
}

Object metered_stream(Object&& stream, Meter& meter) {
  Stream* read = new MeteredStream(std::move(stream), meter);
  return Object(read);
}

// Content (a stream, or an array of them) as the parser is to read it: each stream metered, other
// values left as they are (the reader refuses them as it always does).
Object metered(Object&& content, XRef* xref, Meter& meter) {
  if (content.isStream()) return metered_stream(std::move(content), meter);
  if (!content.isArray()) return std::move(content);
  auto* parts = new Array(xref);
  Object array(parts);
  for (int i = 0; i < content.arrayGetLength(); ++i) {
    Object part = content.arrayGet(i);
    parts->add(part.isStream() ? metered_stream(std::move(part), meter) : std::move(part));
  }
  return array;
}

// The number of fonts a resource dictionary names: the reader sets each up whenever the
// dictionary is put to use (for a page, for each placing of a form).
std::uint64_t fonts_named(Dict* resources) {
  if (!resources) return 0;
  const Object fonts = resources->lookup("Font");
  return fonts.isDict() ? static_cast<std::uint64_t>(fonts.dictGetLength()) : 0;
}

void append_page_text(void* sink, const char* text, int length) {
  if (length > 0) static_cast<std::string*>(sink)->append(text, static_cast<std::size_t>(length));
}

// One document's reading: the meter, and what the page being shown needs while it runs.
struct Reading {
  Reading(PDFDoc& doc, Meter& work) : document(doc), meter(work) {}

  PDFDoc& document;
  Meter& meter;
  // Set while a page is shown; forms run on it.
  Gfx* gfx = nullptr;
  OperatorCounts* counts = nullptr;
  // What the page being shown has cost so far: operators and placings charged, characters shown
  // and fonts set up.
  std::uint64_t charged_operators = 0;
  std::uint64_t charged_placings = 0;
  std::uint64_t characters = 0;
  std::uint64_t fonts = 0;
  // The characters laid out on each line of the page being shown (by direction and 4-point band
  // of baseline), and whether a line had more than it may.
  std::unordered_map<std::int64_t, std::uint32_t> lines;
  bool crowded_line = false;
  // The page places a picture of more pixels than `kMostPicturePixels`, the first picture it
  // places that the picture judge refuses otherwise, and what drawing its pictures costs.
  bool huge_picture = false;
  std::optional<picture_judge::Judgement> refused_picture;
  std::uint64_t picture_work = 0;
  // The judgement of each picture object's stored bytes (none for a picture of a kind that is
  // decoded to the size its dictionary gives), so each is walked once per document.
  std::map<std::pair<int, int>, std::optional<picture_judge::Judgement>> pictures;
  // The picture objects the page being shown has placed.
  std::set<std::pair<int, int>> placed_pictures;
  // What each picture object a page reaches declares (`pictures_reached`), once per document: its
  // judgement and its dictionary's size.
  std::map<std::pair<int, int>, std::pair<std::optional<picture_judge::Judgement>, std::pair<int, int>>> reached;
  // The document's pages as the objects they draw from (their looks, the pictures they reach),
  // charged to the meter.
  std::unique_ptr<pdf_page_graph::PageGraph> graph;
  // The fonts whose character maps are marked.
  std::set<std::pair<int, int>> fonts_looked_at;
  // The drawing count when the page's annotations begin.
  std::optional<std::size_t> before_annotations;
  // What reading each annotation appearance costs (its bytes), by object, so each is decoded for
  // its cost once per document; a cost past what was then left may be larger still.
  std::map<std::pair<int, int>, std::uint64_t> appearance_costs;

  // Charges the operators run since the last charge, and the objects placed; false once the
  // meter is spent.
  bool charge_operators() {
    if (!counts) return !meter.spent();
    const std::uint64_t run = operations(*counts);
    const auto placings = counts->find("Do");
    const std::uint64_t placed =
        placings == counts->end() ? 0 : static_cast<std::uint64_t>(std::max(placings->second.getCount(), 0));
    const std::uint64_t added = run - std::min(run, charged_operators);
    const std::uint64_t added_placings = placed - std::min(placed, charged_placings);
    charged_operators = run;
    charged_placings = placed;
    return meter.charge(added, Work::kOperator) && meter.charge(added_placings, Work::kPlacing);
  }

  // Charges setting up the fonts a resource dictionary names, on the page being shown, and marks
  // their character maps before the reader reads them.
  bool charge_fonts(Dict* resources) {
    mark_character_maps(resources);
    const std::uint64_t count = fonts_named(resources);
    const std::uint64_t plain = Work::kCrowdedAfterFonts - std::min(fonts, Work::kCrowdedAfterFonts);
    const std::uint64_t at_plain = std::min(count, plain);
    fonts += count;
    return meter.charge(at_plain, Work::kSetUp) && meter.charge(count - at_plain, Work::kCrowdedSetUp);
  }

  // Marks the character maps of the fonts a resource dictionary names (a font's ToUnicode table,
  // a composite font's embedded CMap), each font looked at once per document.
  void mark_character_maps(Dict* resources) {
    if (!resources) return;
    const Object named = resources->lookup("Font");
    if (!named.isDict()) return;
    for (int i = 0; i < named.dictGetLength(); ++i) {
      const Object& entry = named.dictGetValNF(i);
      if (entry.isRef() && !fonts_looked_at.insert(std::make_pair(entry.getRef().num, entry.getRef().gen)).second)
        continue;
      const Object font = entry.fetch(document.getXRef());
      if (!font.isDict()) continue;
      for (const char* key : {"ToUnicode", "Encoding"}) {
        const Object map = font.dictLookup(key);
        if (map.isStream() && map.getStream()->getBaseStream())
          meter.mark_character_map(map.getStream()->getBaseStream()->getStart());
      }
    }
  }

  // Whether a character at (x, y), advancing by (dx, dy), still has room on its line.
  bool line_has_room(GfxState* state, double x, double y, double dx, double dy) {
    double device_x = 0, device_y = 0, advance_x = 0, advance_y = 0;
    state->transform(x, y, &device_x, &device_y);
    state->transformDelta(dx, dy, &advance_x, &advance_y);
    const bool across = std::fabs(advance_x) >= std::fabs(advance_y);
    const double band = std::floor((across ? device_y : device_x) / 4);
    if (!std::isfinite(band)) return true;  // the reader drops such a character itself
    const auto key = static_cast<std::int64_t>(std::clamp(band, -1e15, 1e15)) * 2 + (across ? 0 : 1);
    std::uint32_t& count = lines[key];
    if (count >= kMostOnOneLine) {
      crowded_line = true;
      return false;
    }
    ++count;
    return true;
  }

  // Places the form `ref` as the reader would (its matrix, box and resources), reading its content
  // through the meter. A form that its optional-content entry hides shows no text and is not run.
  void run_form(Ref ref) {
    if (!gfx || !charge_operators()) return;
    Object form = document.getXRef()->fetch(ref);
    if (!form.isStream()) return;
    Dict* dict = form.streamGetDict();
    const Object& layer = dict->lookupNF("OC");
    if (OCGs* layers = document.getCatalog()->getOptContentConfig(); layers && !layers->optContentIsVisible(&layer))
      return;
    double box[4];
    const Object box_object = dict->lookup("BBox");
    if (!box_object.isArray()) return;
    for (int i = 0; i < 4; ++i) {
      const Object value = box_object.arrayGet(i);
      if (!value.isNum()) return;
      box[i] = value.getNum();
    }
    double matrix[6] = {1, 0, 0, 1, 0, 0};
    if (const Object given = dict->lookup("Matrix"); given.isArray()) {
      for (int i = 0; i < 6; ++i) {
        const Object value = given.arrayGet(i);
        matrix[i] = value.isNum() ? value.getNum() : 0;
      }
    }
    const Object resources = dict->lookup("Resources");
    Dict* resource_dict = resources.isDict() ? resources.getDict() : nullptr;
    if (!charge_fonts(resource_dict)) return;
    Object content = metered(std::move(form), document.getXRef(), meter);
    gfx->drawForm(&content, resource_dict, matrix, box);
  }

  // Judges a picture the page places, declared `width` × `height` pixels by its dictionary, and
  // adds what drawing it costs. A picture object's stored bytes are judged once per document; a
  // picture without one (an inline picture, a mask) each time.
  void picture_placed(Object* ref, Stream* str, int width, int height) {
    if (ref && ref->isRef()) {
      const auto key = std::make_pair(ref->getRef().num, ref->getRef().gen);
      placed_pictures.insert(key);
      auto known = pictures.find(key);
      if (known == pictures.end()) known = pictures.emplace(key, judge_stored(str)).first;
      picture_costs(known->second, width, height);
    } else {
      picture_costs(judge_stored(str), width, height);
    }
  }

  // The same for a picture written inside the content: a JPEG's stored bytes are walked up to its
  // end, a byte at a time, so that the content after it is read as it would be; true when it was
  // one (its bytes are then read past), false for any other picture (left to the caller).
  bool inline_picture_placed(Stream* str, int width, int height) {
    if (!str || str->getKind() != strDCT || !str->getNextStream()) return false;
    Stream* stored = str->getNextStream();
    picture_judge::JpegWalk walk;
    stored->reset();
    for (int c = stored->getChar(); c != EOF && meter.take(Work::kDecodedByte); c = stored->getChar())
      if (!walk.feed(static_cast<unsigned char>(c))) break;
    picture_costs(walk.judgement(), width, height);
    return true;
  }

  // The judgement of a picture's stored bytes when a renderer takes its size or its work from
  // them (a JPEG, a JPEG 2000 picture, a JBIG2 picture with its shared segments), each byte read
  // charged; none for any other.
  std::optional<picture_judge::Judgement> judge_stored(Stream* str) {
    Stream* filter = str && str->getKind() == strWeird ? str->getNextStream() : str;
    if (!filter || !filter->getNextStream()) return std::nullopt;
    const StreamKind kind = filter->getKind();
    if (kind == strJBIG2) {
      Object* globals = static_cast<JBIG2Stream*>(filter)->getGlobalsStream();
      const std::string shared = globals && globals->isStream() ? stored_bytes(globals->getStream(), SIZE_MAX) : "";
      return picture_judge::judge_jbig2(stored_bytes(filter->getNextStream(), SIZE_MAX), shared);
    }
    if (kind != strDCT && kind != strJPX) return std::nullopt;
    Stream* stored = filter->getNextStream();
    const bool jpeg = kind == strDCT;
    if (!jpeg) {
      const picture_judge::Judgement judged = picture_judge::judge(stored_bytes(stored, kJpeg2000Head));
      if (judged.kind != picture_judge::Kind::jpeg2000) return std::nullopt;
      return judged;
    }
    picture_judge::JpegWalk walk;
    unsigned char block[16384];
    stored->reset();
    for (bool more = true; more && !meter.spent();) {
      const int got = stored->doGetChars(static_cast<int>(sizeof block), block);
      if (got <= 0) break;
      meter.charge(static_cast<std::uint64_t>(got), Work::kDecodedByte);
      for (int i = 0; i < got && more; ++i) more = walk.feed(block[i]);
    }
    stored->close();
    return walk.judgement();
  }

  // Up to `most` bytes a stream gives (a picture decoder's input), each charged.
  std::string stored_bytes(Stream* stored, std::size_t most) {
    std::string out;
    unsigned char block[16384];
    stored->reset();
    while (out.size() < most && !meter.spent()) {
      const int got = stored->doGetChars(static_cast<int>(std::min(sizeof block, most - out.size())), block);
      if (got <= 0) break;
      meter.charge(static_cast<std::uint64_t>(got), Work::kDecodedByte);
      out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
    }
    stored->close();
    return out;
  }

  // Adds what drawing a picture costs (`picture_judged`).
  void picture_costs(const std::optional<picture_judge::Judgement>& judged, int width, int height) {
    const std::uint64_t work = picture_judged(judged, width, height);
    picture_work = work > std::numeric_limits<std::uint64_t>::max() - picture_work ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : picture_work + work;
  }

  // Marks the page for a picture larger than any scan or one the judge refuses, and gives what
  // drawing it costs: the pixels of its dictionary or of its stored bytes, whichever are more,
  // times the passes a decoder makes over them (or all that its parts decode, when more).
  std::uint64_t picture_judged(const std::optional<picture_judge::Judgement>& judged, int width, int height) {
    std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
    std::uint64_t passes = 1, parts = 0;
    if (judged) {
      if (judged->size) pixels = std::max(pixels, judged->size->pixels());
      passes = judged->passes();
      parts = judged->decoded_pixels;
      if (judged->refused() && judged->fault != picture_judge::Fault::too_many_pixels && !refused_picture)
        refused_picture = *judged;
    }
    if (pixels > kMostPicturePixels) huge_picture = true;
    const std::uint64_t work = pixels > std::numeric_limits<std::uint64_t>::max() / passes
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : pixels * passes;
    return std::max(work, parts);
  }

  // Judges every picture page `number` reaches (sources/pdf_page_graph), however it reaches it:
  // through a form, a pattern, a Type 3 font, a soft mask or an annotation, or as a picture's
  // mask. Each picture object is judged once per document; a page that reaches a picture the judge
  // refuses, or one larger than any scan, is marked as for one it places. What drawing a picture
  // costs is added once for one the page reaches only where this reading never looks (and that
  // the page did not place).
  void pictures_reached(int number) {
    for (const pdf_page_graph::Reached& r : graph->pictures(number)) {
      if (meter.spent()) return;
      auto known = reached.find(r.picture);
      if (known == reached.end()) {
        const Object object = document.getXRef()->fetch(Ref{r.picture.first, r.picture.second});
        if (!object.isStream()) continue;
        Dict* dict = object.streamGetDict();
        const Object width = dict->lookup("Width"), height = dict->lookup("Height");
        // A picture a page placed was judged then.
        auto placed_judged = pictures.find(r.picture);
        known = reached
                    .emplace(r.picture, std::make_pair(placed_judged != pictures.end() ? placed_judged->second
                                                                                        : judge_stored(object.getStream()),
                                                       std::make_pair(width.isInt() ? width.getInt() : 0,
                                                                      height.isInt() ? height.getInt() : 0)))
                    .first;
      }
      const auto& [judged, size] = known->second;
      const std::uint64_t work = picture_judged(judged, size.first, size.second);
      if (r.hidden && !r.mask && !placed_pictures.count(r.picture))
        picture_work = work > std::numeric_limits<std::uint64_t>::max() - picture_work
                           ? std::numeric_limits<std::uint64_t>::max()
                           : picture_work + work;
    }
  }

  // Whether an annotation is shown: only while the meter lasts, and only when the cost of showing
  // it and of its appearance (decoded once, up to what is left) can still be paid.
  bool annotation_reached(Annot* annotation) {
    if (!before_annotations && counts) before_annotations = drawing_operations(*counts);
    if (!charge_operators() || !meter.take(Work::kAnnotation)) return false;
    const Object appearance = annotation->getAppearance();
    if (!appearance.isRef()) return true;  // none, or one the reader makes from the annotation itself
    const Ref ref = appearance.getRef();
    const auto key = std::make_pair(ref.num, ref.gen);
    auto known = appearance_costs.find(key);
    if (known == appearance_costs.end()) {
      // Counting its bytes read them once more.
      known = appearance_costs.emplace(key, appearance_cost(appearance)).first;
      if (!meter.take(known->second)) return false;
    }
    if (!meter.take(known->second)) return false;
    const Object stream = appearance.fetch(document.getXRef());
    const Object resources = stream.isStream() ? stream.streamGetDict()->lookup("Resources") : Object();
    return charge_fonts(resources.isDict() ? resources.getDict() : nullptr);
  }

  // The bytes of an appearance stream's content, counted no further than a unit past what is
  // left of the allowance: what is left only shrinks, so a cost counted that far is too much from
  // then on.
  std::uint64_t appearance_cost(const Object& reference) {
    Object stream = reference.fetch(document.getXRef());
    if (!stream.isStream()) return 0;
    const std::uint64_t enough = meter.left();
    std::uint64_t cost = 0;
    Stream* content = stream.getStream();
    content->reset();
    while (cost <= enough && content->getChar() != EOF) cost += Work::kContentByte;
    content->close();
    return cost;
  }
};

// The reader's text device in physical layout (the layout of a page's text the reader gives for a
// page alone), writing each page's text into `sink` when the page ends. It remembers whether a
// replacement-text span (ActualText) is still open: a page whose content never closes one would
// carry it into the next page, so the device is then not used again. Every character it is given
// is charged to the reading; once the meter is spent, characters are no longer laid out. Forms
// are placed by the reading, so that their content is metered too.
class PageTextDevice final : public TextOutputDev {
 public:
  PageTextDevice(std::string* sink, Reading& reading)
      : TextOutputDev(&append_page_text, sink, /*physLayoutA=*/true, /*fixedPitchA=*/0, /*rawOrderA=*/false,
                      /*discardDiagA=*/false),
        reading_(reading) {
    // The text output's own end-of-page mark (a form feed after each page) is no part of the
    // page's text; what the page itself shows is, whatever characters it holds.
    setTextPageBreaks(false);
    startProfile();
  }
  void beginActualText(GfxState* state, const GooString* replacement) override {
    span_open_ = true;
    TextOutputDev::beginActualText(state, replacement);
  }
  void endActualText(GfxState* state) override {
    span_open_ = false;
    TextOutputDev::endActualText(state);
  }
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode code, int bytes, const Unicode* unicode, int unicode_length) override {
    const bool crowded = ++reading_.characters > Work::kCrowdedAfter;
    if (reading_.meter.take(crowded ? Work::kCrowdedCharacter : Work::kCharacter) &&
        reading_.line_has_room(state, x, y, dx, dy))
      TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, unicode, unicode_length);
  }
  void incCharCount(int count) override {
    if (count > 0) reading_.meter.charge(static_cast<std::uint64_t>(count), Work::kCharacter);
    TextOutputDev::incCharCount(count);
  }
  // Pictures, patterns and shadings give no text. The reader passes over a picture written inside
  // the content (an inline image) itself when its device asks for text alone, a character at a
  // time for as many as the picture declares, however few there are (two gigabytes from a few
  // bytes). So this device takes what is not text too, and does nothing with it: a pattern or a
  // shading is not run, a picture placed from its own object is never read, and the data of an
  // inline image is passed over in blocks, up to the size it declares or to the content's end,
  // whichever comes first, each byte charged.
  bool needNonText() override { return true; }
  bool useTilingPatternFill() override { return true; }
  bool tilingPatternFill(GfxState*, Gfx*, Catalog*, GfxTilingPattern*, const double*, int, int, int, int, double,
                         double) override {
    return true;
  }
  bool useShadedFills(int) override { return true; }
  bool functionShadedFill(GfxState*, GfxFunctionShading*) override { return true; }
  bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override { return true; }
  bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override { return true; }
  bool gouraudTriangleShadedFill(GfxState*, GfxGouraudTriangleShading*) override { return true; }
  bool patchMeshShadedFill(GfxState*, GfxPatchMeshShading*) override { return true; }
  //
  // Each picture is judged as a renderer would take it (`Reading::picture_placed`): the text
  // device decodes none, but a page without text is rendered for character recognition.
  void drawImageMask(GfxState*, Object* ref, Stream* str, int width, int height, bool, bool, bool inline_image) override {
    if (!inline_image) {
      reading_.picture_placed(ref, str, width, height);
    } else if (!reading_.inline_picture_placed(str, width, height)) {
      reading_.picture_placed(nullptr, nullptr, width, height);
      pass_over(str, height, (static_cast<std::uint64_t>(std::max(width, 0)) + 7) / 8);
    }
  }
  void drawImage(GfxState*, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colours, bool,
                 const int*, bool inline_image) override {
    if (!inline_image) {
      reading_.picture_placed(ref, str, width, height);
      return;
    }
    if (reading_.inline_picture_placed(str, width, height)) return;
    reading_.picture_placed(nullptr, nullptr, width, height);
    if (!colours) return;
    const std::uint64_t bits = static_cast<std::uint64_t>(std::max(width, 0)) *
                               static_cast<std::uint64_t>(std::max(colours->getNumPixelComps(), 0)) *
                               static_cast<std::uint64_t>(std::max(colours->getBits(), 0));
    pass_over(str, height, (bits + 7) / 8);
  }
  void drawMaskedImage(GfxState*, Object* ref, Stream* str, int width, int height, GfxImageColorMap*, bool,
                       Stream* mask, int mask_width, int mask_height, bool, bool) override {
    reading_.picture_placed(ref, str, width, height);
    reading_.picture_placed(nullptr, mask, mask_width, mask_height);
  }
  void drawSoftMaskedImage(GfxState*, Object* ref, Stream* str, int width, int height, GfxImageColorMap*, bool,
                           Stream* mask, int mask_width, int mask_height, GfxImageColorMap*, bool) override {
    reading_.picture_placed(ref, str, width, height);
    reading_.picture_placed(nullptr, mask, mask_width, mask_height);
  }
  bool useDrawForm() override { return reading_.gfx != nullptr; }
  void drawForm(Ref ref) override { reading_.run_form(ref); }

  bool span_open() const { return span_open_; }
  OperatorCounts& operator_counts() { return *getProfileHash(); }

 private:
  // Reads past `rows` rows of `row_bytes` bytes of an inline image's data.
  void pass_over(Stream* str, int rows, std::uint64_t row_bytes) {
    const auto height = static_cast<std::uint64_t>(std::max(rows, 0));
    std::uint64_t left = row_bytes > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(height, 1)
                             ? std::numeric_limits<std::uint64_t>::max()
                             : height * row_bytes;
    unsigned char block[16384];
    str->reset();
    while (left > 0 && !reading_.meter.spent()) {
      const int want = static_cast<int>(std::min<std::uint64_t>(left, sizeof block));
      const int got = str->doGetChars(want, block);
      if (got > 0) reading_.meter.charge(static_cast<std::uint64_t>(got), Work::kDecodedByte);
      if (got < want) break;
      left -= static_cast<std::uint64_t>(got);
    }
    str->close();
  }

  Reading& reading_;
  bool span_open_ = false;
};

// Asked by the reader every few operators: whether to stop the content it runs.
bool pdf_pages_stop(void* data) { return !static_cast<Reading*>(data)->charge_operators(); }

bool pdf_pages_annotation_reached(Annot* annotation, void* data) {
  return static_cast<Reading*>(data)->annotation_reached(annotation);
}

// Shows page `number` into `device` as the reader shows a page (its content, then its
// annotations), with every piece of work charged: the fonts its resources name, its content
// read through the meter, its annotations loaded and shown while the meter lasts. The device
// writes the page's text when the page ends.
void show_page(Reading& reading, PageTextDevice& device, int number) {
  Page* page = reading.document.getPage(number);
  if (!page) return;
  if (!reading.charge_fonts(page->getResourceDict())) return;
  XRef* xref = reading.document.getXRef();
  std::unique_ptr<Gfx> gfx(page->createGfx(&device, 72, 72, /*rotate=*/0, /*useMediaBox=*/false, /*crop=*/true, -1,
                                           -1, -1, -1, /*printing=*/false, &pdf_pages_stop, &reading, xref));
  struct Showing {
    Reading& reading;
    ~Showing() { reading.gfx = nullptr; }
  } showing{reading};
  reading.gfx = gfx.get();
  Object content = page->getContents();
  if (!content.isNull()) {
    Object read = metered(std::move(content), xref, reading.meter);
    gfx->saveState();
    gfx->display(&read);
    gfx->restoreState();
  } else {
    device.dump();  // an empty page still sets up what the device needs
  }
  const Object listed = page->getAnnotsObject();
  if (listed.isArray() && listed.arrayGetLength() > 0 && reading.charge_operators() &&
      reading.meter.charge(static_cast<std::uint64_t>(listed.arrayGetLength()), Work::kSetUp)) {
    Annots* annotations = page->getAnnots();
    if (!annotations->getAnnots().empty()) {
      for (Annot* annotation : annotations->getAnnots()) {
        if (pdf_pages_annotation_reached(annotation, &reading)) annotation->draw(gfx.get(), /*printing=*/false);
      }
      device.dump();
    }
  }
}

}  // namespace

std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each, std::uint64_t allowance) {
  return read_pages(Source::of(bytes), each, allowance);
}

std::optional<std::size_t> read_pages(const Source& source, const EachPage& each, std::uint64_t allowance,
                                      const MayRender& may_render) {
  if (source.size == 0 || source.size > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  Meter meter(allowance);
  // Outlives the document, whose streams read through it.
  Pieces pieces(source);
  std::unique_ptr<PDFDoc> document;
  int count = 0;
  try {
    prepare_reader();
    // The document reads the caller's bytes in place, or the caller's file in pieces; it owns
    // only the stream object around them.
    const FileShape shape = look_over(source, source.read ? &pieces : nullptr);
    if (!shape.counts_held) return std::nullopt;
    document = std::make_unique<PDFDoc>(new MeteredFile(source.memory, source.read ? &pieces : nullptr, 0,
                                                        static_cast<Goffset>(source.size), Object(objNull), meter,
                                                        /*decode_here=*/!shape.encrypted));
    if (!document->isOk()) return std::nullopt;  // damaged beyond repair, or locked with a password
    count = document->getNumPages();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Reading reading(*document, meter);
  reading.graph = std::make_unique<pdf_page_graph::PageGraph>(
      *document, [&meter](std::uint64_t units) { return meter.charge(units, Work::kFileByte); });
  bool go_on = true;
  std::string sink;
  std::unique_ptr<PageTextDevice> device;
  for (int number = 1; number <= count; ++number) {
    PageRead page;
    if (!go_on || reading.meter.spent()) {
      page.cut = true;
      page.unread = reading.meter.spent();
      page.stopped = reading.meter.stop();
    } else {
      try {
        if (!device) device = std::make_unique<PageTextDevice>(&sink, reading);
        sink.clear();
        device->operator_counts().clear();
        reading.counts = &device->operator_counts();
        reading.charged_operators = 0;
        reading.charged_placings = 0;
        reading.characters = 0;
        reading.fonts = 0;
        reading.lines.clear();
        reading.crowded_line = false;
        reading.huge_picture = false;
        reading.refused_picture.reset();
        reading.picture_work = 0;
        reading.placed_pictures.clear();
        reading.before_annotations.reset();
        show_page(reading, *device, number);
        reading.charge_operators();
        page.text = sink;
        page.drawing = reading.before_annotations ? *reading.before_annotations : drawing_operations(*reading.counts);
        // A page that draws may be rendered for recognition: every picture it reaches is judged
        // first, and its look found, so that pages that render alike are drawn once.
        if (page.drawing > 0 && !reading.meter.spent() && (!may_render || may_render(sink))) {
          reading.pictures_reached(number);
          page.look = reading.graph->look(number);
        }
        page.cut = reading.meter.spent() || reading.crowded_line;
        page.stopped = reading.meter.stop();
        page.huge_picture = reading.huge_picture;
        page.refused_picture = reading.refused_picture;
        page.picture_work = reading.picture_work;
        if (device->span_open()) device.reset();
      } catch (const std::exception&) {  // no memory left for this page: it stays empty
        page = PageRead();
        device.reset();
      }
      reading.counts = nullptr;
    }
    // What the caller does with the page is its own affair: an exception it throws ends the
    // reading and reaches it.
    go_on = each(static_cast<std::size_t>(number), std::move(page)) && go_on;
  }
  return static_cast<std::size_t>(count > 0 ? count : 0);
}

std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each) {
  return read_pages(bytes, each, Work::allowance(bytes.size()));
}

std::optional<std::vector<PageRead>> read_pages(std::string_view bytes) {
  std::vector<PageRead> pages;
  const std::optional<std::size_t> count = read_pages(bytes, [&](std::size_t, PageRead&& page) {
    pages.push_back(std::move(page));
    return true;
  });
  if (!count) return std::nullopt;
  return pages;
}

}  // namespace noxel_core::pdf_pages
