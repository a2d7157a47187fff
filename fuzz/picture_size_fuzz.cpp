// A picture's judgement from a walk over all its bytes (and the same bytes as a JBIG2 stream):
// never reads past them and gives no side above 2^32; a PNG's size is that of its header whatever
// follows it; a GIF cut to its first frame is judged to be that frame alone; a JPEG walked a byte
// at a time ends where the whole walk ends.
#include "sources/picture_size.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const picture_judge::Judgement judged = picture_judge::judge(bytes);
  const auto declared = picture_size::declared(bytes);
  fuzz::check(declared == judged.size, "the declared size is the judged one");
  if (judged.refused()) (void)picture_size::why_refused(judged), (void)picture_size::fault_phrase(judged);
  if (declared) {
    fuzz::check(declared->width <= (1ull << 32) && declared->height <= (1ull << 32), "no side above 2^32");
    (void)picture_size::too_large(*declared);
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) {
      const auto longer = picture_size::declared(std::string(bytes) + "trailing bytes");
      fuzz::check(longer == declared, "bytes after a PNG's header change nothing");
    }
  }
  if (const auto first = picture_judge::first_frame(bytes, judged)) {
    const picture_judge::Judgement alone = picture_judge::judge(*first);
    fuzz::check(alone.parts == 1 && alone.size == judged.size, "a GIF cut to its first frame is that frame alone");
  }
  // The same bytes as a JBIG2 stream, its first half as its shared segments.
  const picture_judge::Judgement jbig2 = picture_judge::judge_jbig2(bytes, bytes.substr(0, bytes.size() / 2));
  if (jbig2.size) fuzz::check(jbig2.size->width <= (1ull << 32) && jbig2.size->height <= (1ull << 32), "no side above 2^32");
  if (judged.kind == picture_judge::Kind::jpeg) {
    picture_judge::JpegWalk walk;
    std::size_t read = 0;
    while (read < bytes.size() && walk.feed(static_cast<unsigned char>(bytes[read]))) ++read;
    fuzz::check(walk.judgement().parts == judged.parts, "a walk fed a byte at a time sees the same scans");
  }
  return 0;
}
