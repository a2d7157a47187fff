/*
 * Collects what a template takes from a docx or pptx archive by text search instead of XML
 * parsing. `template_parts` copies the look parts, then follows a chain to the logo: the first
 * embedded picture id in a header or slide master, that id's target in the matching relationships
 * part, and the picture at the resolved path. A missing link in the chain ends it early and
 * returns the parts without a logo, while an archive read error is passed on. `template_source`
 * builds on that result, taking headings from Word's main document before shrinking it.
 */
#include "sources/office_template.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sources/office_zip.hpp"
#include "util/text.hpp"

namespace noxel_core::office {
namespace {

// The text between `opener` (searched from `from`) and the next double quote; nothing when the
// opener or the closing quote is missing.
std::optional<std::string_view> quoted_after(std::string_view text, std::string_view opener, std::size_t from = 0) {
  const std::size_t at = text.find(opener, from);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + opener.size();
  const std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(begin, end - begin);
}

// The target of the first relationship that names `id`, found by plain text search over the
// part as written.
std::optional<std::string> logo_target(std::string_view relationships, std::string_view id) {
  // The closing quote is part of the search text, so looking for rId1 does not stop at rId10.
  const std::string wanted = fmt::format("Id=\"{}\"", id);
  constexpr std::string_view kTagStart = "<Relationship ";
  std::size_t start = 0;
  for (;;) {
    const std::size_t next = relationships.find(kTagStart, start);
    // Each piece ends where the next relationship starts, so the target comes from the same
    // element as the id, whichever attribute is written first.
    const std::string_view piece =
        relationships.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (piece.find(wanted) != std::string_view::npos) {
      const auto target = quoted_after(piece, "Target=\"");
      if (!target) return std::nullopt;
      return std::string(*target);
    }
    if (next == std::string_view::npos) return std::nullopt;
    start = next + kTagStart.size();
  }
}

std::string decode_entities(std::string s) {
  const auto replace_all = [&s](std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
      s.replace(at, from.size(), to);
      // Continuing after the replacement keeps new text from being decoded again: "&amp;amp;"
      // becomes "&amp;", not "&".
      at += to.size();
    }
  };
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&quot;", "\"");
  replace_all("&apos;", "'");
  // The ampersand has to come last. Decoded first, "&amp;lt;" would turn into "&lt;" and then into
  // "<", though the document means the literal text "&lt;".
  replace_all("&amp;", "&");
  return s;
}

}  // namespace

std::optional<std::string> attr_after(std::string_view text, std::size_t start, std::string_view tag,
                                      std::string_view attribute) {
  if (start > text.size()) return std::nullopt;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so `start` would lie inside one. For
  // example 0xA9, the second byte of an accented e, masked with 0xC0 gives 0x80.
  if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return std::nullopt;
  const std::size_t tag_at = text.find(tag, start);
  if (tag_at == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('>', tag_at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view own = text.substr(tag_at, close - tag_at);
  const std::string mark = std::string(attribute) + "=\"";
  const std::size_t attr_at = own.find(mark);
  if (attr_at == std::string_view::npos) return std::nullopt;
  const std::size_t value_at = tag_at + attr_at + mark.size();
  // The closing quote is searched in the whole text, not in `own`, so a value that contains '>' is
  // still returned in full.
  const std::size_t value_end = text.find('"', value_at);
  if (value_end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(value_at, value_end - value_at));
}

std::vector<std::string> word_headings(std::string_view document_xml) {
  std::vector<std::string> headings;
  for (const std::string_view piece : text::split_on(document_xml, "</w:p>")) {
    const std::size_t marker = piece.find("<w:pStyle");
    if (marker == std::string_view::npos) continue;
    const auto style = attr_after(piece, marker, "<w:pStyle", "w:val");
    if (!style) continue;
    const std::string id = text::ascii_lower(*style);
    if (id != "heading1" && id != "heading2") continue;
    std::string joined;
    // Splitting on the bare prefix also matches tags such as w:tab, but their pieces hold no
    // closing w:t and are skipped below. Piece 0 precedes the first match and is not a run. For
    // ">Part</w:t>", `open_end` is 0 and `close` is 5, so 4 characters are taken. Runs are joined
    // without a separator because Word may split a word between them.
    const auto runs = text::split_on(piece, "<w:t");
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const std::size_t open_end = runs[i].find('>');
      if (open_end == std::string_view::npos) continue;
      const std::size_t close = runs[i].find("</w:t>", open_end + 1);
      if (close == std::string_view::npos) continue;
      joined += runs[i].substr(open_end + 1, close - open_end - 1);
    }
    std::string heading = decode_entities(std::move(joined));
    if (!text::trim(heading).empty()) headings.push_back(std::move(heading));
  }
  return headings;
}

Result<TemplateParts> template_source(std::string_view extension, std::string_view bytes) {
  TemplateParts source = TRY(template_parts(extension, bytes));
  for (auto& [name, xml] : source.parts) {
    if (name != "word/document.xml") continue;
    // Must run before the erase below, which removes the paragraphs the headings are read from.
    source.headings = word_headings(xml);
    std::size_t from = xml.rfind("<w:sectPr");
    if (from == std::string::npos) from = xml.find("<w:pg");
    // With neither marker the text becomes empty, but the part stays in the list.
    xml.erase(0, from == std::string::npos ? xml.size() : from);
  }
  return source;
}

Result<TemplateParts> template_parts(std::string_view extension, std::string_view bytes) {
  const Zip zip = TRY(Zip::open(bytes));
  if (extension != "docx" && extension != "pptx")
    return fail(fmt::format("a template must be a Word or PowerPoint file, not .{}", extension));
  const bool word = extension == "docx";

  TemplateParts result;
  const std::vector<std::string_view> look_parts =
      word ? std::vector<std::string_view>{"word/theme/theme1.xml", "word/styles.xml", "word/document.xml"}
           : std::vector<std::string_view>{"ppt/theme/theme1.xml", "ppt/presentation.xml"};
  for (const std::string_view name : look_parts)
    if (auto text = TRY(zip.text(name))) result.parts.emplace_back(std::string(name), std::move(*text));

  std::string embedding;
  std::string relationships_name;
  std::string folder;
  if (word) {
    // The smallest name in string order wins, so the choice does not depend on the archive's
    // order. The comparison is not numeric: "word/header10.xml" comes before "word/header2.xml".
    const std::string* header = nullptr;
    for (const Entry& e : zip.entries()) {
      const std::string& n = e.name;
      if (n.size() >= 11 && n.starts_with("word/header") && n.ends_with(".xml") && (!header || n < *header))
        header = &n;
    }
    if (!header) return result;
    embedding = *header;
    // Dropping the 5 characters of "word/" turns "word/header1.xml" into
    // "word/_rels/header1.xml.rels".
    relationships_name = fmt::format("word/_rels/{}.rels", std::string_view(*header).substr(5));
    folder = "word/";
  } else {
    embedding = "ppt/slideMasters/slideMaster1.xml";
    relationships_name = "ppt/slideMasters/_rels/slideMaster1.xml.rels";
    folder = "ppt/slideMasters/";
  }

  const auto embedding_text = TRY(zip.text(embedding));
  const auto relationships = TRY(zip.text(relationships_name));
  if (!embedding_text || !relationships) return result;
  const auto id = quoted_after(*embedding_text, "r:embed=\"");
  if (!id) return result;
  const auto target = logo_target(*relationships, *id);
  if (!target) return result;

  std::string path;
  // A leading "../" removes one folder: from "ppt/slideMasters/", "../media/image1.png" gives
  // "ppt/media/image1.png". Other targets are appended to the folder, so Word's "media/image1.png"
  // gives "word/media/image1.png".
  if (target->starts_with("../") && target->size() > 2) {
    std::string_view base = folder;
    base.remove_suffix(1);  // the trailing '/'
    const std::size_t slash = base.rfind('/');
    base = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash);
    path = fmt::format("{}/{}", base, std::string_view(*target).substr(3));
  } else {
    path = folder + *target;
  }
  // Just one "../" was resolved above, so "../../media/a.png" still contains ".." here and yields
  // no logo.
  if (path.find("..") != std::string::npos) return result;
  auto picture = TRY(zip.bytes(path));
  if (!picture) return result;
  const std::size_t slash = path.rfind('/');
  result.logo = TemplateParts::Logo{slash == std::string::npos ? path : path.substr(slash + 1), std::move(*picture)};
  return result;
}

}  // namespace noxel_core::office
