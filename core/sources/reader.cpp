#include "sources/reader.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>

#include <fmt/format.h>

#include "sources/allowance.hpp"
#include "sources/office.hpp"
#include "sources/pdf.hpp"
#include "sources/webtext.hpp"
#include "util/channel.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_core::reader {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 7> kKinds{"pdf", "html", "docx", "xlsx", "pptx", "xls", "ppt"};
// The request kinds of a template's look: "look." and the file's extension.
constexpr std::string_view kLookKind = "look.";
constexpr std::array<std::string_view, 2> kLookKinds{"look.docx", "look.pptx"};

// Whether the reader answers requests of this kind: the documents it reads, and template looks.
bool takes(std::string_view kind) {
  return reads(kind) || std::find(kLookKinds.begin(), kLookKinds.end(), kind) != kLookKinds.end();
}

// The records of an answer.
enum Tag : char {
  kPage = 'p',      // u64 number, u8 queued, then the text
  kNote = 'n',      // the note
  kTextless = 'q',  // u64 page number
  kTitle = 't',     // the title
  kHidden = 'h',    // u64 count
  kRefused = 'e',   // the sentence
  kDone = 'd',      // nothing
  kPart = 'x',      // a template's part: u64 name length, the name, its text
  kHeading = 'g',   // a template's heading
  kLogo = 'l',      // a template's logo: u64 name length, the file name, the picture as stored
};

// What the program reads of one document's answer at most: the text budget with room for the
// layout of a PDF's pages and their notes. A reader that sends more is broken.
constexpr std::size_t kMostRecord = office::kDocumentTextBudget + (1u << 20);
constexpr std::size_t kMostAnswer = 2 * office::kDocumentTextBudget + (8u << 20);
// A document at most this long travels in its request, not in a file of its own: most files of
// an intake are this small, and making, filling and sealing a file in memory for each (and the
// reader's reading it back) costs more than the document's bytes do.
constexpr std::size_t kMostInline = 64u << 10;
constexpr std::size_t kMostRequest = 256 + kMostInline;
// What the answer pipe holds before the reader waits for the program to read.
constexpr std::size_t kAnswerPipe = 1u << 20;

// A reader with no document for this long ends by itself; at most this many wait for one.
constexpr int kIdleEndMs = 30'000;
constexpr std::size_t kMostKept = 2;

// While the reader reads one document, at most this many more are sent to it ahead, of at most
// this many bytes of requests in all: a long intake never piles up in the channel.
constexpr std::size_t kMostAhead = 4;
constexpr std::size_t kMostAheadBytes = 1u << 20;

// However little processor time a document has, the reader gets at least this long in wall time
// (a busy machine runs it slowly); more than its allowance many times over, it has stopped.
constexpr std::chrono::seconds kLeastWait{120};

std::mutex& program_lock() {
  static std::mutex lock;
  return lock;
}
fs::path& program_setting() {
  static fs::path path;
  return path;
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_u64(std::string_view in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

// A name and its bytes in one payload, and back (none when the payload is too short for its name).
std::string named(std::string_view name, std::string_view bytes) {
  std::string payload;
  payload.reserve(8 + name.size() + bytes.size());
  put_u64(payload, name.size());
  payload.append(name);
  payload.append(bytes);
  return payload;
}
std::optional<std::pair<std::string, std::string>> unnamed(std::string_view payload) {
  if (payload.size() < 8) return std::nullopt;
  const std::uint64_t length = get_u64(payload);
  if (length > payload.size() - 8) return std::nullopt;
  const auto size = static_cast<std::size_t>(length);
  return std::pair(std::string(payload.substr(8, size)), std::string(payload.substr(8 + size)));
}

// ---- The reader's side ----

// The answer's records, gathered and written in large pieces: a document's small pages and notes
// reach the program in one write, not two apiece.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  bool record(Tag tag, std::string_view payload) {
    buffer_.push_back(tag);
    put_u64(buffer_, payload.size());
    buffer_.append(payload);
    return spill();
  }
  bool number(Tag tag, std::uint64_t value) {
    std::string payload;
    put_u64(payload, value);
    return record(tag, payload);
  }
  bool page(std::uint64_t number, std::string_view text, bool queued) {
    buffer_.push_back(kPage);
    put_u64(buffer_, 9 + text.size());
    put_u64(buffer_, number);
    buffer_.push_back(queued ? 1 : 0);
    // A long page goes out as it is, after what is gathered: it is not copied into the buffer.
    if (text.size() >= kPiece) return flush() && through(text);
    buffer_.append(text);
    return spill();
  }
  // Writes what is gathered.
  bool flush() {
    ok_ = ok_ && fd::write_all(fd_, buffer_).has_value();
    buffer_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr std::size_t kPiece = 256u << 10;
  bool through(std::string_view bytes) {
    ok_ = ok_ && fd::write_all(fd_, bytes).has_value();
    return ok_;
  }
  bool spill() { return buffer_.size() < kPiece ? ok_ : flush(); }

  int fd_;
  bool ok_ = true;
  std::string buffer_;
};

std::uint64_t size_of(int file) {
  auto info = fd::status(file);
  if (!info || info->st_size < 0) return 0;
  return static_cast<std::uint64_t>(info->st_size);
}

std::size_t read_piece(int file, std::uint64_t at, char* into, std::size_t most) {
  return fd::read_into(file, into, most, static_cast<off_t>(at)).value_or(0);
}

void serve_pdf(const pdf_pages::Source& source, Out& out) {
  sources::PdfText pdf = sources::read_pdf(
      source, [&](std::uint64_t number, std::string&& text, bool queued) { out.page(number, text, queued); });
  for (const std::string& note : pdf.notes) out.record(kNote, note);
  for (const std::uint64_t number : pdf.textless) out.number(kTextless, number);
}

// A PDF in a file is read in pieces, as the reader asks for them.
void serve_pdf(int file, Out& out) {
  const std::uint64_t size = size_of(file);
  serve_pdf(pdf_pages::Source{{}, size, [file, size](std::uint64_t at, char* into, std::size_t most) {
              if (at >= size) return std::size_t{0};
              return read_piece(file, at, into, std::min<std::uint64_t>(most, size - at));
            }},
            out);
}

// A document's bytes as the reader has them: where they lie in a sealed file (mapped, not
// copied), or read into memory. They are let go as soon as the document is read, before its text
// is sent.
struct Document {
  channel::Mapped mapped;
  std::string read;
  std::string_view bytes() const { return mapped.bytes().empty() ? std::string_view(read) : mapped.bytes(); }
  void release() {
    mapped.reset();
    read = std::string();
  }
};

// A template's look: its parts, headings and logo picture as stored (a picture larger than this is
// left out: no logo may be that large once it is PNG, and the answer stays small).
constexpr std::size_t kMostLogo = 4u << 20;

void serve_look(std::string_view extension, Document document, Out& out) {
  auto source = office::template_source(extension, document.bytes());
  document.release();
  if (!source) {
    out.record(kRefused, source.error());
    return;
  }
  for (const auto& [name, text] : source->parts) out.record(kPart, named(name, text));
  for (const std::string& heading : source->headings) out.record(kHeading, heading);
  if (source->logo && source->logo->bytes.size() <= kMostLogo)
    out.record(kLogo, named(source->logo->file_name, source->logo->bytes));
}

void serve_bytes(std::string_view kind, Document document, Out& out) {
  if (kind.starts_with(kLookKind)) return serve_look(kind.substr(kLookKind.size()), std::move(document), out);
  if (kind == "html") {
    webtext::PageText page = webtext::html_to_text(text::valid_utf8(document.bytes()));
    document.release();
    out.record(kTitle, page.title);
    out.number(kHidden, page.hidden);
    out.page(1, page.text, false);
    return;
  }
  auto doc = office::read(kind, document.bytes());
  document.release();
  if (!doc) {
    out.record(kRefused, doc.error());
    return;
  }
  for (std::size_t i = 0; i < doc->pages.size(); ++i) out.page(i + 1, doc->pages[i], false);
  for (const std::string& note : doc->notes) out.record(kNote, note);
}

// The document a descriptor holds: mapped when the file is sealed (as the program hands every
// document), otherwise read whole.
Document document_of(int file) {
  if (auto mapped = channel::map_sealed(file)) return Document{std::move(*mapped), {}};
  return Document{{}, fd::read_at(file, static_cast<std::size_t>(size_of(file))).value_or(std::string())};
}

struct Request {
  std::string kind;
  std::chrono::milliseconds cpu{0};
  std::size_t memory = 0;
  std::string_view document;  // a small document's bytes, sent in the request itself
};

std::string request_text(std::string_view kind, std::chrono::milliseconds cpu, std::size_t memory) {
  return fmt::format("{}\n{}\n{}\n", kind, cpu.count(), memory);
}

std::optional<Request> parse_request(std::string_view text) {
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    field = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!takes(fields[0])) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  const auto cpu = number(fields[1]);
  const auto memory = number(fields[2]);
  if (!cpu || !memory) return std::nullopt;
  return Request{std::string(fields[0]), std::chrono::milliseconds(*cpu), static_cast<std::size_t>(*memory), text};
}

// ---- The program's side ----

// The answer stream of one reader, read in whole records. It lives as long as its reader: the
// documents of an intake are read into the same buffer, which is neither allocated, cleared nor
// faulted in afresh for each one. A buffer that a long page made large is let go once its
// document is done.
class Records {
 public:
  explicit Records(int fd) : fd_(fd) {}

  enum class Got { Record, Ended, TimedOut, TooLong };
  // The next record's tag and payload, waiting until `until` at most. The payload is a view of
  // what was read, valid until the next call.
  Got next(Clock::time_point until, char& tag, std::string_view& payload) {
    for (;;) {
      std::size_t want = 9;
      if (end_ - at_ >= 9) {
        const std::uint64_t length = get_u64(std::string_view(data_.get() + at_ + 1, 8));
        if (length > kMostRecord) return Got::TooLong;
        want = 9 + static_cast<std::size_t>(length);
        if (end_ - at_ >= want) {
          tag = data_[at_];
          payload = std::string_view(data_.get() + at_ + 9, static_cast<std::size_t>(length));
          at_ += want;
          return Got::Record;
        }
        if (length > kLeastRead) return next_long(until, static_cast<std::size_t>(length), tag, payload);
      }
      // The partial record moves to the front, with room behind it for at least what it still
      // lacks (a long page arrives in one buffer, not in pieces copied again).
      if (at_ > 0) {
        std::memmove(data_.get(), data_.get() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
      }
      make_room(end_ + std::max<std::size_t>(kLeastRead, want > end_ ? want - end_ : 0));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Got::TimedOut;
      struct pollfd watch {
        fd_, POLLIN, 0
      };
      const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      const ssize_t n = ::read(fd_, data_.get() + end_, capacity_ - end_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Got::Ended;
      end_ += static_cast<std::size_t>(n);
    }
  }

  // The text of a payload `next` gave, without its first `skip` bytes, as a string of its own: a
  // long record's own string is handed over rather than copied.
  std::string owned(std::string_view payload, std::size_t skip) {
    if (!long_.empty() && payload.data() == long_.data()) {
      long_.erase(0, skip);
      return std::move(long_);
    }
    return std::string(payload.substr(skip));
  }

  // After a document's last record: a buffer grown past what small documents need is let go.
  void settle() {
    long_ = std::string();
    if (at_ == end_ && capacity_ > kKeptBuffer) {
      data_.reset();
      capacity_ = at_ = end_ = 0;
    }
  }

 private:
  static constexpr std::size_t kLeastRead = 64u << 10;
  static constexpr std::size_t kKeptBuffer = 1u << 20;

  // A record longer than a read, whose start is at `at_`: its payload is read into a string of
  // its own (what has come so far, then straight from the stream), so it is copied only once.
  Got next_long(Clock::time_point until, std::size_t length, char& tag, std::string_view& payload) {
    tag = data_[at_];
    const std::size_t held = end_ - at_ - 9;
    long_.clear();
    long_.resize_and_overwrite(length, [&](char* into, std::size_t) {
      std::memcpy(into, data_.get() + at_ + 9, held);
      return length;
    });
    at_ = end_ = 0;
    for (std::size_t got = held; got < length;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Got::TimedOut;
      struct pollfd watch {
        fd_, POLLIN, 0
      };
      const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd_, long_.data() + got, length - got);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Got::Ended;
      got += static_cast<std::size_t>(n);
    }
    payload = long_;
    return Got::Record;
  }

  void make_room(std::size_t size) {
    if (size <= capacity_) return;
    const std::size_t grown = std::max(size, 2 * capacity_);
    auto data = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(data.get(), data_.get(), end_);
    data_ = std::move(data);
    capacity_ = grown;
  }

  int fd_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t at_ = 0;   // where the next record starts
  std::size_t end_ = 0;  // the end of what was read
  std::string long_;     // the payload of the last long record, until it is handed over
};

thread_local Session* current_session = nullptr;

}  // namespace

bool reads(std::string_view kind) { return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end(); }

void set_program(fs::path path) {
  std::lock_guard guard(program_lock());
  program_setting() = std::move(path);
}

fs::path program() {
  {
    std::lock_guard guard(program_lock());
    if (!program_setting().empty()) return program_setting();
  }
  // This program's own place does not change while it runs: it is looked up once.
  static const fs::path beside = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return fs::path("binaries") / kProgramName;
    return self.parent_path() / "binaries" / kProgramName;
  }();
  return beside;
}

// A request the reader has and has not answered yet.
struct Sent {
  std::string request;
  std::size_t coming;  // its place among the expected documents (npos for none)
  std::chrono::milliseconds cpu;
};

struct Session::Process {
  Process(spawn::Child started, fd::Fd channel, fs::path runs)
      : child(std::move(started)), requests(std::move(channel)), program(std::move(runs)),
        answers(child.output().get()) {}
  spawn::Child child;
  fd::Fd requests;
  fs::path program;  // the program it runs
  Records answers;   // what it sends back
  // The documents sent ahead, in the order their answers come; the one whose answer is being
  // read is no longer among them.
  std::deque<Sent> ahead;
  std::size_t ahead_bytes = 0;
};

namespace {

// Readers whose session ended, kept for the next one: starting a reader (loading the PDF library
// and the rest) costs more than most documents do, and a person often adds files a few at a time.
// A kept reader ends by itself once it has waited `kIdleEndMs` for a document (or as soon as this
// program ends), so nothing here needs a thread to clear them away: an ended one is dropped (and
// reaped) when next looked at.
class Kept {
 public:
  static Kept& shared() {
    // Never destroyed: the readers it holds end with the program anyway.
    static Kept* kept = new Kept;
    return *kept;
  }
  void put(std::unique_ptr<Session::Process> process);
  // A waiting reader that runs `program`, if any.
  std::unique_ptr<Session::Process> take(const fs::path& program);

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Session::Process>> idle_;
};

}  // namespace


void Kept::put(std::unique_ptr<Session::Process> process) {
  std::lock_guard guard(lock_);
  std::erase_if(idle_, [](const auto& p) { return p->child.ended(); });
  if (idle_.size() < kMostKept) idle_.push_back(std::move(process));
}

std::unique_ptr<Session::Process> Kept::take(const fs::path& program) {
  std::lock_guard guard(lock_);
  std::erase_if(idle_, [](const auto& p) { return p->child.ended(); });
  for (auto at = idle_.rbegin(); at != idle_.rend(); ++at)
    if ((*at)->program == program) {
      std::unique_ptr<Session::Process> process = std::move(*at);
      idle_.erase(std::next(at).base());
      return process;
    }
  return nullptr;
}

namespace {

// A reader still busy with documents nobody will ask for any more is ended: the next session
// finds nothing in its channel.
void keep_or_end(std::unique_ptr<Session::Process> process) {
  if (!process || process->child.ended()) return;
  if (process->ahead.empty())
    Kept::shared().put(std::move(process));
  else
    process->child.kill();
}

}  // namespace

Session::Session() = default;
Session::~Session() { keep_or_end(std::move(process_)); }
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    keep_or_end(std::move(process_));
    process_ = std::move(other.process_);
    coming_ = std::move(other.coming_);
    next_ = other.next_;
    floor_ = other.floor_;
    cpu_ = other.cpu_;
    memory_ = other.memory_;
  }
  return *this;
}

pid_t Session::reader() const { return process_ ? process_->child.pid() : 0; }

void Session::expect(std::vector<Coming> documents) {
  coming_ = std::move(documents);
  next_ = 0;
  floor_ = 0;
}

void Session::reach(std::size_t index) {
  floor_ = std::max(floor_, index + 1);
  next_ = std::max(next_, floor_);
}

void Session::lose_reader() {
  if (!process_) return;
  for (const Sent& sent : process_->ahead) next_ = std::min(next_, sent.coming);
  next_ = std::max(next_, floor_);
  if (!process_->child.ended()) process_->child.kill();
  process_.reset();
}

void Session::send_ahead() {
  while (process_ && next_ < coming_.size() && process_->ahead.size() < kMostAhead) {
    const Coming& document = coming_[next_];
    if (!reads(document.kind) || document.size > kMostInline) return;
    const std::chrono::milliseconds cpu = cpu_.count() > 0 ? cpu_ : allowance::cpu(document.size);
    const std::size_t memory = memory_ > 0 ? memory_ : allowance::memory(document.size);
    std::string request = request_text(document.kind, cpu, memory);
    if (process_->ahead_bytes + request.size() + document.size > kMostAheadBytes) return;
    auto bytes = document.bytes ? document.bytes() : Result<std::string>(fail(std::string("no bytes")));
    if (!bytes || bytes->size() != document.size) return;
    request.append(*bytes);
    // The reader takes the request when it comes to it; a channel that is full now waits for its
    // next turn rather than for the reader.
    auto sent = channel::send_now(process_->requests.get(), request);
    if (!sent || !*sent) return;
    process_->ahead_bytes += request.size();
    process_->ahead.push_back(Sent{std::move(request), next_, cpu});
    ++next_;
  }
}

void Session::set_limits(std::chrono::milliseconds cpu, std::size_t memory) {
  cpu_ = cpu;
  memory_ = memory;
}

std::expected<Answer, Refusal> Session::read(std::string_view kind, int file, const OnPage& on_page) {
  const auto unhanded = [] {
    return std::unexpected(Refusal{Refusal::Failed{"the document could not be handed to the reader"}});
  };
  auto info = fd::status(file);
  if (!info) return unhanded();
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info->st_size, 0));
  if (size > kMostInline) return exchange(kind, size, file, {}, on_page);
  // A small file's bytes go with the request, read here in one piece.
  auto bytes = fd::read_at(file, static_cast<std::size_t>(size));
  if (!bytes) return unhanded();
  return exchange(kind, bytes->size(), -1, *bytes, on_page);
}

std::expected<Answer, Refusal> Session::read(std::string_view kind, std::string_view bytes, const OnPage& on_page) {
  if (bytes.size() <= kMostInline) return exchange(kind, bytes.size(), -1, bytes, on_page);
  const auto failed = [](std::string sentence) { return std::unexpected(Refusal{Refusal::Failed{std::move(sentence)}}); };
  auto file = channel::memory_file("document");
  if (!file) return failed(file.error());
  if (auto written = fd::write_all(file->get(), bytes); !written) return failed(written.error());
  if (auto sealed = channel::seal(file->get()); !sealed) return failed(sealed.error());
  return read(kind, file->get(), on_page);
}

namespace {

// How the answer to one document ended.
enum class Heard { Done, TooLong, TimedOut, Ended };

// Reads the answer to one document up to its end, handing its pages to `on_page` (none: the answer
// is let go). `received` counts the payload that came.
Heard hear(Records& records, Clock::time_point until, const OnPage& on_page, Answer& answer,
           std::optional<std::string>& refusal, std::size_t& received) {
  std::string_view payload;
  for (;;) {
    char tag = 0;
    switch (records.next(until, tag, payload)) {
      case Records::Got::Record: break;
      case Records::Got::TooLong: return Heard::TooLong;
      case Records::Got::TimedOut: return Heard::TimedOut;
      case Records::Got::Ended: return Heard::Ended;
    }
    received += payload.size();
    if (received > kMostAnswer) return Heard::TooLong;
    const bool has_number = payload.size() >= 8;
    switch (tag) {
      case kPage: {
        if (payload.size() < 9) return Heard::TooLong;
        const std::uint64_t number = get_u64(payload);
        const bool queued = payload[8] != 0;
        if (on_page) on_page(number, records.owned(payload, 9), queued);
        break;
      }
      case kNote: answer.notes.emplace_back(payload); break;
      case kTextless:
        if (!has_number) return Heard::TooLong;
        answer.textless.push_back(get_u64(payload));
        break;
      case kTitle: answer.title = std::string(payload); break;
      case kHidden:
        if (!has_number) return Heard::TooLong;
        answer.hidden = get_u64(payload);
        break;
      // The refusal is the answer once the document's end has come too: the reader's buffer then
      // holds nothing of this document when the next one is read.
      case kRefused: refusal = std::string(payload); break;
      case kPart: {
        auto part = unnamed(payload);
        if (!part) return Heard::TooLong;
        answer.look.parts.push_back(std::move(*part));
        break;
      }
      case kHeading: answer.look.headings.emplace_back(payload); break;
      case kLogo: {
        auto logo = unnamed(payload);
        if (!logo) return Heard::TooLong;
        answer.look.logo = office::TemplateParts::Logo{std::move(logo->first), std::move(logo->second)};
        break;
      }
      case kDone: records.settle(); return Heard::Done;
      default: return Heard::TooLong;
    }
  }
}

Clock::time_point deadline(std::chrono::milliseconds cpu) {
  return Clock::now() + std::max<Clock::duration>(kLeastWait, cpu * 8);
}

}  // namespace

std::expected<Answer, Refusal> Session::exchange(std::string_view kind, std::uint64_t bytes, int file,
                                                 std::string_view document, const OnPage& on_page) {
  const auto failed = [](std::string sentence) { return std::unexpected(Refusal{Refusal::Failed{std::move(sentence)}}); };
  if (!takes(kind)) return failed(fmt::format("the reader does not read .{} files", kind));
  const std::chrono::milliseconds cpu = cpu_.count() > 0 ? cpu_ : allowance::cpu(bytes);
  const std::size_t memory = memory_ > 0 ? memory_ : allowance::memory(bytes);
  std::string request = request_text(kind, cpu, memory);
  request.append(document);

  // A reader that ended (a limit may end it on a document after this one) may still have left the
  // whole answers to the documents before, this one among them.
  if (process_ && process_->child.ended() && process_->ahead.empty()) lose_reader();
  // This document may have gone ahead: then the answers before its own belong to documents the
  // caller passed over, and are let go. Otherwise every answer still to come is let go, and this
  // document is sent now.
  std::optional<Sent> mine;
  if (process_) {
    auto& ahead = process_->ahead;
    const auto at = file < 0 ? std::find_if(ahead.begin(), ahead.end(), [&](const Sent& sent) { return sent.request == request; })
                             : ahead.end();
    const bool found = at != ahead.end();
    for (std::size_t passed = static_cast<std::size_t>(at - ahead.begin()); passed > 0 && process_; --passed) {
      const Sent gone = std::move(process_->ahead.front());
      process_->ahead.pop_front();
      process_->ahead_bytes -= gone.request.size();
      Answer ignored;
      std::optional<std::string> refusal;
      std::size_t received = 0;
      if (hear(process_->answers, deadline(gone.cpu), nullptr, ignored, refusal, received) != Heard::Done) lose_reader();
    }
    if (found && process_) {
      mine = std::move(process_->ahead.front());
      process_->ahead.pop_front();
      process_->ahead_bytes -= mine->request.size();
    }
  }
  if (!mine && process_ && process_->child.ended()) lose_reader();

  const fs::path path = program();
  // A reader that waited may end of its own idleness just as this document is sent; then, before
  // it answered anything, the document goes to another one.
  bool waited = process_ != nullptr;
  if (!process_) {
    process_ = Kept::shared().take(path);
    waited = process_ != nullptr;
  }
  if (!process_) {
    if (!fd::may_execute(path))
      return failed(fmt::format("Fernhive's document reader is missing ({}); build Fernhive again", path.string()));
    auto ends = channel::pair();
    if (!ends) return failed(ends.error());
    spawn::Command command;
    command.program = path;
    command.input = spawn::Stream::to(ends->second.get());
    command.output = spawn::Stream::pipe();
    auto child = spawn::start(command);
    if (!child) return failed(fmt::format("Fernhive's document reader could not be started: {}", child.error()));
    process_ = std::make_unique<Process>(std::move(*child), std::move(ends->first), path);
    // A long answer passes in a few large writes instead of many small ones, each of which would
    // wait for this side to read; a pipe that keeps the usual size is only slower.
    (void)fd::widen_pipe(process_->child.output().get(), kAnswerPipe);
  }

  // A reader that stops answering, or answers wrongly, is ended: it is not used again. One that
  // had waited and ended by itself before answering anything was idle: the document goes to
  // another one. The documents it had not answered go to the next reader.
  const auto ended = [&](bool too_long, bool answered) -> std::expected<Answer, Refusal> {
    const int status = process_->child.kill();
    lose_reader();
    if (too_long) return failed("the document reader sent more than a document may hold");
    if (waited && !answered && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return exchange(kind, bytes, file, document, on_page);
    if (WIFSIGNALED(status)) return std::unexpected(Refusal{Refusal::TooMuchWork{}});
    if (WIFEXITED(status) && WEXITSTATUS(status) == kPdfPartMissing)
      return failed(fmt::format("Fernhive's PDF reader is missing ({}); build Fernhive again",
                                (path.parent_path() / kPdfPartName).string()));
    return failed(fmt::format("the document reader stopped (exit status {})", WEXITSTATUS(status)));
  };

  if (!mine) {
    if (auto sent = channel::send(process_->requests.get(), request, file); !sent) return ended(false, false);
  }
  // While the reader reads this document, the next ones go ahead.
  send_ahead();
  Answer answer;
  std::optional<std::string> refusal;
  std::size_t received = 0;
  switch (hear(process_->answers, deadline(cpu), on_page, answer, refusal, received)) {
    case Heard::Done: break;
    case Heard::TooLong: return ended(true, true);
    case Heard::TimedOut: lose_reader(); return std::unexpected(Refusal{Refusal::TooMuchWork{}});
    case Heard::Ended: return ended(false, received > 0);
  }
  if (refusal) return std::unexpected(Refusal{Refusal::Unreadable{std::move(*refusal)}});
  return answer;
}

Current::Current() : outer_(current_session) { current_session = &session_; }
Current::~Current() { current_session = outer_; }

std::expected<Answer, Refusal> read(std::string_view kind, int file, const OnPage& on_page) {
  if (current_session != nullptr) return current_session->read(kind, file, on_page);
  Session one;
  return one.read(kind, file, on_page);
}

std::expected<Answer, Refusal> read(std::string_view kind, std::string_view bytes, const OnPage& on_page) {
  if (current_session != nullptr) return current_session->read(kind, bytes, on_page);
  Session one;
  return one.read(kind, bytes, on_page);
}

namespace {

std::expected<office::TemplateParts, Refusal> look_of(std::expected<Answer, Refusal> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->look);
}

}  // namespace

std::expected<office::TemplateParts, Refusal> read_template(std::string_view extension, int file) {
  return look_of(read(fmt::format("{}{}", kLookKind, extension), file, {}));
}

std::expected<office::TemplateParts, Refusal> read_template(std::string_view extension, std::string_view bytes) {
  return look_of(read(fmt::format("{}{}", kLookKind, extension), bytes, {}));
}

int serve(int requests, int answers, const Limit& limit) {
  for (;;) {
    struct pollfd waiting {
      requests, POLLIN, 0
    };
    const int ready = ::poll(&waiting, 1, kIdleEndMs);
    if (ready == 0) return 0;
    if (ready < 0 && errno != EINTR) return 2;
    if (ready < 0) continue;
    auto got = channel::receive(requests, kMostRequest);
    if (!got) return 2;
    if (!*got) return 0;
    const std::optional<Request> request = parse_request((*got)->message);
    fd::Fd file = std::move((*got)->passed);
    // A document comes as a descriptor of its bytes with nothing after the request's lines, or
    // (a small one) as the rest of the request.
    if (!request || (file.ok() && !request->document.empty())) return 2;
    if (limit && !limit(request->kind, request->cpu, request->memory)) return 3;
    Out out(answers);
    if (request->kind == "pdf" && file.ok())
      serve_pdf(file.get(), out);
    else if (request->kind == "pdf")
      serve_pdf(pdf_pages::Source::of(request->document), out);
    else if (file.ok())
      serve_bytes(request->kind, document_of(file.get()), out);
    else
      serve_bytes(request->kind, Document{{}, std::string(request->document)}, out);
    file.reset();
    out.record(kDone, {});
    if (!out.flush()) return 2;
  }
}

}  // namespace noxel_core::reader
