#include "sources/reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "sources/markdown_tree.hpp"
#include "sources/office.hpp"
#include "sources/office_template.hpp"
#include "sources/pdf.hpp"
#include "sources/reader_protocol.hpp"
#include "sources/source_file.hpp"
#include "sources/sources.hpp"
#include "sources/webtext.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/png_fixture.hpp"
#include "testkit/reader_ending.hpp"
#include "testkit/repeat.hpp"
#include "testkit/tempdir.hpp"
#include "testkit/zip_writer.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/hash.hpp"
#include "util/sandbox.hpp"
#include "util/sanitized.hpp"
#include "util/spawn.hpp"

namespace noxel_core::reader {
namespace {

struct Pages {
  std::vector<std::string> texts;
  std::vector<bool> queued;
  OnPage collect() {
    return [this](std::uint64_t number, std::string&& text, bool waits) {
      EXPECT_EQ(number, texts.size() + 1);
      texts.push_back(std::move(text));
      queued.push_back(waits);
    };
  }
};

std::string one_page_pdf(const std::string& words) {
  return testkit::fixture_pdf({testkit::FixturePage(fmt::format("BT /F1 12 Tf 72 700 Td ({}) Tj ET", words))});
}

// An HTML page large enough that reading it takes far more than a millisecond anywhere.
std::string long_page() {
  std::string html = "<html><head><title>Long</title></head><body>";
  for (int i = 0; i < 200'000; ++i) html += "<p><b>word</b> <i>word</i></p>";
  return html + "</body></html>";
}

// The reader process gives what the readers give in this process, for every kind it reads.
TEST(Reader, GivesWhatTheReadersGive) {
  Session session;
  {
    const std::string pdf = one_page_pdf("Hello from a page");
    Pages pages;
    auto answer = session.read("pdf", pdf, pages.collect());
    ASSERT_TRUE(answer) << answer.error().kind.index();
    std::vector<std::string> here;
    const sources::PdfText local =
        sources::read_pdf(pdf, [&](std::uint64_t, std::string&& text, bool) { here.push_back(std::move(text)); });
    EXPECT_EQ(pages.texts, here);
    EXPECT_EQ(answer->notes, local.notes);
    EXPECT_EQ(answer->textless, local.textless);
  }
  {
    const std::string docx = testkit::zip_of({{"word/document.xml", "<w:p><w:r><w:t>Hi there</w:t></w:r></w:p>"}});
    Pages pages;
    auto answer = session.read("docx", docx, pages.collect());
    ASSERT_TRUE(answer);
    const auto local = office::read("docx", docx).value();
    EXPECT_EQ(pages.texts, local.pages);
    EXPECT_EQ(answer->notes, local.notes);
  }
  {
    const std::string html =
        "<html><head><title>A title</title></head><body><p>Seen</p><div hidden>not seen at all</div></body></html>";
    Pages pages;
    auto answer = session.read("html", html, pages.collect());
    ASSERT_TRUE(answer);
    const webtext::PageText local = webtext::html_to_text(html);
    EXPECT_EQ(pages.texts, std::vector<std::string>{local.text});
    EXPECT_EQ(answer->title, local.title);
    EXPECT_EQ(answer->hidden, local.hidden);
  }
  // A reader's refusal comes back as its sentence.
  Pages none;
  auto refused = session.read("xlsx", std::string_view("plain text"), none.collect());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<Refusal::Unreadable>(refused.error().kind));
  EXPECT_EQ(std::get<Refusal::Unreadable>(refused.error().kind).sentence, office::read("xlsx", "plain text").error());
}

// A document that needs more processor time or memory than allowed ends its reader, and the
// next document of the same session gets a new one.
// Shares of processor time and of memory too small for any real work.
struct TinyLimit {
  const char* what;
  std::chrono::milliseconds cpu;
  std::size_t memory;
};
constexpr TinyLimit kTinyLimits[] = {{"processor time", std::chrono::milliseconds(1), 256u << 20},
                                     {"memory", std::chrono::milliseconds(60'000), 64u << 10}};

TEST(Reader, ALimitEndsTheReaderAndTheNextDocumentStillReads) {
  const std::string html = long_page();
  for (const TinyLimit& c : kTinyLimits) {
    SCOPED_TRACE(c.what);
    Session session;
    session.set_limits(c.cpu, c.memory);
    auto file = channel::memory_file("page");
    ASSERT_TRUE(file);
    ASSERT_TRUE(fd::write_all(file->get(), html));
    Pages pages;
    auto answer = session.read("html", file->get(), pages.collect());
    ASSERT_FALSE(answer);
    ASSERT_TRUE(std::holds_alternative<Refusal::TooMuchWork>(answer.error().kind)) << answer.error().kind.index();
    EXPECT_EQ(needed(std::get<Refusal::TooMuchWork>(answer.error().kind).ceiling), c.what);

    session.set_limits(std::chrono::milliseconds(60'000), 256u << 20);
    auto small = channel::memory_file("small");
    ASSERT_TRUE(small);
    ASSERT_TRUE(fd::write_all(small->get(), "<p>after</p>"));
    Pages after;
    ASSERT_TRUE(session.read("html", small->get(), after.collect()));
    EXPECT_EQ(after.texts, std::vector<std::string>{"after"});
  }
}

// One session keeps its reader for the documents after the first.
TEST(Reader, OneSessionServesManyDocuments) {
  Session session;
  for (int i = 0; i < 5; ++i) {
    Pages pages;
    ASSERT_TRUE(session.read("html", fmt::format("<p>page {}</p>", i), pages.collect()));
    EXPECT_EQ(pages.texts, std::vector<std::string>{fmt::format("page {}", i)});
  }
}

// A document travels in its request when it is small and in a sealed file in memory when it is
// not; an answer longer than the pipe it comes through arrives whole. Each reads as it does here.
TEST(Reader, SmallAndLargeDocumentsAndAnswersArriveWhole) {
  std::string sized = "<p>";
  while (sized.size() < (200u << 10)) sized += "a sentence of the page, ";
  sized += "</p>";
  const std::string long_text = long_page();
  const std::string_view all(sized);
  Session session;
  for (const std::string_view document : {all.substr(0, 0), all.substr(0, 1u << 10), all.substr(0, 60u << 10), all,
                                          std::string_view(long_text)}) {
    SCOPED_TRACE(document.size());
    Pages pages;
    auto answer = session.read("html", document, pages.collect());
    ASSERT_TRUE(answer) << answer.error().kind.index();
    const webtext::PageText local = webtext::html_to_text(document);
    EXPECT_EQ(pages.texts, std::vector<std::string>{local.text});
    EXPECT_EQ(answer->title, local.title);
  }
}

// A refused document's answer is read to its end: the document after it, in the same reader,
// gets its own answer.
TEST(Reader, ARefusalLeavesNothingForTheNextDocument) {
  Session session;
  for (int i = 0; i < 3; ++i) {
    Pages refused_pages;
    auto refused = session.read("docx", std::string_view("not a zip"), refused_pages.collect());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<Refusal::Unreadable>(refused.error().kind));
    Pages pages;
    ASSERT_TRUE(session.read("html", fmt::format("<p>after {}</p>", i), pages.collect()));
    EXPECT_EQ(pages.texts, std::vector<std::string>{fmt::format("after {}", i)});
  }
}

// A document longer than a request holds reaches the reader as a descriptor: a sealed file in
// memory (as the program hands its documents) is read where it lies, any other file is read whole;
// both give the same text, and a document read where it lay leaves nothing for the next one.
TEST(Reader, ASealedDocumentAndAPlainFileReadAlike) {
  std::string html = "<html><body>";
  for (int i = 0; i < 4000; ++i) html += fmt::format("<p>line {} of the page</p>", i);
  html += "</body></html>";
  ASSERT_GT(html.size(), 64u << 10);
  auto sealed = channel::memory_file("sealed");
  ASSERT_TRUE(sealed && fd::write_all(sealed->get(), html) && channel::seal(sealed->get()));
  testkit::TempDir dir;
  auto plain = fd::open_nofollow(dir / "page.html", O_RDWR | O_CREAT | O_EXCL);
  ASSERT_TRUE(plain && fd::write_all(plain->get(), html));

  Session session;
  Pages from_sealed, from_plain, after;
  ASSERT_TRUE(session.read("html", sealed->get(), from_sealed.collect()));
  ASSERT_TRUE(session.read("html", plain->get(), from_plain.collect()));
  ASSERT_TRUE(session.read("html", std::string_view("<p>next</p>"), after.collect()));
  ASSERT_EQ(from_sealed.texts.size(), 1u);
  EXPECT_TRUE(from_sealed.texts[0].starts_with("line 0 of the page"));
  EXPECT_TRUE(from_sealed.texts[0].ends_with("line 3999 of the page"));
  EXPECT_EQ(from_sealed.texts, from_plain.texts);
  EXPECT_EQ(after.texts, std::vector<std::string>{"next"});
}

// A reader is left waiting when its session ends, and the next session takes it.
TEST(Reader, AReaderIsKeptForTheNextSession) {
  const auto page = [] {
    auto file = channel::memory_file("page");
    EXPECT_TRUE(file && fd::write_all(file->get(), "<p>kept</p>"));
    return std::move(*file);
  };
  pid_t first = 0;
  {
    Session one;
    ASSERT_TRUE(one.read("html", page().get(), {}));
    first = one.reader();
    ASSERT_GT(first, 0);
  }
  Session two;
  Pages pages;
  ASSERT_TRUE(two.read("html", page().get(), pages.collect()));
  EXPECT_EQ(two.reader(), first);
  EXPECT_EQ(pages.texts, std::vector<std::string>{"kept"});
}

// A process forked from one that keeps a reader (a test's child that reads) starts a reader of its
// own: the kept one is its parent's, neither used nor ended by the child, and still serves the
// parent after the child has gone.
TEST(Reader, AForkedProcessLeavesItsParentsReaderAlone) {
  const auto page = [](std::string_view text) {
    auto file = channel::memory_file("page");
    EXPECT_TRUE(file && fd::write_all(file->get(), fmt::format("<p>{}</p>", text)));
    return std::move(*file);
  };
  pid_t kept = 0;
  {
    Session one;
    ASSERT_TRUE(one.read("html", page("parent").get(), {}));
    kept = one.reader();
  }
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    Session session;
    Pages pages;
    const bool read = session.read("html", page("child").get(), pages.collect()).has_value();
    const std::string answer = fmt::format("{} {}", read && pages.texts == std::vector<std::string>{"child"} ? "read" : "not read",
                                           session.reader() == kept ? "by the parent's reader" : "by its own");
    (void)!::write(said[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string answer;
  char chunk[128];
  for (ssize_t got; (got = ::read(said[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
  ::close(said[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(answer, "read by its own");
  Session two;
  Pages pages;
  ASSERT_TRUE(two.read("html", page("parent again").get(), pages.collect()));
  EXPECT_EQ(two.reader(), kept);
  EXPECT_EQ(pages.texts, std::vector<std::string>{"parent again"});
}

// A reader loads the PDF library when its first PDF comes, not before: one that reads web pages
// and Office files starts without it. The library's own mappings (about 10 MiB) count as what the
// reader held before the PDF, not as the PDF's memory: a small PDF reads within 4 MiB.
TEST(Reader, ThePdfLibraryIsLoadedWhenTheFirstPdfComes) {
  // A program path of its own, so that no reader started before is taken.
  testkit::TempDir dir;
  const auto before = program();
  std::filesystem::create_symlink(before, dir.path() / "noxel-reader");
  set_program(dir.path() / "noxel-reader");
  const auto pdf_library_loaded = [](pid_t reader) {
    std::ifstream maps(fmt::format("/proc/{}/maps", reader));
    for (std::string line; std::getline(maps, line);)
      if (line.find("libpoppler") != std::string::npos) return true;
    return false;
  };
  Session session;
  Pages page;
  // The documents before have little room in memory: the part is not loaded under what they left.
  session.set_limits(std::chrono::milliseconds(60'000), 4u << 20);
  auto html = session.read("html", std::string_view("<p>first</p>"), page.collect());
  auto docx = session.read("docx", std::string_view("not a zip"), {});
  const bool loaded_early = pdf_library_loaded(session.reader());
  Pages pdf;
  auto answer = session.read("pdf", one_page_pdf("Hello from a page"), pdf.collect());
  const bool loaded_then = pdf_library_loaded(session.reader());
  set_program(before);
  ASSERT_TRUE(html);
  ASSERT_FALSE(docx);
  EXPECT_FALSE(loaded_early);
  ASSERT_TRUE(answer) << answer.error().kind.index();
  ASSERT_EQ(pdf.texts.size(), 1u);
  EXPECT_NE(pdf.texts[0].find("Hello from a page"), std::string::npos);
  EXPECT_TRUE(loaded_then);
}

// A reader whose PDF part is missing still reads everything else; a PDF gets a sentence that says
// what is missing.
TEST(Reader, AMissingPdfPartIsSaid) {
  testkit::TempDir dir;
  const auto before = program();
  std::filesystem::copy_file(before, dir.path() / "noxel-reader");
  set_program(dir.path() / "noxel-reader");
  Session session;
  Pages page;
  auto html = session.read("html", std::string_view("<p>still read</p>"), page.collect());
  auto pdf = session.read("pdf", one_page_pdf("Hello"), {});
  set_program(before);
  ASSERT_TRUE(html);
  EXPECT_EQ(page.texts, std::vector<std::string>{"still read"});
  ASSERT_FALSE(pdf);
  ASSERT_TRUE(std::holds_alternative<Refusal::Failed>(pdf.error().kind));
  EXPECT_EQ(std::get<Refusal::Failed>(pdf.error().kind).sentence,
            fmt::format("Fernhive's PDF reader is missing ({}); build Fernhive again",
                        (dir.path() / kPdfPartName).string()));
}

// A reader started under hard limits of whoever started the program keeps them and still reads.
TEST(Reader, HardLimitsItIsStartedUnderStay) {
  if (sanitized::kBuild)
    GTEST_SKIP() << "a sanitizer's runtime reserves terabytes of address space and cannot start under such a limit";
  struct rlimit cpu {}, memory {};
  ASSERT_EQ(::getrlimit(RLIMIT_CPU, &cpu), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &memory), 0);
  const rlim_t cpu_hard = cpu.rlim_max == RLIM_INFINITY ? 100'000 : cpu.rlim_max;
  const rlim_t memory_hard = memory.rlim_max == RLIM_INFINITY ? (64ull << 30) : memory.rlim_max;
  const struct rlimit new_cpu {std::min(cpu.rlim_cur, cpu_hard), cpu_hard}, new_memory {std::min(memory.rlim_cur, memory_hard), memory_hard};
  ASSERT_EQ(::setrlimit(RLIMIT_CPU, &new_cpu), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &new_memory), 0);
  // A program path of its own, so that no reader started before is taken.
  testkit::TempDir dir;
  const auto before = program();
  std::filesystem::create_symlink(before, dir.path() / "noxel-reader");
  set_program(dir.path() / "noxel-reader");
  Session session;
  Pages pages;
  auto file = channel::memory_file("page");
  ASSERT_TRUE(file && fd::write_all(file->get(), "<p>limited</p>"));
  auto answer = session.read("html", file->get(), pages.collect());
  set_program(before);
  ASSERT_TRUE(answer) << answer.error().kind.index();
  EXPECT_EQ(pages.texts, std::vector<std::string>{"limited"});
}

// A stand-in reader program in `dir` that writes `said` (a shell printf format) to its error
// output and then ends itself by `signal`, as a reader that crashes, is filtered out or meets a
// limit ends.
std::filesystem::path ending_reader(const testkit::TempDir& dir, const std::string& name, const std::string& said,
                                    const char* signal) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\nulimit -c 0\nprintf '" << said << "' >&2\nkill -" << signal << " $$\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A reader that crashes is told apart from one a ceiling ended: the person gets a sentence that
// names the file, what happened and what to do, and the log gets the signal and the last of the
// reader's error output (however much it wrote). A ceiling keeps its sentence, names what the file
// needed more of, and is told in the log as a limit; anything else (SIGKILL included: this side's
// kill, or another hand's) is not, and the file is read once more by a new reader, whose end is
// the one the person is told.
TEST(Reader, ACrashIsToldApartFromALimit) {
  testkit::TempDir dir;
  const std::string chatter = std::string(30000, 'x') + "\\n";
  struct Case {
    const char* name;
    std::string said;
    const char* signal;
    std::optional<Ceiling> ceiling;  // none: a crash
  };
  const Case cases[] = {
      {"segv", "parse started\\n" + chatter + chatter + chatter + "a parser fell over at byte 17\\n", "SEGV", {}},
      {"filtered", "", "SYS", {}},
      {"abort", "assertion failed in the page tree\\n", "ABRT", {}},
      {"killed", "", "KILL", {}},
      {"cpu", "", "XCPU", Ceiling::processor_time},
      {"memory", "terminate called after throwing an instance of 'std::bad_alloc'\\n", "ABRT", Ceiling::memory},
  };
  const auto before = program();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
    set_program(ending_reader(dir, c.name, c.said, c.signal));
    Session session;
    auto answer = session.read("docx", std::string_view("PK whatever"), {});
    auto prepared = sources::prepare("Report.docx", "PK whatever", {}, "");
    set_program(before);
    helper_stop::set_log({});
    ASSERT_FALSE(answer);
    ASSERT_FALSE(prepared);
    if (c.ceiling) {
      ASSERT_TRUE(std::holds_alternative<Refusal::TooMuchWork>(answer.error().kind)) << answer.error().kind.index();
      EXPECT_EQ(std::get<Refusal::TooMuchWork>(answer.error().kind).ceiling, *c.ceiling);
      EXPECT_EQ(prepared.error(), sources::ImportError{sources::ImportError::TooMuchWork{*c.ceiling}});
      EXPECT_EQ(prepared.error().sentence("Report.docx"),
                fmt::format("Report.docx needs more {} to read than Fernhive allows for one file. Save a simpler copy "
                            "from the program that made it (fewer pages or pictures, or only its text) and add that "
                            "instead",
                            needed(*c.ceiling)));
      // Told as a limit, never as a crash, and not read again.
      ASSERT_FALSE(logged.empty());
      EXPECT_TRUE(logged.front().starts_with("the document reader reached its limits on a .docx document: signal "))
          << logged.front();
      for (const std::string& line : logged) {
        EXPECT_FALSE(line.starts_with("the document reader stopped")) << line;
        EXPECT_FALSE(line.starts_with("the document reader is started again")) << line;
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Refusal::Crashed>(answer.error().kind)) << answer.error().kind.index();
    const int signal = std::get<Refusal::Crashed>(answer.error().kind).signal;
    EXPECT_EQ(prepared.error(), sources::ImportError{sources::ImportError::Crashed{signal}});
    EXPECT_EQ(prepared.error().sentence("Report.docx"),
              fmt::format("Report.docx could not be read: Fernhive's reader stopped on it twice (signal {}). If it opens "
                          "in the program that made it, save it again from there and add that copy",
                          signal));
    ASSERT_FALSE(logged.empty());
    const std::string stopped = fmt::format("the document reader stopped on a .docx document: signal {} (SIG{})", signal,
                                            c.signal);
    EXPECT_EQ(logged.front(), stopped);
    // The reader's end, a new reader, and its end (the intake's read names the file instead).
    EXPECT_EQ(std::count(logged.begin(), logged.end(), stopped), 2);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "the document reader is started again for a .docx document"), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "the document reader is started again for Report.docx"), 1);
    const std::string& said = std::get<Refusal::Crashed>(answer.error().kind).said;
    EXPECT_LE(said.size(), helper_stop::kErrorTail);
    if (c.said.empty()) continue;
    // The last line written is the last logged; what came long before is not kept.
    const std::string last_line = std::string(c.name) == "segv" ? "a parser fell over at byte 17" : "assertion failed in the page tree";
    EXPECT_EQ(logged.back(), "reader: " + last_line);
    EXPECT_TRUE(said.ends_with(last_line + "\n"));
    EXPECT_EQ(said.find("parse started"), std::string::npos);
  }
}

// A reader that another hand ends, while it waits for a document or while it reads one, is
// replaced: the document is read by a new reader, not refused. One that waited in a session before
// is found dead the same way. A second death refuses the document, naming the signal.
TEST(Reader, AReaderEndedFromOutsideIsReplacedOnce) {
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "while it reads" : "while it waits");
    {
      Session earlier;
      ASSERT_TRUE(earlier.read("html", std::string_view("<p>before</p>"), {}));
    }
    Session session;
    testkit::ReaderEnding ending(sent, 1);
    for (const std::string word : {"first", "second"}) {
      Pages pages;
      auto answer = session.read("html", fmt::format("<p>{}</p>", word), pages.collect());
      ASSERT_TRUE(answer) << answer.error().kind.index();
      EXPECT_EQ(pages.texts, std::vector<std::string>{word});
    }
    EXPECT_EQ(ending.ended, 1);
  }
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "while it reads" : "while it waits");
    std::vector<std::string> logged;
    helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
    Session session;
    testkit::ReaderEnding ending(sent, 2);
    auto answer = session.read("html", std::string_view("<p>twice</p>"), {});
    helper_stop::set_log({});
    EXPECT_EQ(ending.ended, 2);
    ASSERT_FALSE(answer);
    ASSERT_TRUE(std::holds_alternative<Refusal::Crashed>(answer.error().kind)) << answer.error().kind.index();
    EXPECT_EQ(std::get<Refusal::Crashed>(answer.error().kind).signal, SIGKILL);
    const std::string stopped = "the document reader stopped on a .html document: signal 9 (SIGKILL)";
    EXPECT_EQ(std::count(logged.begin(), logged.end(), stopped), 2);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "the document reader is started again for a .html document"), 1);
    // The next document is read as usual.
    ASSERT_TRUE(session.read("html", std::string_view("<p>after</p>"), {}));
  }
}

// The bytes of a printf format that writes `payload` as one answer record tagged `tag`.
std::string record_format(char tag, std::string_view payload) {
  std::string record = reader_protocol::record(static_cast<reader_protocol::Tag>(tag), payload);
  std::string format;
  for (const char c : record) format += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
  return format;
}

// A stand-in reader program in `dir` that says it entered `entered`, then answers each document
// with its end alone.
std::filesystem::path reporting_reader(const testkit::TempDir& dir, const std::string& name,
                                       const sandbox::Entered& entered) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\nprintf '" << record_format('c', sandbox::report(entered)) << "'\n"
                      << "while [ -n \"$(head -c 1)\" ]; do printf '" << record_format('d', "") << "'; done\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// What a process entering a confinement gets on this kernel, learnt in a child of its own.
sandbox::Entered entered_here() {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The confinement keeps only the three streams.
    ::dup2(ends[1], 2);
    auto entered = sandbox::enter(sandbox::Confinement{});
    const char said[2] = {entered && entered->file_system ? 'L' : '-', entered && entered->own_view ? 'N' : '-'};
    std::_Exit(::write(2, said, 2) == 2 ? 0 : 1);
  }
  ::close(ends[1]);
  char said[2] = {};
  EXPECT_EQ(::read(ends[0], said, 2), 2);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return sandbox::Entered{said[0] == 'L', said[1] == 'N'};
}

// What the reader entered is heard from it, as the first thing it sends: the program says it when
// it first hears it and again when a later reader says otherwise, never twice the same, and the
// sentence the person is shown follows what was heard last. The real reader says what a process
// that enters the same confinement gets on this kernel.
TEST(Reader, WhatItEnteredIsHeardFromItAndSaidOnce) {
  testkit::TempDir dir;
  std::vector<std::string> said;
  helper_entered::shared().set_log([&](std::string_view line) { said.emplace_back(line); });
  const auto before = program();
  const sandbox::Entered none{false, false};
  set_program(reporting_reader(dir, "no-layer", none));
  for (int i = 0; i < 2; ++i) {
    Session session;
    auto answer = session.read("html", std::string_view("<p>x</p>"), {});
    ASSERT_TRUE(answer) << answer.error().kind.index();
  }
  EXPECT_EQ(said, std::vector<std::string>{*sandbox::missing_layers(none)});
  EXPECT_EQ(helper_entered::shared().missing(), sandbox::missing_layers(none));

  // The real reader by a path of its own: a reader an earlier test left waiting was heard before
  // the log was set, and is not the one this test starts.
  set_program(before.parent_path() / "." / before.filename());
  const sandbox::Entered here = entered_here();
  for (int i = 0; i < 2; ++i) {
    Session session;
    auto answer = session.read("html", std::string_view("<p>x</p>"), {});
    ASSERT_TRUE(answer) << answer.error().kind.index();
  }
  helper_entered::shared().set_log({});
  set_program(before);
  EXPECT_EQ(helper_entered::shared().last(), here);
  EXPECT_EQ(helper_entered::shared().missing(), sandbox::missing_layers(here));
  if (here == none) {
    EXPECT_EQ(said.size(), 1u);
  } else {
    EXPECT_EQ(said, (std::vector<std::string>{*sandbox::missing_layers(none),
                                              helper_entered::told("the document reader", here)}));
  }
}

// A stand-in reader program in `dir` that runs `body` (shell) and nothing else.
std::filesystem::path standin_reader(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\nulimit -c 0\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Every end of a reader that is not a plain success goes to the log: who, the document by its
// name, how it ended, and the last of its error output (with nothing of the program's
// environment in it); the person's sentence is the one for that end, naming what the document
// needed more of where a ceiling ended it (a reader still reading at its deadline needs more time,
// never "stopped (exit status 0)"). A reader that ends otherwise is started again for the document
// once; the second end is the one told.
TEST(Reader, EveryEndIsToldWithItsStatusAndErrorTail) {
  testkit::TempDir dir;
  // A value of the program's own environment, which a reader must not have read, made at run time.
  std::string planted = "planted";
  for (int i = 0; i < 3; ++i) planted += "-" + std::to_string(::getpid() * 31 + i);
  ASSERT_EQ(::setenv("NOXEL_PLANTED_SECRET", planted.c_str(), 1), 0);
  struct Case {
    const char* name;
    std::string body;
    std::string first;     // the first line logged
    std::string last;      // the last line logged ("" when it depends on the machine's speed)
    std::string sentence;  // what the person is told
  };
  const auto too_much = [](std::string_view what) {
    return fmt::format(
        "Report.pdf needs more {} to read than Fernhive allows for one file. Save a simpler copy from the program "
        "that made it (fewer pages or pictures, or only its text) and add that instead",
        what);
  };
  const Case cases[] = {
      {"a report and exit status 1", "printf 'the table at byte 9 is broken\\n' >&2; exit 1",
       "the document reader stopped on Report.pdf: exit status 1", "reader: the table at byte 9 is broken",
       "Report.pdf: the document reader stopped (exit status 1)"},
      {"no confinement", "printf 'noxel-reader: the allow list could not be set\\n' >&2; exit 4",
       "the document reader stopped on Report.pdf: exit status 4", "reader: noxel-reader: the allow list could not be set",
       "Report.pdf: Fernhive's document reader could not be started: it could not confine itself"},
      {"an end before the document's end", "exit 0", "the document reader stopped on Report.pdf: exit status 0",
       "the document reader said nothing on its error output", too_much("processor time or memory")},
      {"a limit", "kill -XCPU $$", "the document reader reached its limits on Report.pdf: signal 24 (SIGXCPU)",
       "the document reader said nothing on its error output", too_much("processor time")},
      {"a crash that read the program's environment", "printf 'found %s here\\n' '" + planted + "' >&2; kill -SEGV $$",
       "the document reader stopped on Report.pdf: signal 11 (SIGSEGV)", "reader: found [environment] here",
       "Report.pdf could not be read: Fernhive's reader stopped on it twice (signal 11). If it opens in the program "
       "that made it, save it again from there and add that copy"},
      {"no end", "printf 'still on the first page\\n' >&2; exec sleep 600",
       "the document reader was still running on Report.pdf at its deadline and was ended", "", too_much("time")},
  };
  const auto before = program();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
    set_program(standin_reader(dir, fmt::format("reader-{}", &c - cases), c.body));
    Session session;
    session.set_limits(std::chrono::milliseconds(1), 64u << 20);
    session.set_least_wait(std::chrono::milliseconds(300));
    auto prepared = sources::prepare("Report.pdf", "%PDF-1.4 whatever", {}, "", sources::Recognition::shared(), session);
    set_program(before);
    helper_stop::set_log({});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().sentence("Report.pdf"), c.sentence);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), c.first);
    if (!c.last.empty()) {
      EXPECT_EQ(logged.back(), c.last);
    }
    for (const std::string& line : logged) EXPECT_EQ(line.find(planted), std::string::npos) << line;
  }
  ::unsetenv("NOXEL_PLANTED_SECRET");
}

// A reader that dies after it handed over some of a document's pages is replaced, and the new one's
// answer hands over only the pages after them: each page reaches the caller once, in order.
TEST(Reader, PagesHandedOverBeforeAReaderDiedAreNotHandedOverAgain) {
  testkit::TempDir dir;
  const std::string pdf = testkit::fixture_pdf({testkit::FixturePage("BT /F1 12 Tf 72 700 Td (Page one) Tj ET"),
                                                testkit::FixturePage("BT /F1 12 Tf 72 700 Td (Page two) Tj ET")});
  std::vector<std::string> local;
  sources::read_pdf(pdf, [&](std::uint64_t, std::string&& text, bool) { local.push_back(std::move(text)); });
  ASSERT_EQ(local.size(), 2u);
  // The first page's record: its number, whether it waits for recognition, its text.
  std::string first_page;
  reader_protocol::put_u64(first_page, 1);
  first_page.push_back('\0');
  first_page += local[0];
  // The first reader started sends the first page and dies; every later one is the real reader.
  const auto before = program();
  set_program(standin_reader(dir, "dies-after-a-page",
                             "if mkdir '" + (dir.path() / "started").string() + "' 2>/dev/null; then head -c 1 >/dev/null; "
                             "printf '" + record_format('p', first_page) + "'; kill -KILL $$; fi\nexec '" +
                                 before.string() + "'"));
  Session session;
  Pages pages;
  auto answer = session.read("pdf", pdf, pages.collect());
  set_program(before);
  ASSERT_TRUE(answer) << answer.error().kind.index();
  EXPECT_EQ(pages.texts, local);
}

// Gives up every capability of this process (the tests may run as root), as a program of the
// person's has none.
bool give_up_capabilities() {
  struct __user_cap_header_struct header {
    _LINUX_CAPABILITY_VERSION_3, 0
  };
  struct __user_cap_data_struct none[2] {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// Whether a process of the same user without privileges may open `pid`'s environment (/proc):
// asked from a child that gives up every capability first.
bool environment_reachable(pid_t pid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!give_up_capabilities()) std::_Exit(2);
    const int file = ::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC);
    std::_Exit(file >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The reader is not dumpable: another process of the person's cannot read its environment or its
// memory (which holds the documents). A process of the person's that makes no such choice can be
// read (what the test is to show).
TEST(Reader, ItIsNotDumpable) {
  Session session;
  ASSERT_TRUE(session.read("html", std::string_view("<p>x</p>"), {}));
  ASSERT_GT(session.reader(), 0);
  EXPECT_FALSE(environment_reachable(session.reader()));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t plain = ::fork();
  if (plain == 0) {
    if (!give_up_capabilities() || ::write(ready[1], "r", 1) != 1) std::_Exit(2);
    for (;;) ::pause();
  }
  ASSERT_GT(plain, 0);
  ::close(ready[1]);
  char got = 0;
  EXPECT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(environment_reachable(plain));
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);
}

// A reader that is still reading when Fernhive quits is ended at once: the read is refused with the
// quitting sentence, the session holds no reader, and no later document is sent to one. The
// stand-in reader takes the request and never answers, so only the switch can end the read before
// the reader's wall-time limit (minutes).
TEST(Reader, QuittingEndsTheReadInProgressAtOnce) {
  testkit::TempDir dir;
  const auto silent = dir.path() / "silent-reader";
  const auto took = dir.path() / "took";
  std::ofstream(silent) << "#!/bin/sh\necho $$ > '" << took.string() << ".new'\nmv '" << took.string() << ".new' '"
                        << took.string() << "'\nexec sleep 600\n";
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  const auto before = program();
  set_program(silent);
  quitting::Switch quit;
  std::thread thrower([&] {
    for (int round = 0; round < 120'000 && !std::filesystem::exists(took); ++round)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    quit.now();
  });
  Session session;
  session.watch(quit);
  auto answer = session.read("docx", std::string_view("PK whatever"), {});
  thrower.join();
  const pid_t held = session.reader();
  auto later = session.read("docx", std::string_view("PK another"), {});
  const pid_t held_later = session.reader();
  set_program(before);

  ASSERT_FALSE(answer);
  ASSERT_TRUE(std::holds_alternative<Refusal::Failed>(answer.error().kind)) << answer.error().kind.index();
  EXPECT_EQ(std::get<Refusal::Failed>(answer.error().kind).sentence, kQuitting);
  EXPECT_EQ(held, 0);
  std::ifstream took_file(took);
  pid_t reader = 0;
  took_file >> reader;
  ASSERT_GT(reader, 0);
  EXPECT_NE(::kill(reader, 0), 0) << "the reader still runs";
  ASSERT_FALSE(later);
  EXPECT_EQ(std::get<Refusal::Failed>(later.error().kind).sentence, kQuitting);
  EXPECT_EQ(held_later, 0);
}

// A converter the reader program runs (`--convert`) is in the reader's confinement: it reads the
// document it was handed, by its standard input or by the name of that descriptor, and nothing of
// the person's; it makes no file; it runs no further program; and it sees only the environment it
// was given.
TEST(Reader, AConverterRunsInTheConfinement) {
  testkit::TempDir dir;
  const auto secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "the person's own words";
  const auto made = dir.path() / "made.txt";
  struct Case {
    std::vector<std::string> converter;
    bool succeeds;
    std::string output;  // what the output is (or, where it fails, what it must not hold)
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/cat"}, true, "the document's bytes"},
      {{"/usr/bin/cat", "/proc/self/fd/0"}, true, "the document's bytes"},
      {{"/usr/bin/env"}, true, "ONLY=this\n"},
      {{"/usr/bin/cat", secret.string()}, false, "the person's own words"},
      {{"/usr/bin/tee", made.string()}, false, ""},
      {{"/usr/bin/sh", "-c", "/usr/bin/cat " + secret.string()}, false, "the person's own words"},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const std::string& word : c.converter) named += word + " ";
    SCOPED_TRACE(named);
    auto document = channel::memory_file("doc");
    ASSERT_TRUE(document && fd::write_all(document->get(), "the document's bytes") && channel::seal(document->get()) &&
                fd::rewind(document->get()));
    spawn::Command command;
    command.program = program();
    command.args = {"--convert", "60000", std::to_string(256u << 20)};
    command.args.insert(command.args.end(), c.converter.begin(), c.converter.end());
    command.environment = {"ONLY=this"};
    command.input = spawn::Stream::to(document->get());
    command.output = spawn::Stream::pipe();
    spawn::Capture capture;
    capture.limit = std::chrono::minutes(2);
    auto ran = spawn::run(command, capture);
    ASSERT_TRUE(ran) << ran.error();
    // What the reader entered is its first line, before the converter's output.
    const std::size_t first = ran->output.find('\n');
    ASSERT_NE(first, std::string::npos) << ran->output;
    EXPECT_TRUE(sandbox::parse_report(std::string_view(ran->output).substr(0, first))) << ran->output;
    ran->output.erase(0, first + 1);
    EXPECT_EQ(ran->succeeded(), c.succeeds) << ran->status << " " << ran->output;
    if (c.succeeds) {
      EXPECT_EQ(ran->output, c.output);
    } else if (!c.output.empty()) {
      EXPECT_EQ(ran->output.find(c.output), std::string::npos) << ran->output;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(made) && std::filesystem::file_size(made) > 0);
}

// A missing reader program is a sentence, not a crash.
TEST(Reader, AMissingProgramIsSaid) {
  const auto before = program();
  set_program("/nonexistent/noxel-reader");
  Session session;
  auto answer = session.read("html", channel::memory_file("x").value().get(), {});
  set_program(before);
  ASSERT_FALSE(answer);
  ASSERT_TRUE(std::holds_alternative<Refusal::Failed>(answer.error().kind));
  EXPECT_NE(std::get<Refusal::Failed>(answer.error().kind).sentence.find("document reader is missing"),
            std::string::npos);
}

// Intake of a file that needs too much work says so, naming the file and what it needed more of;
// the reason is kept apart.
TEST(Reader, IntakeNamesTheFileThatNeedsTooMuchWork) {
  Session session;
  session.set_limits(std::chrono::milliseconds(1), 256u << 20);
  auto prepared = sources::prepare("long.html", long_page(), {}, "", sources::Recognition::shared(), session);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), sources::ImportError{sources::ImportError::TooMuchWork{Ceiling::processor_time}});
  EXPECT_EQ(prepared.error().sentence("long.html"),
            "long.html needs more processor time to read than Fernhive allows for one file. Save a simpler copy from "
            "the program that made it (fewer pages or pictures, or only its text) and add that instead");
  EXPECT_EQ(prepared.error().debug(), "TooMuchWork(processor time)");
}

// A template's look is read in the reader as it is read here; a refusal is the Office reader's
// sentence.
TEST(ReaderTemplate, GivesWhatTheTemplateReaderGives) {
  const std::string document = "<w:body><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Aims</w:t>"
                               "</w:r></w:p>" + std::string(200'000, ' ') +
                               "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body>";
  const std::string docx = testkit::zip_of(
      {{"word/theme/theme1.xml", "<a:theme>Aptos</a:theme>"},
       {"word/styles.xml", "<w:styles/>"},
       {"word/document.xml", document},
       {"word/header1.xml", "<w:hdr><a:blip r:embed=\"rId1\"/></w:hdr>"},
       {"word/_rels/header1.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"media/logo.bmp\"/>"
                                       "</Relationships>"},
       {"word/media/logo.bmp", testkit::bmp_2x1()}});
  Session session;
  auto read = read_template(session, "docx", docx);
  ASSERT_TRUE(read) << read.error().kind.index();
  const auto here = office::template_source("docx", docx);
  ASSERT_TRUE(here);
  EXPECT_EQ(read->parts, here->parts);
  EXPECT_EQ(read->headings, std::vector<std::string>{"Aims"});
  EXPECT_EQ(read->parts.back().second, "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body>");
  ASSERT_TRUE(read->logo);
  EXPECT_EQ(read->logo->file_name, "logo.bmp");
  EXPECT_EQ(read->logo->bytes, testkit::bmp_2x1());

  // From a descriptor of the stored copy, as from memory; a PNG logo as it is.
  const std::string pptx = testkit::zip_of(
      {{"ppt/theme/theme1.xml", "<a:theme/>"},
       {"ppt/slideMasters/slideMaster1.xml", "<p:sldMaster><a:blip r:embed=\"rId1\"/></p:sldMaster>"},
       {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"../media/image1.png\"/></Relationships>"},
       {"ppt/media/image1.png", testkit::png_header(120, 40)}});
  auto file = channel::memory_file("deck");
  ASSERT_TRUE(file);
  ASSERT_TRUE(fd::write_all(file->get(), pptx));
  auto deck = read_template(session, "pptx", file->get());
  ASSERT_TRUE(deck) << deck.error().kind.index();
  EXPECT_EQ(deck->parts, (std::vector<std::pair<std::string, std::string>>{{"ppt/theme/theme1.xml", "<a:theme/>"}}));
  ASSERT_TRUE(deck->logo);
  EXPECT_EQ(deck->logo->bytes, testkit::png_header(120, 40));

  auto refused = read_template(session, "docx", "not an archive");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<Refusal::Unreadable>(refused.error().kind));
  EXPECT_EQ(std::get<Refusal::Unreadable>(refused.error().kind).sentence,
            office::template_parts("docx", "not an archive").error());
}

// A template source that needs more memory than its limit ends the reader; the session goes on
// with a new one.
TEST(ReaderTemplate, ALimitEndsTheReaderAndTheNextTemplateStillReads) {
  const std::string heavy = testkit::docx_with_heavy_styles();
  ASSERT_LT(heavy.size(), 64u << 10);
  Session session;
  session.set_limits(std::chrono::milliseconds(60'000), 8u << 20);
  auto ended = read_template(session, "docx", heavy);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(std::holds_alternative<Refusal::TooMuchWork>(ended.error().kind)) << ended.error().kind.index();
  EXPECT_EQ(session.reader(), 0);
  auto next = read_template(session, "docx", testkit::zip_of({{"word/styles.xml", "<w:styles/>"}}));
  ASSERT_TRUE(next) << next.error().kind.index();
  EXPECT_EQ(next->parts.size(), 1u);
}

// A Markdown text's tree is built in the reader, the same as the library builds it anywhere, for a
// small text sent in its request and a large one in a sealed file alike. A text that needs more than
// its share of processor time or of memory (the library aborts when an allocation fails) ends that
// reader and is refused as too much work; the next text is read by a new one.
TEST(ReaderMarkdown, TheTreeComesFromTheReaderAndALimitEndsOnlyThatText) {
  Session session;
  for (const std::string& text : {std::string("# Plan\n\nSome *text* and [a link](https://e.com).\n"),
                                  testkit::repeat("| a | b |\n|---|---|\n| *1* | `2` |\n\n", 8'000)}) {
    auto tree = read_markdown(session, text);
    ASSERT_TRUE(tree) << tree.error().kind.index();
    EXPECT_EQ(*tree, markdown_tree::build(text).value());
  }
  // One line of 600 KB: the library holds the whole line in one buffer, which a share of 1 MiB
  // cannot hold beside the text (a sanitized build's allocator counts only large blocks).
  const std::string heavy(600'000, '[');
  for (const TinyLimit& c : {TinyLimit{"processor time", std::chrono::milliseconds(1), 256u << 20},
                             TinyLimit{"memory", std::chrono::milliseconds(60'000), 1u << 20}}) {
    SCOPED_TRACE(c.what);
    const pid_t before = session.reader();
    session.set_limits(c.cpu, c.memory);
    auto refused = read_markdown(session, heavy);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<Refusal::TooMuchWork>(refused.error().kind)) << refused.error().kind.index();
    EXPECT_EQ(needed(std::get<Refusal::TooMuchWork>(refused.error().kind).ceiling), c.what);
    EXPECT_EQ(session.reader(), 0);
    session.set_limits(std::chrono::milliseconds(0), 0);
    auto next = read_markdown(session, "after");
    ASSERT_TRUE(next) << next.error().kind.index();
    EXPECT_NE(session.reader(), before);
  }
}

// A PDF taken in where it lies is read from a sealed copy: a change made afterwards through a
// shared writable mapping of the original (which keeps its size and times) reaches neither the
// pages nor the stored bytes.
TEST(Reader, APdfIsReadFromTheBytesThatAreStored) {
  testkit::TempDir dir;
  const std::string before = one_page_pdf("First words");
  std::string after = before;
  after.replace(after.find("First"), 5, "Later");
  const auto path = dir.path() / "doc.pdf";
  ASSERT_TRUE(fd::write_all(fd::open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL).value().get(), before));
  auto file = sources::SourceFile::open(path, sources::kMostBytes);
  ASSERT_TRUE(file);
  auto copied = file->sealed_copy();
  ASSERT_TRUE(copied);
  {
    fd::Fd original = fd::open_nofollow(path, O_RDWR).value();
    void* mapped = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, original.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memcpy(mapped, after.data(), after.size());
    ::munmap(mapped, before.size());
  }
  EXPECT_EQ(copied->first.bytes().value(), before);
  EXPECT_EQ(copied->second, hash::sha256_hex(before));
  // Nothing can write to the copy.
  EXPECT_FALSE(fd::write_all(copied->first.descriptor(), "x"));

  // Intake reads and stores one and the same copy, whatever the original becomes after it.
  auto reopened = sources::SourceFile::open(path, sources::kMostBytes).value();
  auto prepared = sources::prepare_file("doc.pdf", reopened, {}, "");
  ASSERT_TRUE(prepared) << prepared.error().debug();
  ASSERT_TRUE(prepared->file);
  {
    fd::Fd original = fd::open_nofollow(path, O_RDWR).value();
    void* mapped = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, original.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memcpy(mapped, before.data(), before.size());
    ::munmap(mapped, before.size());
  }
  const std::string stored = prepared->file->bytes().value();
  EXPECT_EQ(stored, after);
  EXPECT_EQ(prepared->sha256, hash::sha256_hex(stored));
  EXPECT_NE(prepared->pages.front().find("Later"), std::string::npos);
}

// ---- Documents sent ahead ----

struct Document {
  std::string kind;
  std::string bytes;
};

// The session is told the documents in advance, as intake tells it.
void expect_all(Session& session, const std::vector<Document>& documents) {
  std::vector<Coming> coming;
  for (const Document& document : documents)
    coming.push_back(Coming{document.kind, document.bytes.size(), document.bytes});
  session.expect(std::move(coming));
}

// What the reader gives for the document, read here: its pages, or the refusal's sentence.
std::vector<std::string> local_pages(const Document& document) {
  if (document.kind == "html") return {webtext::html_to_text(document.bytes).text};
  auto doc = office::read(document.kind, document.bytes);
  if (!doc) return {"refused: " + doc.error()};
  return doc->pages;
}

std::vector<std::string> read_pages(Session& session, const Document& document) {
  Pages pages;
  auto answer = session.read(document.kind, std::string_view(document.bytes), pages.collect());
  if (!answer && std::holds_alternative<Refusal::Unreadable>(answer.error().kind))
    return {"refused: " + std::get<Refusal::Unreadable>(answer.error().kind).sentence};
  if (!answer) return {fmt::format("refusal {}", answer.error().kind.index())};
  return pages.texts;
}

std::string page_of(std::size_t bytes, std::string_view word) {
  std::string html = "<p>";
  while (html.size() < bytes) html += fmt::format("{} {} ", word, html.size());
  return html + "</p>";
}

std::string docx_saying(std::string_view words) {
  return testkit::zip_of({{"word/document.xml", fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", words)}});
}

// A docx of a few kilobytes whose text inflates to 20 MiB.
std::string heavy_docx() {
  std::string body;
  while (body.size() < (20u << 20)) body += "<w:p><w:r><w:t>again and again</w:t></w:r></w:p>";
  return testkit::ZipWriter()
      .add_raw("word/document.xml", testkit::ZipWriter::deflate(body, 9), 8, 0, static_cast<std::uint32_t>(body.size()))
      .finish();
}

// Documents of every size, refusals among them, each get their own answer in turn from one reader;
// the reader is left with nothing of them, and the next session reads with it as usual.
TEST(ReaderAhead, AnswersComeInOrderWhateverTheSizesAndRefusals) {
  const std::vector<Document> documents{
      {"html", "<p>first</p>"},
      {"docx", docx_saying("second")},
      {"docx", "not a zip"},
      {"html", page_of(60u << 10, "fourth")},
      {"html", page_of(200u << 10, "fifth")},  // too large to go ahead
      {"xlsx", "plain text"},
      {"html", page_of(30u << 10, "seventh")},
      {"docx", docx_saying("eighth")},
      {"html", "<p>ninth</p>"},
  };
  pid_t reader = 0;
  {
    Session session;
    expect_all(session, documents);
    for (std::size_t at = 0; at < documents.size(); ++at) {
      const Document& document = documents[at];
      SCOPED_TRACE(document.bytes.substr(0, 40));
      session.reach(at);
      EXPECT_EQ(read_pages(session, document), local_pages(document));
      if (reader == 0) reader = session.reader();
      EXPECT_EQ(session.reader(), reader);
    }
  }
  Session next;
  EXPECT_EQ(read_pages(next, {"html", "<p>later</p>"}), std::vector<std::string>{"later"});
  EXPECT_EQ(next.reader(), reader);
}

// A small document whose memory limit ends the reader in the middle of those sent ahead is refused
// as too much work; the documents after it go to a new reader and read as usual.
TEST(ReaderAhead, ADocumentEndedByALimitLeavesTheOnesAfterItToANewReader) {
  const std::string heavy = heavy_docx();
  ASSERT_LT(heavy.size(), 64u << 10);
  const std::vector<Document> documents{
      {"html", "<p>one</p>"}, {"docx", docx_saying("two")}, {"docx", heavy},
      {"html", "<p>four</p>"}, {"docx", docx_saying("five")}, {"html", "<p>six</p>"},
  };
  Session session;
  session.set_limits(std::chrono::milliseconds(60'000), 8u << 20);
  expect_all(session, documents);
  std::vector<std::vector<std::string>> got;
  std::vector<pid_t> readers;
  for (std::size_t at = 0; at < documents.size(); ++at) {
    session.reach(at);
    got.push_back(read_pages(session, documents[at]));
    readers.push_back(session.reader());
  }
  std::vector<std::vector<std::string>> wanted;
  for (const Document& document : documents) wanted.push_back(local_pages(document));
  wanted[2] = {"refusal 1"};  // too much work
  EXPECT_EQ(got, wanted);
  EXPECT_EQ(readers[0], readers[1]);
  EXPECT_EQ(readers[2], 0);
  EXPECT_NE(readers[3], readers[0]);
  EXPECT_EQ(readers[3], readers[5]);
}

// Documents sent ahead to a reader that another hand ends go to the new reader, and every one of
// them is read.
TEST(ReaderAhead, AReaderEndedFromOutsideLeavesTheDocumentsToANewOne) {
  const std::vector<Document> documents{
      {"html", "<p>one</p>"}, {"docx", docx_saying("two")}, {"html", "<p>three</p>"}, {"html", "<p>four</p>"}};
  Session session;
  testkit::ReaderEnding ending(true, 1);
  expect_all(session, documents);
  std::vector<std::vector<std::string>> got;
  for (std::size_t at = 0; at < documents.size(); ++at) {
    session.reach(at);
    got.push_back(read_pages(session, documents[at]));
  }
  std::vector<std::vector<std::string>> wanted;
  for (const Document& document : documents) wanted.push_back(local_pages(document));
  EXPECT_EQ(got, wanted);
  EXPECT_EQ(ending.ended, 1);
}

// Documents the caller passes over are let go, a document asked for out of turn still gets its own
// answer, and a reader that ends its session with documents still sent is not kept.
TEST(ReaderAhead, DocumentsPassedOverOrLeftAreNeverAnsweredForAnother) {
  const std::vector<Document> documents{
      {"html", "<p>a</p>"}, {"html", "<p>b</p>"}, {"html", "<p>c</p>"}, {"html", "<p>d</p>"}, {"html", "<p>e</p>"},
  };
  pid_t first = 0;
  {
    Session session;
    expect_all(session, documents);
    session.reach(0);
    EXPECT_EQ(read_pages(session, documents[0]), std::vector<std::string>{"a"});
    session.reach(2);
    EXPECT_EQ(read_pages(session, documents[2]), std::vector<std::string>{"c"});
    EXPECT_EQ(read_pages(session, {"html", "<p>unannounced</p>"}), std::vector<std::string>{"unannounced"});
    session.reach(3);
    EXPECT_EQ(read_pages(session, documents[3]), std::vector<std::string>{"d"});
    // The same bytes under other limits are another request.
    session.set_limits(std::chrono::milliseconds(50'000), 200u << 20);
    session.reach(4);
    EXPECT_EQ(read_pages(session, documents[4]), std::vector<std::string>{"e"});
    expect_all(session, documents);
    session.reach(0);
    EXPECT_EQ(read_pages(session, documents[0]), std::vector<std::string>{"a"});
    first = session.reader();
  }
  Session next;
  EXPECT_EQ(read_pages(next, {"html", "<p>next</p>"}), std::vector<std::string>{"next"});
  EXPECT_NE(next.reader(), first);
}

// Once the caller has come to a document, neither it nor one before it is sent ahead any more
// (intake moves each file on when its turn comes, so its bytes are gone: here they are overwritten
// in place), even when a document passed over looks like the one read (same kind and size) and a
// reader ends with documents still sent; each read gets its own document's answer.
TEST(ReaderAhead, NoDocumentIsSentAfterItsTurn) {
  const std::string heavy = heavy_docx();
  std::vector<Document> kept{{"html", "<p>x1</p>"},
                             {"html", "<p>y1</p>"},
                             {"docx", heavy},
                             {"html", "<p>z1</p>"},
                             {"docx", docx_saying("w1")}};
  const std::vector<std::string> last_pages = local_pages(kept[4]);
  const auto gone = [&](std::size_t at) { std::fill(kept[at].bytes.begin(), kept[at].bytes.end(), '#'); };
  Session session;
  session.set_limits(std::chrono::milliseconds(60'000), 8u << 20);
  expect_all(session, kept);
  // The first is given up before anything is read; the second, of the same kind and size, is read.
  session.reach(0);
  gone(0);
  std::vector<std::vector<std::string>> got;
  for (std::size_t at = 1; at < kept.size(); ++at) {
    session.reach(at);
    got.push_back(read_pages(session, kept[at]));
    gone(at);
  }
  // The heavy one ended its reader with the ones after it sent ahead; they read in a new one.
  const std::vector<std::vector<std::string>> wanted{{"y1"}, {"refusal 1"}, {"z1"}, last_pages};
  EXPECT_EQ(got, wanted);
}

// Intake tells the session the kind each file will be read as, and nothing for a file that never
// reaches the reader (an old Word file may go to its converter instead).
TEST(ReaderAhead, IntakeTellsTheKindEachFileWillBeReadAs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.pdf", "pdf"}, {"b.HTM", "html"}, {"c.html", "html"}, {"d.docx", "docx"}, {"e.xls", "xls"},
      {"f.pptx", "pptx"}, {"g.doc", ""}, {"h.md", ""}, {"i.png", ""}, {"noextension", ""},
  };
  for (const auto& [name, kind] : cases) {
    const auto coming = sources::coming_to_reader(name, 3, "abc");
    EXPECT_EQ(coming ? coming->kind : "", kind) << name;
    if (coming) {
      EXPECT_EQ(coming->size, 3u);
    }
  }
}

// The confinement the reader program enters: no file of the person's, no new file, no socket; the
// system's own files and the one file of its own it names still read, and its limits can still
// be set. Checked in a child process of its own.
TEST(Sandbox, ConfinesTheProcessThatEntersIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir;
  const std::string mine = (dir.path() / "mine.txt").string();
  const std::string part = (dir.path() / "part.so").string();
  ASSERT_TRUE(fd::write_all(fd::open_nofollow(mine, O_WRONLY | O_CREAT | O_EXCL).value().get(), "private"));
  ASSERT_TRUE(fd::write_all(fd::open_nofollow(part, O_WRONLY | O_CREAT | O_EXCL).value().get(), "own"));
  EXPECT_EXIT(
      {
        sandbox::Confinement confinement;
        confinement.readable = part;
        auto entered = sandbox::enter(confinement);
        if (!entered) std::_Exit(10);
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) std::_Exit(11);
        if (entered->file_system) {
          if (::open(mine.c_str(), O_RDONLY) >= 0) std::_Exit(12);
          if (::open((mine + ".new").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) std::_Exit(13);
          if (::open("/usr/share", O_RDONLY | O_DIRECTORY) < 0) std::_Exit(14);
          if (::open(part.c_str(), O_RDONLY) < 0) std::_Exit(15);
          if (::open(part.c_str(), O_WRONLY) >= 0) std::_Exit(16);
        }
        if (!sandbox::limit_work(std::chrono::seconds(60), 64u << 20)) std::_Exit(17);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace noxel_core::reader
