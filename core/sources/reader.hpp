// The program's side of reading documents from outside (the reader's side is sources/reader_serve,
// the wire between them sources/reader_protocol).
//
// Documents from outside are read in a process of their own: the reader program (noxel-reader,
// beside the desktop program in binaries/), confined by the operating system (util/sandbox) to a
// share of processor time and memory for each document, a few open files, no network and no file
// of the person's. The readers' own budgets keep honest documents whole and fast; these limits end
// whatever no budget foresaw (work inside the PDF library, memory a library reserves from one
// number), and the person is told in one sentence, with nothing of the document kept.
//
// The program hands the reader a descriptor of the bytes it keeps (a sealed file in memory, or
// the stored copy), or sends a small document's bytes with its request, so the text is read from
// exactly the bytes that are stored. One reader serves the documents of one intake in turn
// (`Session`, which the caller holds and hands to whatever reads for it); a reader that a limit
// ended is replaced for the next document.
//
// What the reader sends back is a stream of records: a page (its number, whether it waits for
// character recognition, its text), a note, a page queued for recognition, a web page's title and
// hidden count, a template's parts, a Markdown text's tree, a refusal sentence, and the end of the
// document. The program reads at most what
// the text budget allows and a little more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sources/office_template.hpp"
#include "sources/reader_protocol.hpp"
#include "util/fd.hpp"
#include "util/quitting.hpp"
#include "util/result.hpp"

namespace noxel_core::reader {

namespace fs = std::filesystem;

// The reader program's PDF part beside it (in the binaries folder), which it loads when its first PDF comes, and the status it ends with
// when that part is missing.
inline constexpr std::string_view kPdfPartName = "noxel-reader-pdf.so";
inline constexpr int kPdfPartMissing = 5;
// The status the reader program ends with, before it reads anything, when it cannot confine itself
// (util/sandbox; it says why on its error output).
inline constexpr int kNotConfined = 4;

// The kinds of document a reader reads: "pdf", "html", and the Office types the readers know
// ("docx", "xlsx", "pptx", "xls", "ppt").
using reader_protocol::reads;

// What the reader gave for one document; the pages went to the caller as they came.
struct Answer {
  std::vector<std::string> notes;
  std::vector<std::uint64_t> textless;  // PDF pages queued for character recognition
  std::string title;                    // a web page's title
  std::uint64_t hidden = 0;             // a web page's hidden pieces of text
  office::TemplateParts look;           // a template source's look (`read_template`)
  std::string tree;                     // a Markdown text's tree (`read_markdown`)
};

// What a document needed more of than its share, as the reader or the clock told it.
enum class Ceiling {
  processor_time,  // its processor time: the confinement's timer ended the reader (SIGXCPU)
  memory,          // its memory: an allocation past it failed, and the reader said so as it ended
  time,            // wall time: it was still being read at its deadline, and this side ended it
  share,           // either: its shares do not fit under a new reader's ceilings, so none read it
};

// The words a sentence names what a document needed more of by ("processor time", "memory",
// "time", "processor time or memory").
std::string_view needed(Ceiling ceiling);

// Why a document gave no answer.
struct Refusal {
  // The reader refused the document with this sentence (not a valid file of its kind, say).
  struct Unreadable {
    std::string sentence;
  };
  // The document needed more than its share (`ceiling` says of what).
  struct TooMuchWork {
    Ceiling ceiling = Ceiling::share;
  };
  // The reader could not be started or broke off for another reason (the sentence says which).
  struct Failed {
    std::string sentence;
  };
  // The reader was ended by a signal that no ceiling sends (it crashed on the document, did what its
  // confinement forbids, or another hand ended it), and so was the new reader that read the document
  // once more: the second one's signal, and the last of its error output, which the log holds too.
  struct Crashed {
    int signal = 0;
    std::string said;
  };
  std::variant<Unreadable, TooMuchWork, Failed, Crashed> kind;
};

// The refusal's sentence (Refusal::Failed) when the session's quitting switch was thrown while the
// reader read: the reader is ended at once and nothing of the document is kept.
inline constexpr std::string_view kQuitting = "Fernhive stopped before the document was read";

using OnPage = std::function<void(std::uint64_t number, std::string&& text, bool queued)>;

// A document at most this long (64 KiB) travels in its request, not in a file of its own.
using reader_protocol::kMostInline;

// A document a session is going to be asked to read, told in advance (`Session::expect`) so that
// a small one can be sent to the reader before its turn.
struct Coming {
  std::string kind;
  std::uint64_t size = 0;
  // Its bytes, where the caller keeps them until its turn comes (`Session::reach`), when it is
  // small enough to go ahead; empty for one that is sent in its turn.
  std::string_view bytes;
};

// Sets where the reader program is; by default binaries/noxel-reader beside the running program.
void set_program(fs::path program);
fs::path program();

// Called with the process id of the reader a document is sent to, just before its request is sent
// (`sent` false) and just after (`sent` true): tests end the reader at those moments. None unless a
// test sets one.
using RequestWatch = std::function<void(pid_t reader, bool sent)>;
void watch_requests(RequestWatch watch);

// One reader process, taken when first asked (one a session before left waiting, or a new one) and
// kept for the documents after it while it lives; each document may cost what sources/allowance
// gives for its size. When the session ends, a living reader is left waiting for the next session
// (at most two wait, and each ends by itself after 30 s without a document). Not for use by two
// threads at once.
//
// A reader that ends before its answer to a document is whole is replaced, and the document sent
// to the new one: one that had waited and ended of itself (it was idle), as often as that happens,
// and one that died of anything but the document's own ceilings (found dead when the document was
// sent, its answer broken off, a signal that no ceiling sends), once. A second such death refuses
// the document (Refusal::Crashed with its signal, or Failed: the reader could not confine itself, or
// stopped with an exit status). Pages handed over before a reader died are not handed over again.
class Session {
 public:
  struct Process;

  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Reads the document of kind `kind` whose bytes `file` holds (a descriptor the reader may
  // read from its start; it is not changed), handing each page to `on_page` as it comes. A small
  // file is read here and its bytes sent with the request.
  std::expected<Answer, Refusal> read(std::string_view kind, int file, const OnPage& on_page);
  // The same for bytes in memory: a small document is sent with its request, a larger one is put
  // in a sealed file in memory first.
  std::expected<Answer, Refusal> read(std::string_view kind, std::string_view bytes, const OnPage& on_page);

  // The documents the caller is going to read next, in order. While the reader reads one, the
  // requests of the small ones after it go ahead (a few, and at most about 1 MiB), so it goes on
  // from one to the next without waiting. The answers to documents passed over are let go. A
  // reader that ends hands the documents it had not answered to the next one. A session that ends
  // with documents still sent ends its reader.
  void expect(std::vector<Coming> documents);
  // The caller has come to expected document `index`: it and every document before it are never
  // sent ahead from now on (their bytes may be gone), and the next `read` is that document's (it
  // is matched by its place, its kind and its size; the answer it went ahead for is its answer).
  void reach(std::size_t index);

  // The limits of every later document (tests make them small).
  void set_limits(std::chrono::milliseconds cpu, std::size_t memory);
  // The least wall time the reader is given for a document, however little processor time it may
  // use (by default two minutes: a busy machine runs it slowly; tests make it short). A reader
  // still reading past it (and past eight times the document's processor time) is ended.
  void set_least_wait(std::chrono::milliseconds wait);

  // The switch that ends a read at once when it is thrown (by default the program's: Fernhive is
  // quitting): the reader is ended and the read refused with kQuitting. It must outlive the session.
  void watch(const quitting::Switch& quit);

  // The process id of the reader it holds, 0 for none.
  pid_t reader() const;

 private:
  // Sends one document (`bytes` long: the descriptor `file`, or `document` itself when `file` is
  // -1) and reads the answer, from another reader too where one ends before it answered.
  std::expected<Answer, Refusal> exchange(std::string_view kind, std::uint64_t bytes, int file,
                                          std::string_view document, const OnPage& on_page);
  // One reader's reading of the document: its answer or refusal, or none when the document is to go
  // to another reader (`died` then tells whether the one before died, rather than ended of itself
  // while it waited). After a death, `last` is true: a second one refuses the document.
  std::optional<std::expected<Answer, Refusal>> attempt(std::string_view kind, std::uint64_t bytes, int file,
                                                        std::string_view document, const OnPage& on_page, bool last,
                                                        bool& died);

  // Sends the requests of the expected documents that fit ahead.
  void send_ahead();
  // Ends (or drops an ended) reader; what was sent to it and not answered is to be sent again.
  void lose_reader();

  std::unique_ptr<Process> process_;
  std::vector<Coming> coming_;
  std::size_t next_ = 0;   // the first expected document not sent
  std::size_t floor_ = 0;  // the expected documents before it are never sent ahead again
  std::optional<std::size_t> turn_;  // the expected document the next `read` reads
  std::chrono::milliseconds cpu_{0};
  std::size_t memory_ = 0;
  std::chrono::milliseconds least_wait_{120'000};
  const quitting::Switch* quit_ = &quitting::program();
};

// What a template takes from a Word or PowerPoint file (`extension` "docx" or "pptx") whose
// bytes `file` holds, or from `bytes`, read by the session's reader under the limits of a document
// of its size: office::template_source's answer (a logo picture of more than 4 MiB left out).
std::expected<office::TemplateParts, Refusal> read_template(Session& session, std::string_view extension, int file);
std::expected<office::TemplateParts, Refusal> read_template(Session& session, std::string_view extension,
                                                            std::string_view bytes);

// The tree of a Markdown text (a model's answer: sources/markdown_tree), built by the session's
// reader under the processor time and memory of a text of its length (allowance::markdown_cpu and
// markdown_memory), as the reader sent it: markdown_tree::read checks it before anything reads it.
// A text whose tree would pass its bounds is refused as Unreadable with the reader's sentence.
std::expected<std::string, Refusal> read_markdown(Session& session, std::string_view text);

}  // namespace noxel_core::reader
