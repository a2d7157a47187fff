#include "sources/allowance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sources/reader.hpp"
#include "testkit/pdf_fixture.hpp"

namespace noxel_core::allowance {
namespace {

// `pages` pages, each with a font of its own whose character map decodes to 8 MiB: the PDF
// budget is spent on the maps part of the way in, so the file is read up to its budget and cut
// there. At 180 pages (1.5 MB) the budget's work takes about three seconds of processor time.
std::string heavy_fonts(int pages) {
  const std::string map = testkit::deflated(std::string(8u << 20, ' ') +
                                            "begincmap 1 begincodespacerange <00> <FF> endcodespacerange endcmap\n");
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      testkit::stream_object("", "BT /F1 12 Tf 72 700 Td (A page of a heavy font) Tj ET")};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    objects.push_back(testkit::stream_object("/Filter /FlateDecode", map));
    objects.push_back(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
                                  "/ToUnicode {} 0 R >>",
                                  objects.size()));
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R "
                                  "/Resources << /Font << /F1 {} 0 R >> >> >>",
                                  objects.size()));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::pdf_of(objects);
}

// Two processors kept busy while it lives, as on a loaded machine (the reader shares one with them
// where there are fewer).
class Busy {
 public:
  Busy() {
    const unsigned others = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    for (unsigned i = 0; i < others; ++i)
      burners_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~Busy() {
    stop_ = true;
    for (auto& burner : burners_) burner.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> burners_;
};

// A file at its budget's edge gets the same answer every time on a busy machine: the budget cuts
// it (all pages, with the note), and the processor-time limit, far above the budget, never ends it.
TEST(Allowance, AFileAtItsBudgetsEdgeReadsTheSameOnABusyMachine) {
  const std::string pdf = heavy_fonts(180);
  Busy busy;
  std::vector<std::string> answers;
  for (int run = 0; run < 3; ++run) {
    reader::Session session;
    std::string pages;
    auto answer = session.read("pdf", pdf, [&](std::uint64_t, std::string&& text, bool) { pages += text; });
    ASSERT_TRUE(answer) << "run " << run << " refused: " << answer.error().kind.index();
    std::string whole = pages;
    for (const std::string& note : answer->notes) whole += "\n" + note;
    EXPECT_FALSE(answer->notes.empty()) << "the budget did not cut the file: it is not at its edge";
    answers.push_back(std::move(whole));
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0], answers[2]);
}

}  // namespace
}  // namespace noxel_core::allowance
