// The Markdown library's parse with its walk over emphasis marks kept short (sources/markdown_walk)
// against the library's parse alone: any text builds the same tree either way, node for node
// (kinds, places, texts, addresses, titles, levels, lists, fences, task boxes; adjacent texts read
// as one), and the walk ends with nothing of its own left in the tree.
#include <memory>
#include <string>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include "sources/markdown_walk.hpp"
#include "support.hpp"

using namespace noxel_core;

namespace {

// Writes a tree as one string, a line for each node entered and a "/" line for each container
// left, so that comparing two strings compares nesting, order and fields at once.
std::string written(cmark_node* root) {
  std::string out;
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
  bool in_text = false;
  // The library's getters return null where a node has no such field, and a std::string must not
  // be built from null.
  const auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    // Skipped without resetting in_text, so the texts on both sides of an added node still join
    // into one run.
    if (markdown_walk::added(node)) {
      fuzz::check(cmark_node_get_type(node) == CMARK_NODE_TEXT && text(cmark_node_get_literal(node)).empty(),
                  "what the walk adds is an empty text");
      continue;
    }
    // Texts "a" and "b" in a row give one line "text ab". Their places are left out, because the
    // two parses may split the same text differently.
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_TEXT) {
      if (!in_text) out += "\ntext ";
      out += text(cmark_node_get_literal(node));
      in_text = true;
      continue;
    }
    // Any other event ends the run, so text before and inside an emphasis stays on separate lines.
    in_text = false;
    out += fmt::format("\n{}{}", event == CMARK_EVENT_EXIT ? "/" : "", cmark_node_get_type_string(node));
    if (event == CMARK_EVENT_EXIT) continue;
    out += fmt::format(" {}:{}-{}:{} [{}] <{}> \"{}\" h{} l{},{},{} f{}", cmark_node_get_start_line(node),
                       cmark_node_get_start_column(node), cmark_node_get_end_line(node), cmark_node_get_end_column(node),
                       text(cmark_node_get_literal(node)), text(cmark_node_get_url(node)),
                       text(cmark_node_get_title(node)), cmark_node_get_heading_level(node),
                       static_cast<int>(cmark_node_get_list_type(node)), cmark_node_get_list_start(node),
                       cmark_node_get_list_tight(node), text(cmark_node_get_fence_info(node)));
    // The fields above do not show the box; without this, a ticked and an unticked item would be
    // written alike.
    if (std::string_view(cmark_node_get_type_string(node)) == "tasklist")
      out += cmark_gfm_extensions_get_tasklist_item_checked(node) ? " [x]" : " [ ]";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown = fuzz::text_of(data, size);
  // Must come before the lookups below, which find only registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                       cmark_parser_free);
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  // The length is passed along, so a NUL byte does not end the text early.
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // The finished tree belongs to the caller and needs its own release, apart from the parser's.
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> alone(cmark_parser_finish(parser.get()), cmark_node_free);
  const markdown_walk::Document walked = markdown_walk::parse(markdown);
  // Checked before the trees are written, as written needs a root to walk.
  fuzz::check(walked != nullptr && alone != nullptr, "a document either way");
  fuzz::check(written(walked.get()) == written(alone.get()), "the same tree either way");
  return 0;
}
