// The character-recognition helper's answer (JSON lines on its standard output). Every page line
// that was read, written again as a line of its own, reads back as the same page; reading is
// stable from one run to the next.
#include "sources/ocr.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const ocr::Answer answer = ocr::parse(text);
  const ocr::Answer again = ocr::parse(text);
  fuzz::check(again.pages == answer.pages && again.error == answer.error, "reading is stable");

  std::string written;
  for (const auto& [page, words] : answer.pages) {
    written += json::compact(json::Value{{"page", page}, {"text", words}});
    written += '\n';
  }
  if (answer.error) written += json::compact(json::Value{{"error", *answer.error}}) + "\r\n";
  const ocr::Answer reread = ocr::parse(written);
  fuzz::check(reread.pages == answer.pages, "written page lines read back as the same pages");
  fuzz::check(reread.error == answer.error, "a written error line reads back as the same error");
  return 0;
}
