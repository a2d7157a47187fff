// What the Notion page reader reads from outside: the API's answers for a page and its block lists.
// The input is a list of JSON answers separated by NUL bytes; request k is given answer k modulo
// their number (an answer that is not JSON fails that request), so a few answers can describe a
// page of any length and depth. The whole input is also read as a page link.
#include <string>
#include <string_view>
#include <vector>

#include "sources/notion_page.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  if (const auto id = notion_page::page_id(input)) {
    fuzz::check(id->size() == 32 && id->find_first_not_of("0123456789abcdef") == std::string::npos,
                "a page id is 32 lower-case hexadecimal digits");
    fuzz::check(notion_page::page_id(*id) == id, "a page id reads as itself");
  }

  std::vector<std::string_view> answers;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    answers.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::size_t requests = 0;
  const notion_page::Fetch fetch = [&](const std::string& path) -> Result<nlohmann::json> {
    fuzz::check(path.starts_with("/v1/"), "every request is an API path");
    const std::string_view answer = answers[requests++ % answers.size()];
    auto parsed = json::parse(answer);
    if (!parsed) return fail("not readable");
    return std::move(*parsed);
  };
  const auto read = notion_page::read(fetch, "0123456789abcdef0123456789abcdef");
  // The page, then per block at most one list that brings nothing plus one for each block taken.
  fuzz::check(requests <= 2 + 2 * notion_page::kMaxBlocks, "requests stay within the block limit");
  if (!read) return 0;
  fuzz::check(!read->title.empty(), "a page always has a title");
  fuzz::check(read->text.starts_with("# ") && read->text.ends_with("\n") && !read->text.ends_with("\n\n"),
              "the text is the title line and ends in one line feed");
  fuzz::check(read->notes.size() <= 2, "at most the left-out note and the cut-short note");
  return 0;
}
