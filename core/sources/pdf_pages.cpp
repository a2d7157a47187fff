#include "sources/pdf_pages.hpp"

#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <ProfileData.h>
#include <Stream.h>
#include <TextOutputDev.h>

namespace noxel_core::pdf_pages {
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

void append_page_text(void* sink, const char* text, int length) {
  if (length > 0) static_cast<std::string*>(sink)->append(text, static_cast<std::size_t>(length));
}

// The reader's text device in physical layout (the layout of a page's text the reader gives for a
// page alone), writing each page's text into `sink` when the page ends. It remembers whether a
// replacement-text span (ActualText) is still open: a page whose content never closes one would
// carry it into the next page, so the device is then not used again.
class PageTextDevice final : public TextOutputDev {
 public:
  explicit PageTextDevice(std::string* sink)
      : TextOutputDev(&append_page_text, sink, /*physLayoutA=*/true, /*fixedPitchA=*/0, /*rawOrderA=*/false,
                      /*discardDiagA=*/false) {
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
  bool span_open() const { return span_open_; }
  OperatorCounts& operator_counts() { return *getProfileHash(); }

 private:
  bool span_open_ = false;
};

// What one page's run has counted, and the drawing count taken when its annotations begin.
struct PageRun {
  OperatorCounts* counts = nullptr;
  std::optional<std::size_t> before_annotations;
};

// Called by the reader before each annotation of a page is drawn, after the page's own content.
// Every annotation is drawn, as the reader draws them by default.
bool pdf_pages_annotation_reached(Annot*, void* data) {
  auto* run = static_cast<PageRun*>(data);
  if (!run->before_annotations) run->before_annotations = drawing_operations(*run->counts);
  return true;
}

}  // namespace

std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<PDFDoc> document;
  int count = 0;
  try {
    prepare_reader();
    // The document reads the caller's bytes in place; it owns only the stream object around them.
    document = std::make_unique<PDFDoc>(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()),
                                                      Object(objNull)));
    if (!document->isOk()) return std::nullopt;  // damaged beyond repair, or locked with a password
    count = document->getNumPages();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string sink;
  std::unique_ptr<PageTextDevice> device;
  for (int number = 1; number <= count; ++number) {
    PageRead page;
    try {
      if (!device) device = std::make_unique<PageTextDevice>(&sink);
      sink.clear();
      device->operator_counts().clear();
      PageRun run{&device->operator_counts(), std::nullopt};
      document->displayPage(device.get(), number, 72, 72, /*rotate=*/0, /*useMediaBox=*/false, /*crop=*/true,
                            /*printing=*/false, nullptr, nullptr, &pdf_pages_annotation_reached, &run);
      page.text = sink;
      page.drawing = run.before_annotations ? *run.before_annotations : drawing_operations(*run.counts);
      if (device->span_open()) device.reset();
    } catch (const std::exception&) {  // no memory left for this page: it stays empty
      page = PageRead();
      device.reset();
    }
    // What the caller does with the page is its own affair: an exception it throws ends the
    // reading and reaches it.
    each(static_cast<std::size_t>(number), std::move(page));
  }
  return static_cast<std::size_t>(count > 0 ? count : 0);
}

std::optional<std::vector<PageRead>> read_pages(std::string_view bytes) {
  std::vector<PageRead> pages;
  const std::optional<std::size_t> count =
      read_pages(bytes, [&](std::size_t, PageRead&& page) { pages.push_back(std::move(page)); });
  if (!count) return std::nullopt;
  return pages;
}

}  // namespace noxel_core::pdf_pages
