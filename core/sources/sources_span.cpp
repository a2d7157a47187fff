// Looking a quotation up in the sources of a project.
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "sources/sources.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {
namespace span_parts {

// Merges the lambdas given to it into one callable, so that std::visit in debug() picks the one
// whose parameter type matches. An alternative of the variant without a matching lambda stops the
// build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An unsigned 64-bit decimal number, one leading "+" accepted.
std::optional<std::uint64_t> page_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character it cannot use, so the end is compared too: "1#p1"
  // parses as 1 but leaves text over. 18446744073709551616 is one past the range and sets ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Finds `needle` in `hay` in time linear in both (Knuth-Morris-Pratt): pages run to megabytes and
// quotations are chosen by a model, so a search that backs up could take quadratic time.
class Finder {
 public:
  // fail_[i] is the length of the longest proper prefix of the needle that also ends at i; for
  // "ababca" the table is 0, 0, 1, 2, 0, 1.
  explicit Finder(std::string_view needle) : needle_(needle), fail_(needle.size(), 0) {
    for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = fail_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      fail_[i] = k;
    }
  }

  bool in(std::string_view hay) const {
    if (needle_.empty()) return true;
    // k counts the needle bytes matched so far, and i never moves back. Looking for "ababca" in
    // "abababca", the mismatch at i = 4 drops k from 4 to 2, and the match goes on from there.
    for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
      while (k > 0 && hay[i] != needle_[k]) k = fail_[k - 1];
      if (hay[i] == needle_[k] && ++k == needle_.size()) return true;
    }
    return false;
  }

 private:
  // A view, not a copy: the string searched for must outlive the Finder.
  std::string_view needle_;
  std::vector<std::size_t> fail_;
};

}  // namespace span_parts
}  // namespace

// The quotation and the pages both go through here before they are compared, so differences in
// line breaks, spacing or case do not count.
std::string collapse(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view word : text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return text::to_lower(joined);
}

std::string SpanCheck::debug() const {
  using namespace span_parts;
  return std::visit(
      Overloaded{
          [](const Found&) { return std::string("Found"); },
          [](const NotAReference& c) { return fmt::format("NotAReference({})", text::debug_quote(c.reference)); },
          [](const NoSuchSource& c) { return fmt::format("NoSuchSource({})", text::debug_quote(c.id)); },
          [](const NoSuchPage& c) { return fmt::format("NoSuchPage({}, {})", text::debug_quote(c.id), c.page); },
          [](const NothingQuoted&) { return std::string("NothingQuoted"); },
          [](const NotFound&) { return std::string("NotFound"); },
      },
      kind);
}

SpanCheck SourceStore::find_span(std::string_view reference, std::string_view quotation) const {
  using namespace span_parts;
  const auto not_a_reference = [&] { return SpanCheck{SpanCheck::NotAReference{std::string(reference)}}; };
  std::string_view id = reference;
  std::optional<std::uint64_t> page;
  if (const std::size_t mark = reference.find("#p"); mark != std::string_view::npos) {
    id = reference.substr(0, mark);
    page = page_number(reference.substr(mark + 2));
    if (!page) return not_a_reference();
  }
  if (id.size() < 5 || !id.starts_with("src-")) return not_a_reference();

  const Summary* source = nullptr;
  for (const Summary& s : snapshots)
    if (s.id == id) {
      source = &s;
      break;
    }
  if (!source) return SpanCheck{SpanCheck::NoSuchSource{std::string(id)}};
  // Pages count from 1, and the listed count is enough to refuse one without reading the snapshot.
  if (page && (*page == 0 || *page > source->page_count))
    return SpanCheck{SpanCheck::NoSuchPage{std::string(id), *page}};

  const std::string quoted = collapse(quotation);
  if (quoted.empty()) return SpanCheck{SpanCheck::NothingQuoted{}};
  // Only now are the source's pages read.
  auto stored = read(source->id);
  // The page was checked against the listed count, so a stored snapshot with another count is
  // turned away before subspan could run past its pages. A failed read gives the same NotFound.
  if (!stored || stored->pages.size() != source->page_count) return SpanCheck{SpanCheck::NotFound{}};
  std::span<const std::string> selected = stored->pages;
  if (page) selected = selected.subspan(*page - 1, 1);
  const Finder finder(quoted);
  for (const std::string& page_text : selected)
    if (finder.in(collapse(page_text))) return SpanCheck{SpanCheck::Found{}};
  return SpanCheck{SpanCheck::NotFound{}};
}

}  // namespace noxel_core::sources
