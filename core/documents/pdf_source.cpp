/*
 * Builds the Typst source as one string: each part of the preamble is worked out as text, empty or
 * a default where the look leaves it out, and a single format call joins them. The Markdown
 * overload only parses, then hands its Document to the other, which does the rest. The one side
 * effect is the logo file, which the source names by a relative path, so the source has to be
 * compiled from the same `work` folder.
 */
#include "documents/pdf_source.hpp"

#include <fcntl.h>

#include <system_error>

#include <fmt/format.h>

#include "documents/typst.hpp"
#include "documents/typst_body.hpp"
#include "documents/word.hpp"
#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::clientfiles {

namespace {

Result<void> write_logo(const std::filesystem::path& work, std::string_view png) {
  std::error_code ec;
  ec = fd::make_folders(work);
  if (ec) return fail(fmt::format("{}: {}", work.string(), oserror::text(ec)));
  const std::filesystem::path path = work / "logo.png";
  auto file = fd::open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC, fd::kDataFile);
  if (!file) return fail(fmt::format("{}: {}", path.string(), file.error()));
  auto written = fd::write_all(file->get(), png);
  // Closing can report a late write error, so its result counts too; after a failed write it is
  // skipped and the first error is kept.
  if (written) written = file->close();
  if (!written) return fail(fmt::format("{}: {}", path.string(), written.error()));
  return {};
}

// A font name as a string literal of the source.
std::string font_literal(std::string_view name) { return typst_body::quoted(text::valid_utf8(name)); }

}  // namespace

Result<std::string> pdf_source(const office_export::Look& look, std::string_view title, std::string_view subtitle,
                               std::string_view body, const std::filesystem::path& work) {
  const office_export::Document document = TRY(office_export::parse("", "", body));
  return pdf_source(look, title, subtitle, document, work);
}

Result<std::string> pdf_source(const office_export::Look& look, std::string_view title, std::string_view subtitle,
                               const office_export::Document& body, const std::filesystem::path& work) {
  const std::string margin =
      look.margins_mm ? fmt::format("(top: {}mm, right: {}mm, bottom: {}mm, left: {}mm)", (*look.margins_mm)[0],
                                    (*look.margins_mm)[1], (*look.margins_mm)[2], (*look.margins_mm)[3])
                      : std::string("2.4cm");
  // Ends in a comma and a space because the margin follows it: 210 and 297 give "width: 210mm,
  // height: 297mm, ".
  const std::string page =
      look.page_mm ? fmt::format("width: {}mm, height: {}mm, ", (*look.page_mm)[0], (*look.page_mm)[1]) : std::string();

  std::string header;
  if (look.logo) {
    if (auto png = office_export::decode_logo(*look.logo)) {
      TRY_VOID(write_logo(work, *png));
      header = "header: align(right, image(\"logo.png\", height: 1cm)), ";
    }
  }

  const std::string heading_font =
      look.heading_font ? fmt::format("#show heading: set text(font: {})\n", font_literal(*look.heading_font))
                        : std::string();
  const std::string size = look.body_pt ? fmt::format("{}", *look.body_pt) : std::string("10.5");

  // Trimming drops the line feed the converter adds. Brackets come back escaped, "A [b]" as "A
  // \[b\]", so they cannot close the content block around the title.
  const std::string title_markup(text::trim(typst::markdown_to_typst(title)));
  const std::string subtitle_markup(text::trim(typst::markdown_to_typst(subtitle)));

  // A failure here leaves a logo.png already written in `work`.
  const std::string markup = TRY(office_export::typst_body(body));

  // Braces inside the arguments are not read again as fields. The body starts on its own line, so
  // a heading that opens it still counts as one.
  return fmt::format(
      "#set page({}{}margin: {}, numbering: \"1\")\n"
      "#set text(font: {}, size: {}pt)\n"
      "{}#set par(justify: false, leading: 0.7em)\n"
      "#align(left)[#text(22pt, weight: \"bold\")[{}] \\\n"
      "#text(12pt, fill: gray)[{}]]\n"
      "#v(1em)\n"
      "{}",
      page, header, margin, font_literal(look.font), size, heading_font, title_markup, subtitle_markup, markup);
}

}  // namespace noxel_core::clientfiles
