// The client document model over any Markdown body, and the look reader over any JSON text. The
// body is judged, and when it fits, the library's tree of it is built here and read into a document
// as the program reads the reader's answer (parse does the same with the tree built in the reader
// process). The result must keep its promises for every input: cleaned texts, only safe links, neighbouring runs
// that differ, rule and notes blocks of their shape, the block limit, sorted warnings, compact
// JSON that reads back, the same result twice; the JSON, the Typst source and the Word parts
// within the document's output budget; and the spreadsheet of its tables must build. A
// look that reads must read back the same from each of its JSON forms.
#include <algorithm>
#include <cmath>
#include <string>

#include "documents/markdown_judge.hpp"
#include "documents/office_export.hpp"
#include "documents/typst_body.hpp"
#include "documents/word.hpp"
#include "documents/xlsx.hpp"
#include "sources/markdown_tree.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

bool clean_text(const std::string& s) { return office_export::clean(s) == s; }

void check_runs(const std::vector<office_export::Span>& runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& r = runs[i];
    fuzz::check(clean_text(r.text), "every run is cleaned");
    fuzz::check(!r.link || office_export::safe_link(*r.link), "every link is safe");
    if (i > 0) {
      const auto& p = runs[i - 1];
      fuzz::check(!(p.bold == r.bold && p.italic == r.italic && p.code == r.code && p.strike == r.strike &&
                    p.link == r.link),
                  "equal neighbouring runs are merged");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  // What parse hands the library: the judge keeps work that grows faster than the text away from it.
  Result<std::string> tree = fail(std::string("judged"));
  Result<office_export::Document> doc = fail(std::string("judged"));
  if (markdown_judge::judge(text).fits()) tree = markdown_tree::build(text);
  if (tree) doc = office_export::from_tree("Title", "", text, *tree);
  if (doc) {
    fuzz::check(doc->blocks.size() <= office_export::kMaxBlocks, "at most 2,000 blocks");
    fuzz::check(std::is_sorted(doc->warnings.begin(), doc->warnings.end()) &&
                    std::adjacent_find(doc->warnings.begin(), doc->warnings.end()) == doc->warnings.end(),
                "warnings sorted, without duplicates");
    for (const auto& b : doc->blocks) {
      check_runs(b.runs);
      for (const auto& row : b.rows) {
        fuzz::check(row.size() <= office_export::kMaxTableColumns, "at most 32 columns");
        for (const auto& cell : row) check_runs(cell);
      }
      if (b.kind == "rule") fuzz::check(b.runs.empty() && b.rows.empty(), "a rule has no runs and no rows");
      if (b.kind == "notes")
        fuzz::check(b.runs.size() == 1 && !b.runs[0].bold && !b.runs[0].italic && !b.runs[0].code &&
                        !b.runs[0].strike && !b.runs[0].link,
                    "a note is one plain run");
      if (b.kind == "table")
        fuzz::check(b.runs.empty() && b.rows.size() <= office_export::kMaxTableRows, "a table within its limits");
    }
    const std::string compact = office_export::document_json(*doc);
    fuzz::check(json::parse(compact).has_value(), "the document's JSON reads back");
    // What the writers build stays within the budget of the document the parse made.
    const std::size_t budget = office_export::output_budget(*doc);
    fuzz::check(compact.size() <= budget, "the document's JSON within its budget");
    fuzz::check(office_export::typst_body(*doc).has_value(), "the Typst source within its budget");
    fuzz::check(office_export::word_parts(*doc).has_value(), "the Word parts within their budget");
    auto again = office_export::from_tree("Title", "", text, *tree);
    fuzz::check(again && *again == *doc, "parsing is repeatable");
    auto book = xlsx::workbook(xlsx::tables(*doc));
    fuzz::check(book == xlsx::workbook(xlsx::tables(*doc)), "the same document gives the same workbook");
  }

  auto look = office_export::read_look_text(text);
  // A size too large for 32 bits reads as infinity and is written as null, as JSON has no infinity.
  if (look && (!look->body_pt || std::isfinite(*look->body_pt))) {
    fuzz::check(office_export::read_look_text(office_export::look_json(*look)) == look, "a look reads back");
    fuzz::check(office_export::read_look_text(office_export::look_json_pretty(*look)) == look,
                "a pretty look reads back");
  }
  return 0;
}
