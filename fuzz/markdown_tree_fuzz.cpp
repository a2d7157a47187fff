// The tree of a Markdown text as the reader process sends it, read by the program: any bytes are
// refused or read whole; a tree that reads walks to its end in as many steps as its nodes and
// their ends, every container left as it was entered, and builds a document within its limits or
// a refusal. The text it stands for is as long as the bytes, with a speaker note at its start, so
// that the places the tree names fall inside it and notes are placed among its blocks.
#include <string>
#include <vector>

#include "documents/office_export.hpp"
#include "sources/markdown_tree.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  const std::string body = "::: notes\nn\n:::\n" + std::string(size, '\n');
  auto tree = markdown_tree::read(bytes, body.size());
  if (!tree) {
    fuzz::check(tree.error() == markdown_tree::kUnreadable || tree.error() == markdown_tree::kTooLarge,
                "a refusal says why");
    fuzz::check(!office_export::from_tree("", "", body, bytes), "a tree that does not read builds nothing");
    return 0;
  }
  std::vector<markdown_tree::Kind> open;
  std::size_t entered = 0;
  markdown_tree::Cursor cursor(*tree);
  for (markdown_tree::Step step; cursor.next(step);) {
    if (step.enter) {
      ++entered;
      if (markdown_tree::is_container(step.kind)) open.push_back(step.kind);
    } else {
      fuzz::check(!open.empty() && open.back() == step.kind, "a container is left as it was entered");
      open.pop_back();
    }
  }
  fuzz::check(open.empty() && entered == tree->nodes, "the walk ends with the tree");
  auto doc = office_export::from_tree("", "", body, bytes);
  if (doc) {
    fuzz::check(doc->blocks.size() <= office_export::kMaxBlocks, "at most 2,000 blocks");
    for (const auto& block : doc->blocks)
      fuzz::check(block.rows.size() <= office_export::kMaxTableRows, "a table within its limits");
  }
  return 0;
}
