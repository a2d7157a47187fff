#include "sources/reader.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sources/allowance.hpp"
#include "sources/confiner.hpp"
#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "sources/markdown_tree.hpp"
#include "sources/office_pages.hpp"
#include "sources/reader_protocol.hpp"
#include "util/channel.hpp"
#include "util/heavy.hpp"
#include "util/pipe_read.hpp"
#include "util/sandbox.hpp"
#include "util/sanitized.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_core::reader {
namespace {

using Clock = std::chrono::steady_clock;
using namespace reader_protocol;

// What the program reads of one document's answer at most: the text budget with room for the
// layout of a PDF's pages and their notes. A reader that sends more is broken.
constexpr std::size_t kMostRecord = office::kDocumentTextBudget + (1u << 20);
constexpr std::size_t kMostAnswer = 2 * office::kDocumentTextBudget + (8u << 20);
// What the answer pipe holds before the reader waits for the program to read.
constexpr std::size_t kAnswerPipe = 1u << 20;

// At most this many readers wait for the next session (each ends by itself after a while).
constexpr std::size_t kMostKept = 2;

// While the reader reads one document, at most this many more are sent to it ahead, of at most
// this many bytes of requests in all: a long intake never piles up in the channel.
constexpr std::size_t kMostAhead = 4;
constexpr std::size_t kMostAheadBytes = 1u << 20;

// The answer stream of one reader, read in whole records. It lives as long as its reader: the
// documents of an intake are read into the same buffer, which is neither allocated, cleared nor
// faulted in afresh for each one. A buffer that a long page made large is let go once its
// document is done.
class Records {
 public:
  // `errors`, when given, keeps the reader's error output while this waits for records.
  explicit Records(int fd, pipe_read::Tail* errors = nullptr) : fd_(fd), errors_(errors) {}

  enum class Got { Record, Ended, TimedOut, TooLong, Quit };
  // The next record's tag and payload, waiting until `until` at most, or until `quit` is thrown.
  // The payload is a view of what was read, valid until the next call.
  Got next(Clock::time_point until, const quitting::Switch& quit, char& tag, std::string_view& payload) {
    quit_ = &quit;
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
      std::size_t came = 0;
      const Got filled = fill(until, data_.get() + end_, capacity_ - end_, came);
      if (filled != Got::Record) return filled;
      end_ += came;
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
      std::size_t came = 0;
      const Got filled = fill(until, long_.data() + got, length - got, came);
      if (filled != Got::Record) return filled;
      got += came;
    }
    payload = long_;
    return Got::Record;
  }

  // Waits for the stream until `until` and reads what came into `into` (at most `most` bytes; their
  // count in `came`): Record when bytes came, Ended at the stream's end, TimedOut, or Quit once the
  // quitting switch is thrown (looked at every quitting::kLook). The reader's error output is kept
  // meanwhile.
  Got fill(Clock::time_point until, char* into, std::size_t most, std::size_t& came) {
    for (;;) {
      if (quit_->thrown()) return Got::Quit;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Got::TimedOut;
      auto waited = pipe_read::wait_readable(fd_, std::min(left, quitting::kLook), errors_);
      if (!waited) return Got::Ended;
      if (*waited != pipe_read::Waited::TimedOut) break;
    }
    auto n = fd::read_some(fd_, into, most);
    if (!n || *n == 0) return Got::Ended;
    came = *n;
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
  pipe_read::Tail* errors_;
  // The switch the record being read watches (`next`).
  const quitting::Switch* quit_ = &quitting::program();
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t at_ = 0;   // where the next record starts
  std::size_t end_ = 0;  // the end of what was read
  std::string long_;     // the payload of the last long record, until it is handed over
};

}  // namespace

std::string_view needed(Ceiling ceiling) {
  switch (ceiling) {
    case Ceiling::processor_time: return "processor time";
    case Ceiling::memory: return "memory";
    case Ceiling::time: return "time";
    case Ceiling::share: break;
  }
  return "processor time or memory";
}

void set_program(fs::path path) { confiner::set_program(std::move(path)); }

fs::path program() { return confiner::program(); }

// A document sent ahead whose answer has not been read yet.
struct Sent {
  std::size_t request_bytes;  // how long its request was
  std::size_t coming;         // its place among the expected documents
  std::chrono::milliseconds cpu;  // the limits it was sent with
  std::size_t memory;
};

struct Session::Process {
  Process(spawn::Child started, fd::Fd channel, fs::path runs)
      : child(std::move(started)), requests(std::move(channel)), program(std::move(runs)),
        errors(std::move(child.error()), helper_stop::kErrorTail), answers(child.output().get(), &errors) {}
  spawn::Child child;
  fd::Fd requests;
  fs::path program;         // the program it runs
  pipe_read::Tail errors;   // the last of its error output
  Records answers;          // what it sends back
  // The documents sent ahead, in the order their answers come; the one whose answer is being
  // read is no longer among them.
  std::deque<Sent> ahead;
  std::size_t ahead_bytes = 0;
};

namespace {

// Readers whose session ended, kept for the next one: starting a reader (loading the PDF library
// and the rest) costs more than most documents do, and a person often adds files a few at a time.
// A kept reader ends by itself once it has waited `kIdleEnd` for a document (or as soon as this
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
  // The readers are children of the process that started them. A process forked from it (a
  // test's child) finds copies of them here, which are not its own to use or to end: they are let
  // go untouched (what they hold stays open), and it starts readers of its own.
  void own_them();

  std::mutex lock_;
  std::vector<std::unique_ptr<Session::Process>> idle_;
  pid_t owner_ = ::getpid();
};

}  // namespace


void Kept::own_them() {
  if (owner_ == ::getpid()) return;
  // Never destroyed: destroying one would end the reader of the process it belongs to.
  (void)new std::vector<std::unique_ptr<Session::Process>>(std::move(idle_));
  idle_.clear();
  owner_ = ::getpid();
}

void Kept::put(std::unique_ptr<Session::Process> process) {
  std::lock_guard guard(lock_);
  own_them();
  std::erase_if(idle_, [](const auto& p) { return p->child.ended(); });
  if (idle_.size() < kMostKept) idle_.push_back(std::move(process));
}

std::unique_ptr<Session::Process> Kept::take(const fs::path& program) {
  std::lock_guard guard(lock_);
  own_them();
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
    turn_ = other.turn_;
    cpu_ = other.cpu_;
    memory_ = other.memory_;
    least_wait_ = other.least_wait_;
    quit_ = other.quit_;
  }
  return *this;
}

pid_t Session::reader() const { return process_ ? process_->child.pid() : 0; }

void Session::expect(std::vector<Coming> documents) {
  coming_ = std::move(documents);
  next_ = 0;
  floor_ = 0;
  turn_.reset();
}

void Session::reach(std::size_t index) {
  floor_ = std::max(floor_, index + 1);
  next_ = std::max(next_, floor_);
  turn_ = index;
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
    if (!reads(document.kind) || document.size > kMostInline || document.bytes.size() != document.size) return;
    const std::chrono::milliseconds cpu = cpu_.count() > 0 ? cpu_ : allowance::cpu(document.size);
    const std::size_t memory = memory_ > 0 ? memory_ : allowance::memory(document.size);
    std::string request = request_text(document.kind, cpu, memory);
    if (process_->ahead_bytes + request.size() + document.size > kMostAheadBytes) return;
    request.append(document.bytes);
    // The reader takes the request when it comes to it; a channel that is full now waits for its
    // next turn rather than for the reader.
    auto sent = channel::send_now(process_->requests.get(), request);
    if (!sent || !*sent) return;
    process_->ahead_bytes += request.size();
    process_->ahead.push_back(Sent{request.size(), next_, cpu, memory});
    ++next_;
  }
}

void Session::set_limits(std::chrono::milliseconds cpu, std::size_t memory) {
  cpu_ = cpu;
  memory_ = memory;
}

void Session::set_least_wait(std::chrono::milliseconds wait) { least_wait_ = wait; }

void Session::watch(const quitting::Switch& quit) { quit_ = &quit; }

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
  auto file = channel::sealed_file("document", bytes);
  if (!file) return failed(file.error());
  return read(kind, file->get(), on_page);
}

namespace {

// How the answer to one document ended.
enum class Heard { Done, TooLong, TimedOut, Ended, Quit };

// Who the reader is in what the program tells.
constexpr std::string_view kWho = "the document reader";

// Reads the answer to one document up to its end, handing its pages to `on_page` (none: the answer
// is let go). `received` counts the payload that came. What the reader entered (its first record,
// before the first document's answer) is heard on the way.
Heard hear(Records& records, Clock::time_point until, const quitting::Switch& quit, const OnPage& on_page,
           Answer& answer, std::optional<std::string>& refusal, std::size_t& received,
           std::size_t most = kMostAnswer) {
  std::string_view payload;
  for (;;) {
    char tag = 0;
    switch (records.next(until, quit, tag, payload)) {
      case Records::Got::Record: break;
      case Records::Got::TooLong: return Heard::TooLong;
      case Records::Got::TimedOut: return Heard::TimedOut;
      case Records::Got::Ended: return Heard::Ended;
      case Records::Got::Quit: return Heard::Quit;
    }
    received += payload.size();
    if (received > most) return Heard::TooLong;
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
      case kTree: answer.tree.append(payload); break;
      case kDone: records.settle(); return Heard::Done;
      case kEntered: {
        const auto entered = sandbox::parse_report(payload);
        if (!entered) return Heard::TooLong;
        helper_entered::shared().heard(kWho, *entered);
        break;
      }
      default: return Heard::TooLong;
    }
  }
}

// What one request of `kind` for `bytes` of document or text may cost the reader.
std::chrono::milliseconds cpu_share(std::string_view kind, std::uint64_t bytes) {
  return kind == kMarkdownKind ? allowance::markdown_cpu(bytes) : allowance::cpu(bytes);
}
std::size_t memory_share(std::string_view kind, std::uint64_t bytes) {
  return kind == kMarkdownKind ? allowance::markdown_memory(bytes) : allowance::memory(bytes);
}

// The most the answer to a request of `kind` may hold: a Markdown tree's bound (and a piece more,
// for what travels with it), or what a document's text may be.
std::size_t most_answer(std::string_view kind, std::uint64_t bytes) {
  if (kind != kMarkdownKind) return kMostAnswer;
  return markdown_tree::most_bytes(static_cast<std::size_t>(bytes)) + kTreePiece;
}

// However little processor time a document has, the reader gets at least `least` in wall time (a
// busy machine runs it slowly); more than its allowance many times over, it has stopped.
Clock::time_point deadline(std::chrono::milliseconds cpu, std::chrono::milliseconds least) {
  return Clock::now() + std::max<Clock::duration>(least, cpu * 8);
}

// Which of its ceilings ended a reader that ended with wait status `status`, having said `said`, as
// the reader and the kernel tell it: SIGXCPU is what the confinement's processor-time timer sends
// (and its soft limit after it; the hard limit, which alone sends SIGKILL, stands a second above and
// is never reached first), and an allocation past the memory ceiling fails, which the reader says
// as it aborts (or, in a sanitized build, as it exits). Anything else (SIGKILL from this side or
// another hand, a crash, an exit) is no ceiling of the document's.
std::optional<Ceiling> ceiling_of(int status, std::string_view said) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return Ceiling::processor_time;
  if (WIFSIGNALED(status) && helper_stop::by_memory_limit(WTERMSIG(status), said)) return Ceiling::memory;
  if (WIFEXITED(status) && helper_stop::exit_by_limit(WEXITSTATUS(status), said)) return Ceiling::memory;
  return std::nullopt;
}

RequestWatch& request_watch() {
  static RequestWatch watch;
  return watch;
}

}  // namespace

void watch_requests(RequestWatch watch) { request_watch() = std::move(watch); }

std::expected<Answer, Refusal> Session::exchange(std::string_view kind, std::uint64_t bytes, int file,
                                                 std::string_view document, const OnPage& on_page) {
  // One document read at a time by this session's reader, in one of the machine's turns for heavy
  // children: many sessions at once wait here rather than run more readers than it can carry.
  const heavy::Turn turn;
  // The pages handed over so far: a reader that reads the document again after another died
  // hands over only the pages after them.
  std::uint64_t handed = 0;
  const OnPage once = !on_page ? OnPage() : OnPage([&](std::uint64_t number, std::string&& text, bool queued) {
    if (number <= handed) return;
    handed = number;
    on_page(number, std::move(text), queued);
  });
  bool read_again = false;
  for (;;) {
    bool died = false;
    auto answer = attempt(kind, bytes, file, document, once, read_again, died);
    if (answer) return std::move(*answer);
    read_again = read_again || died;
  }
}

std::optional<std::expected<Answer, Refusal>> Session::attempt(std::string_view kind, std::uint64_t bytes, int file,
                                                               std::string_view document, const OnPage& on_page,
                                                               bool last, bool& died) {
  using Outcome = std::optional<std::expected<Answer, Refusal>>;
  const auto failed = [](std::string sentence) -> Outcome {
    return std::unexpected(Refusal{Refusal::Failed{std::move(sentence)}});
  };
  const auto too_much = [](Ceiling ceiling) -> Outcome { return std::unexpected(Refusal{Refusal::TooMuchWork{ceiling}}); };
  if (!takes(kind)) return failed(fmt::format("the reader does not read .{} files", kind));
  // Once Fernhive is quitting, no document is sent to a reader.
  if (quit_->thrown()) return failed(std::string(kQuitting));
  const std::chrono::milliseconds cpu = cpu_.count() > 0 ? cpu_ : cpu_share(kind, bytes);
  const std::size_t memory = memory_ > 0 ? memory_ : memory_share(kind, bytes);
  // The document this read is for among the expected ones, when the caller said it came to it.
  const std::optional<std::size_t> turn = std::exchange(turn_, std::nullopt);
  const auto is_mine = [&](const Sent& sent) {
    return turn && sent.coming == *turn && coming_[sent.coming].kind == kind && coming_[sent.coming].size == bytes &&
           sent.cpu == cpu && sent.memory == memory && file < 0;
  };

  // A reader that ended (a limit may end it on a document after this one) may still have left the
  // whole answers to the documents before, this one among them.
  if (process_ && process_->child.ended() && process_->ahead.empty()) lose_reader();
  // This document may have gone ahead: then the answers before its own belong to documents the
  // caller passed over, and are let go. Otherwise every answer still to come is let go, and this
  // document is sent now.
  std::optional<Sent> mine;
  if (process_) {
    auto& ahead = process_->ahead;
    const auto at = std::find_if(ahead.begin(), ahead.end(), is_mine);
    const bool found = at != ahead.end();
    for (std::size_t passed = static_cast<std::size_t>(at - ahead.begin()); passed > 0 && process_; --passed) {
      const Sent gone = std::move(process_->ahead.front());
      process_->ahead.pop_front();
      process_->ahead_bytes -= gone.request_bytes;
      Answer ignored;
      std::optional<std::string> refusal;
      std::size_t received = 0;
      if (hear(process_->answers, deadline(gone.cpu, least_wait_), *quit_, nullptr, ignored, refusal, received) !=
          Heard::Done)
        lose_reader();
    }
    if (found && process_) {
      mine = std::move(process_->ahead.front());
      process_->ahead.pop_front();
      process_->ahead_bytes -= mine->request_bytes;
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
    auto runs = confiner::runnable(path);
    if (!runs) return failed(runs.error());
    auto ends = channel::pair();
    if (!ends) return failed(ends.error());
    spawn::Command command;
    command.program = path;
    command.held = runs->get();
    command.environment = sanitized::environment();
    command.input = spawn::Stream::to(ends->second.get());
    command.output = spawn::Stream::pipe();
    command.error = spawn::Stream::pipe();
    auto child = spawn::start(command);
    if (!child) return failed(fmt::format("Fernhive's document reader could not be started: {}", child.error()));
    process_ = std::make_unique<Process>(std::move(*child), std::move(ends->first), path);
    // A long answer passes in a few large writes instead of many small ones, each of which would
    // wait for this side to read; a pipe that keeps the usual size is only slower.
    (void)fd::widen_pipe(process_->child.output().get(), kAnswerPipe);
  }

  // A reader that stops answering, answers wrongly or outlives its deadline is ended: it is not
  // used again, and how it ended goes to the log with the last of its error output. One that had
  // waited and ended by itself before answering anything was idle: the document goes to another
  // one. One that died of anything but this document's ceilings (what its end says, never a guess)
  // is replaced, and the document read once more. The documents it had not answered go to the next
  // reader.
  const std::string on =
      helper_stop::document(kind == kMarkdownKind ? std::string("a Markdown text") : fmt::format("a .{} document", kind));
  const auto ended = [&](bool too_long, bool answered) -> Outcome {
    const int status = process_->child.kill();
    std::string said = process_->errors.text();
    lose_reader();
    if (too_long) {
      helper_stop::tell_end(
          kWho, on, "reader",
          {helper_stop::End::Kind::Ended, 0, "it sent more than a document may hold, or a record no reader sends"}, said);
      return failed("the document reader sent more than a document may hold");
    }
    const bool exited = WIFEXITED(status);
    if (waited && !answered && exited && WEXITSTATUS(status) == 0) return std::nullopt;
    const std::optional<Ceiling> ceiling = ceiling_of(status, said);
    helper_stop::tell_end(kWho, on, "reader", helper_stop::from_status(status), said, ceiling.has_value());
    if (ceiling) return too_much(*ceiling);
    if (exited && WEXITSTATUS(status) == kPdfPartMissing)
      return failed(fmt::format("Fernhive's PDF reader is missing ({}); build Fernhive again",
                                (path.parent_path() / kPdfPartName).string()));
    // A new reader ends without an error before a document's end only when the document's share
    // of processor time and memory does not fit under its ceilings.
    if (exited && WEXITSTATUS(status) == 0) return too_much(Ceiling::share);
    if (!last) {
      died = true;
      helper_stop::tell_again(kWho, on);
      return std::nullopt;
    }
    if (WIFSIGNALED(status)) return std::unexpected(Refusal{Refusal::Crashed{WTERMSIG(status), std::move(said)}});
    if (WEXITSTATUS(status) == kNotConfined)
      return failed("Fernhive's document reader could not be started: it could not confine itself");
    return failed(fmt::format("the document reader stopped (exit status {})", WEXITSTATUS(status)));
  };

  if (!mine) {
    std::string request = request_text(kind, cpu, memory);
    request.append(document);
    const RequestWatch& watch = request_watch();
    if (watch) watch(process_->child.pid(), false);
    if (auto sent = channel::send(process_->requests.get(), request, file); !sent) return ended(false, false);
    if (watch) watch(process_->child.pid(), true);
  }
  // While the reader reads this document, the next ones go ahead.
  send_ahead();
  Answer answer;
  std::optional<std::string> refusal;
  std::size_t received = 0;
  switch (hear(process_->answers, deadline(cpu, least_wait_), *quit_, on_page, answer, refusal, received,
               most_answer(kind, bytes))) {
    case Heard::Done: break;
    case Heard::TooLong: return ended(true, true);
    case Heard::TimedOut: {
      // Still reading at its deadline (a busy machine, or work that no limit counts).
      process_->child.kill();
      const std::string said = process_->errors.text();
      lose_reader();
      helper_stop::tell_end(kWho, on, "reader", {helper_stop::End::Kind::TimedOut, 0, {}}, said);
      return too_much(Ceiling::time);
    }
    case Heard::Ended: return ended(false, received > 0);
    case Heard::Quit: lose_reader(); return failed(std::string(kQuitting));
  }
  if (refusal) return std::unexpected(Refusal{Refusal::Unreadable{std::move(*refusal)}});
  return answer;
}

namespace {

std::expected<office::TemplateParts, Refusal> look_of(std::expected<Answer, Refusal> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->look);
}

}  // namespace

std::expected<office::TemplateParts, Refusal> read_template(Session& session, std::string_view extension, int file) {
  return look_of(session.read(fmt::format("{}{}", kLookKind, extension), file, {}));
}

std::expected<office::TemplateParts, Refusal> read_template(Session& session, std::string_view extension,
                                                            std::string_view bytes) {
  return look_of(session.read(fmt::format("{}{}", kLookKind, extension), bytes, {}));
}

std::expected<std::string, Refusal> read_markdown(Session& session, std::string_view text) {
  auto answer = session.read(kMarkdownKind, text, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->tree);
}

}  // namespace noxel_core::reader
