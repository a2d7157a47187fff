#include "sources/reader_serve.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "sources/markdown_tree.hpp"
#include "sources/office.hpp"
#include "sources/office_template.hpp"
#include "sources/pdf.hpp"
#include "sources/reader_protocol.hpp"
#include "sources/webtext.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/pipe_read.hpp"
#include "util/text.hpp"

namespace noxel_core::reader {
namespace {

using namespace reader_protocol;

// With no document for this long the reader ends by itself.
constexpr std::chrono::milliseconds kIdleEnd{30'000};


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

// A template's look: its parts, headings and logo picture as stored (a picture larger than this is
// left out: no logo may be that large once it is PNG, and the answer stays small).
constexpr std::size_t kMostLogo = 4u << 20;

void serve_look(std::string_view extension, channel::Contents document, Out& out) {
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

constexpr std::string_view kTextUnread = "the Markdown text could not be taken from the file it came in";

// A Markdown text's tree, in pieces, or the sentence that refuses it.
void serve_markdown(channel::Contents text, Out& out) {
  auto tree = markdown_tree::build(text.bytes());
  text.release();
  if (!tree) {
    out.record(kRefused, tree.error());
    return;
  }
  for (std::size_t at = 0; at < tree->size(); at += kTreePiece)
    out.record(kTree, std::string_view(*tree).substr(at, kTreePiece));
}

// The document's bytes are let go as soon as it is read, before its text is sent.
void serve_bytes(std::string_view kind, channel::Contents document, Out& out) {
  if (kind.starts_with(kLookKind)) return serve_look(kind.substr(kLookKind.size()), std::move(document), out);
  if (kind == kMarkdownKind) return serve_markdown(std::move(document), out);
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

}  // namespace

int serve(int requests, int answers, const Limit& limit) {
  for (;;) {
    auto ready = pipe_read::wait_readable(requests, kIdleEnd);
    if (!ready) return 2;
    if (*ready == pipe_read::Waited::TimedOut) return 0;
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
    else if (file.ok()) {
      // Mapped when the file is sealed (as the program hands every document), otherwise read
      // whole; a document that cannot be read is read as empty, and a Markdown text that cannot
      // be taken (its memory spent) is refused, never read as empty.
      auto taken = channel::take(file.get());
      if (!taken && request->kind == kMarkdownKind)
        out.record(kRefused, kTextUnread);
      else
        serve_bytes(request->kind, taken ? std::move(*taken) : channel::Contents(), out);
    } else
      serve_bytes(request->kind, channel::Contents(std::string(request->document)), out);
    file.reset();
    out.record(kDone, {});
    if (!out.flush()) return 2;
  }
}

}  // namespace noxel_core::reader
