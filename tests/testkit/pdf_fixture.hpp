// A small PDF writer for fixtures: pages of content streams that can use Helvetica as /F1, an
// optional 8-bit grey picture placed as /Im1 and an optional annotation with an appearance of its
// own; pages that share one content stream; and any objects written as they are given. Header
// only, so the benchmarks can use it too.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace testkit {

struct FixturePage {
  FixturePage(std::string page_content, double page_width = 612, double page_height = 792)
      : content(std::move(page_content)), width(page_width), height(page_height) {}
  std::string content;
  double width = 612;
  double height = 792;
  // An 8-bit grey picture placed as /Im1 (none when empty).
  std::string grey;
  int grey_width = 0;
  int grey_height = 0;
  // The content of the appearance of an annotation over the whole page, which can use /F1 too (no
  // annotation when empty).
  std::string annotation;
  // The content of a form placed as /Fm1, which can use /F1 too, and the entries of its
  // dictionary (its /BBox, /Matrix, /Group, ...) (no form when empty).
  std::string form;
  std::string form_entries;
};

// A PDF of the given objects, numbered from 1 in order, with its cross-reference table; object 1
// is the catalog.
inline std::string pdf_of(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// A stream object: the dictionary's entries (without << >>), its length added, and the data.
inline std::string stream_object(const std::string& entries, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", entries, data.size(), data);
}

// A PDF of `count` pages of 612 x 792 points that all name one content stream, `content`, whose
// dictionary also holds `entries` (a filter, say). Each page's resource dictionary holds
// `resources`, by default Helvetica as /F1 (object 3); the objects in `extra` (numbered from 5)
// are there for the resources to name (e.g. "/XObject << /X 5 0 R >>").
inline std::string shared_content_pdf(const std::string& content, std::size_t count, const std::string& entries = "",
                                      const std::string& resources = "/Font << /F1 3 0 R >>",
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
                                      stream_object(entries, content)};
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string kids;
  for (std::size_t i = 0; i < count; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << {} >> >>", resources));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count);
  return pdf_of(objects);
}

// One page whose content places a form that places the form below it eight times, eight levels
// deep, over a form of `words` (content that shows text in Helvetica as /F1): from a few hundred
// bytes, the words are shown 16,777,216 times.
inline std::string nested_forms_pdf(const std::string& words) {
  std::vector<std::string> forms;  // objects 5 to 13
  forms.push_back(stream_object(
      "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>", words));
  for (int level = 1; level <= 8; ++level) {
    std::string placings;
    for (int i = 0; i < 8; ++i) placings += "/X Do ";
    forms.push_back(stream_object(
        fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /X {} 0 R >> >>",
                    4 + level),
        placings));
  }
  return shared_content_pdf("/X Do", 1, "", fmt::format("/XObject << /X {} 0 R >>", 4 + forms.size()), forms);
}

// A PDF with the given pages; every page can use Helvetica as /F1.
inline std::string fixture_pdf(const std::vector<FixturePage>& pages) {
  std::vector<std::string> objects(2);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const std::size_t font = objects.size();
  std::string kids;
  for (const FixturePage& page : pages) {
    std::string xobject;
    if (!page.grey.empty()) {
      objects.push_back(fmt::format(
          "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray /BitsPerComponent 8 "
          "/Length {} >>\nstream\n{}\nendstream",
          page.grey_width, page.grey_height, page.grey.size(), page.grey));
      xobject = fmt::format(" /Im1 {} 0 R", objects.size());
    }
    if (!page.form.empty()) {
      objects.push_back(stream_object(
          fmt::format("/Type /XObject /Subtype /Form {} /Resources << /Font << /F1 {} 0 R >> >>", page.form_entries, font),
          page.form));
      xobject += fmt::format(" /Fm1 {} 0 R", objects.size());
    }
    if (!xobject.empty()) xobject = " /XObject <<" + xobject + " >>";
    std::string annots;
    if (!page.annotation.empty()) {
      objects.push_back(fmt::format(
          "<< /Type /XObject /Subtype /Form /BBox [0 0 {} {}] /Resources << /Font << /F1 {} 0 R >> >> /Length {} >>\n"
          "stream\n{}\nendstream",
          page.width, page.height, font, page.annotation.size(), page.annotation));
      objects.push_back(fmt::format("<< /Type /Annot /Subtype /Square /Rect [0 0 {} {}] /AP << /N {} 0 R >> >>",
                                    page.width, page.height, objects.size()));
      annots = fmt::format(" /Annots [{} 0 R]", objects.size());
    }
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", page.content.size(), page.content));
    const std::size_t content = objects.size();
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R /Resources << /Font << /F1 {} 0 R >>{} >>{} >>",
        page.width, page.height, content, font, xobject, annots));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  return pdf_of(objects);
}

// `data` deflated (zlib, as /FlateDecode reads it).
inline std::string deflated(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// A PDF of the given objects, numbered from 1 in order (object 1 the catalog), indexed by a
// cross-reference stream in place of a table. Objects whose `packed_in` entry is k >= 0 are kept in
// object stream k (deflated; with `padding`, its first object is that many spaces and a 0, which
// the reader decodes whenever it reads the stream, since it parses all of a stream's objects);
// the others, and every object without an entry, stand on their own. The object streams follow
// the objects, numbered on from them, then the cross-reference stream; its /Size is the number of
// objects and streams (and the free entry 0), or `stated_size` when that is given.
// With `twice`, the object streams are deflated twice.
inline std::string xref_stream_pdf(const std::vector<std::string>& objects, const std::vector<int>& packed_in = {},
                                   std::size_t padding = 0, std::uint64_t stated_size = 0, bool twice = false) {
  int streams = 0;
  for (int k : packed_in) streams = std::max(streams, k + 1);
  const std::size_t first_stream = objects.size() + 1;
  const std::size_t count = objects.size() + static_cast<std::size_t>(streams) + 2;  // and 0, and the index
  std::vector<std::string> entries(count);
  const auto entry = [](int type, std::uint64_t field, unsigned second) {
    std::string e(7, '\0');
    e[0] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) e[1 + i] = static_cast<char>((field >> (8 * (3 - i))) & 0xff);
    e[5] = static_cast<char>((second >> 8) & 0xff);
    e[6] = static_cast<char>(second & 0xff);
    return e;
  };
  entries[0] = entry(0, 0, 65535);
  std::string pdf = "%PDF-1.5\n";
  std::vector<std::string> headers(static_cast<std::size_t>(streams)), bodies(static_cast<std::size_t>(streams));
  std::vector<unsigned> held(static_cast<std::size_t>(streams));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const int k = i < packed_in.size() ? packed_in[i] : -1;
    if (k >= 0) {
      auto at = static_cast<std::size_t>(k);
      if (padding > 0 && bodies[at].empty()) {
        headers[at] += fmt::format("{} 0 ", first_stream + at);  // the padding, numbered as its stream
        bodies[at] = std::string(padding, ' ') + "0\n";
      }
      headers[at] += fmt::format("{} {} ", i + 1, bodies[at].size());
      bodies[at] += objects[i] + "\n";
      if (padding > 0 && held[at] == 0) held[at] = 1;  // the padding is object 0 of the stream
      entries[i + 1] = entry(2, first_stream + at, held[at]++);
      continue;
    }
    entries[i + 1] = entry(1, pdf.size(), 0);
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  for (std::size_t k = 0; k < headers.size(); ++k) {
    entries[first_stream + k] = entry(1, pdf.size(), 0);
    const std::string data = headers[k] + bodies[k];
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", first_stream + k,
                       stream_object(fmt::format("/Type /ObjStm /N {} /First {} /Filter {}", held[k],
                                                 headers[k].size(),
                                                 twice ? "[/FlateDecode /FlateDecode]" : "/FlateDecode"),
                                     twice ? deflated(deflated(data)) : deflated(data)));
  }
  const std::size_t index = count - 1;
  entries[index] = entry(1, pdf.size(), 0);
  std::string table;
  for (const std::string& e : entries) table += e;
  const std::size_t at = pdf.size();
  pdf += fmt::format("{} 0 obj\n{}\nendobj\nstartxref\n{}\n%%EOF\n", index,
                     stream_object(fmt::format("/Type /XRef /Size {} /W [1 4 2] /Root 1 0 R",
                                               stated_size ? stated_size : count),
                                   table),
                     at);
  return pdf;
}

}  // namespace testkit
