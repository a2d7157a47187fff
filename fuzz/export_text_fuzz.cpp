// The text rules of the decision log and the export package, over Markdown from results and
// sources: link targets, block quotes, line comparison and step slugs. A target is never empty
// and never a web or mail address; a quote is made of "> " lines; comparing a text with itself
// finds no change; a slug holds only lower-case letters, digits and single hyphens.
#include <string>

#include "review/changelog.hpp"
#include "review/package.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  // The input is two texts split at the first NUL byte, for the comparison.
  const std::size_t split = text.find('\0');
  const std::string_view earlier = text.substr(0, split);
  const std::string_view later = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

  for (const auto& target : package::md_links(text)) {
    fuzz::check(!target.empty(), "a link target is never empty");
    fuzz::check(target.find("://") == std::string::npos && !target.starts_with("mailto:"), "addresses are not kept");
  }

  const std::string quoted = changelog::quote(text);
  for (std::size_t start = 0; start < quoted.size();) {
    fuzz::check(quoted.compare(start, 2, "> ") == 0, "every quoted line starts with \"> \"");
    const std::size_t end = quoted.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }

  fuzz::check(changelog::change_text(earlier, earlier) == "The text is the same as the version before.",
              "a text compared with itself is the same");
  (void)changelog::change_text(earlier, later);

  const std::string slug = package::slug(earlier);
  fuzz::check(slug.size() <= 60, "a slug has at most 60 characters");
  for (char c : slug) fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "slug characters");
  return 0;
}
