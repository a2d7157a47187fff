// The social queue: the Markdown a social plan's last step writes, read into posts. Every post it
// finds has text, and reading is a pure function of the text.
#include "outbound/social.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown = fuzz::text_of(data, size);
  const auto posts = social::parse_queue(markdown);
  for (const auto& post : posts) fuzz::check(!post.text.empty(), "a queued post has text");
  fuzz::check(social::parse_queue(markdown) == posts, "reading the queue is repeatable");
  return 0;
}
