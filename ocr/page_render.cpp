#include "page_render.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <PDFDoc.h>
#include <Error.h>
#include <ErrorCodes.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <splash/SplashBitmap.h>

namespace noxel_ocr {
namespace {

void quiet(ErrorCategory, Goffset, const char*) {}

using ObjectRef = std::pair<int, int>;

// The decoded samples of pictures drawn more than once, as their decoder gave them (rows of
// packed samples), by picture object.
class PictureCache {
 public:
  // The samples kept for `ref`, or null; a picture found is the latest used.
  const std::vector<char>* find(ObjectRef ref) {
    auto found = kept_.find(ref);
    if (found == kept_.end()) return nullptr;
    order_.splice(order_.end(), order_, found->second.second);
    ++reused_;
    return &found->second.first;
  }
  // Whether `ref` was drawn before; marks it drawn.
  bool seen_before(ObjectRef ref) { return !seen_.insert(ref).second; }
  // Keeps `samples` for `ref` when they fit, letting go of the pictures drawn least lately.
  const std::vector<char>* keep(ObjectRef ref, std::vector<char>&& samples) {
    if (samples.size() > kCachedBytes) return nullptr;
    while (held_ + samples.size() > kCachedBytes && !order_.empty()) {
      auto oldest = kept_.find(order_.front());
      held_ -= oldest->second.first.size();
      kept_.erase(oldest);
      order_.pop_front();
    }
    held_ += samples.size();
    order_.push_back(ref);
    auto placed = kept_.emplace(ref, std::make_pair(std::move(samples), std::prev(order_.end()))).first;
    return &placed->second.first;
  }
  std::uint64_t reused() const { return reused_; }

 private:
  std::map<ObjectRef, std::pair<std::vector<char>, std::list<ObjectRef>::iterator>> kept_;
  std::list<ObjectRef> order_;  // least lately used first
  std::set<ObjectRef> seen_;
  std::uint64_t held_ = 0;
  std::uint64_t reused_ = 0;
};

// The renderer, drawing a picture object drawn before from its kept samples.
class RecognitionOutput final : public SplashOutputDev {
 public:
  RecognitionOutput(SplashColorPtr paper, PictureCache& cache)
      : SplashOutputDev(splashModeMono8, 4, false, paper, true), cache_(cache) {}

  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colours,
                 bool interpolate, const int* mask_colours, bool inline_image) override {
    const std::vector<char>* samples = nullptr;
    if (!inline_image && ref && ref->isRef() && colours && width > 0 && height > 0) {
      const ObjectRef key{ref->getRef().num, ref->getRef().gen};
      samples = cache_.find(key);
      if (!samples && cache_.seen_before(key)) samples = cache_.keep(key, decode(str, width, height, colours));
    }
    if (!samples) {
      SplashOutputDev::drawImage(state, ref, str, width, height, colours, interpolate, mask_colours, inline_image);
      return;
    }
    MemStream kept(samples->data(), 0, static_cast<Goffset>(samples->size()), Object(objNull));
    SplashOutputDev::drawImage(state, ref, &kept, width, height, colours, interpolate, mask_colours, inline_image);
  }

 private:
  // A picture's samples as its decoder gives them, `height` rows of packed samples; what the
  // stream does not give reads as the renderer reads a stream that ends early (every bit set).
  static std::vector<char> decode(Stream* str, int width, int height, GfxImageColorMap* colours) {
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(colours->getNumPixelComps()) *
                                   static_cast<std::uint64_t>(colours->getBits()) +
                               7) /
                              8;
    const std::uint64_t size = row * static_cast<std::uint64_t>(height);
    if (size > kCachedBytes) return {};
    std::vector<char> out(static_cast<std::size_t>(size), '\xFF');
    str->reset();
    std::size_t at = 0;
    while (at < out.size()) {
      const int want = static_cast<int>(std::min<std::size_t>(out.size() - at, 1u << 20));
      const int got = str->doGetChars(want, reinterpret_cast<unsigned char*>(out.data() + at));
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    str->close();
    return out;
  }

  PictureCache& cache_;
};

}  // namespace

struct PageRenderer::Impl {
  explicit Impl(std::string_view bytes)
      : settings(quiet),
        document(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull))),
        // The work is bounded by the document's size (each object is digested once), and the
        // program's own limits hold it.
        graph(document, [](std::uint64_t) { return true; }) {}

  // Poppler's settings, made for as long as the document is read.
  GlobalParamsIniter settings;
  PDFDoc document;
  noxel_core::pdf_page_graph::PageGraph graph;
  PictureCache cache;
};

PageRenderer::PageRenderer(std::string_view bytes) {
  if (!bytes.empty() && bytes.size() <= static_cast<std::size_t>(INT_MAX)) impl_ = std::make_unique<Impl>(bytes);
}

PageRenderer::~PageRenderer() = default;

PageRenderer::Opened PageRenderer::opened() const {
  if (!impl_) return Opened::unreadable;
  if (impl_->document.isOk()) return Opened::ok;
  return impl_->document.getErrorCode() == errEncrypted ? Opened::locked : Opened::unreadable;
}

int PageRenderer::pages() const { return opened() == Opened::ok ? std::max(impl_->document.getNumPages(), 0) : 0; }

std::optional<noxel_core::pdf_page_graph::Look> PageRenderer::look(int number) {
  if (opened() != Opened::ok) return std::nullopt;
  return impl_->graph.look(number);
}

double PageRenderer::recognition_dpi(int number) {
  Page* page = opened() == Opened::ok ? impl_->document.getPage(number) : nullptr;
  const double longer = page ? std::max(page->getMediaWidth(), page->getMediaHeight()) : 0;
  if (!(longer > 0)) return 72.0;
  return 72.0 * std::min(3000.0 / longer, std::max(1.0, 2200.0 / longer));
}

PixPtr PageRenderer::render(int number, double dpi) {
  if (opened() != Opened::ok || number < 1 || number > pages()) return nullptr;
  SplashColor paper;
  paper[0] = 255;
  RecognitionOutput output(paper, impl_->cache);
  output.setFontAntialias(true);
  output.setFreeTypeHinting(false, false);
  output.setVectorAntialias(true);
  output.startDoc(&impl_->document);
  impl_->document.displayPageSlice(&output, number, dpi, dpi, 0, /*useMediaBox=*/false, /*crop=*/true,
                                   /*printing=*/false, -1, -1, -1, -1);
  SplashBitmap* bitmap = output.getBitmap();
  if (!bitmap || bitmap->getWidth() <= 0 || bitmap->getHeight() <= 0 || !bitmap->getDataPtr()) return nullptr;
  PixPtr pix(pixCreate(bitmap->getWidth(), bitmap->getHeight(), 8));
  if (!pix) return nullptr;
  const SplashColorConstPtr rows = static_cast<const SplashBitmap*>(bitmap)->getDataPtr();
  for (int y = 0; y < bitmap->getHeight(); ++y) {
    const unsigned char* row = rows + static_cast<std::ptrdiff_t>(y) * bitmap->getRowSize();
    l_uint32* line = pixGetData(pix.get()) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(pix.get());
    for (int x = 0; x < bitmap->getWidth(); ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  return pix;
}

std::uint64_t PageRenderer::reused() const { return impl_ ? impl_->cache.reused() : 0; }

}  // namespace noxel_ocr
