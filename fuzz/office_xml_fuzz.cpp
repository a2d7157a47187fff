// The Office XML tokenizer and relationship lists: any text tokenizes, the streamed tokens equal
// the listed ones, the quick finder of one tag name finds the same tags, names are lower-cased,
// and every relationship comes from a relationship tag.
// (A text token may be empty: an empty CDATA section gives one.)
#include <string>

#include "sources/office_xml.hpp"
#include "support.hpp"

using namespace noxel_core;

namespace {

bool has_upper_ascii(std::string_view s) {
  for (const char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::vector<office::Tok> listed = office::tokens(text);
  std::size_t relationship_tags = 0;
  office::Tokens streamed(text);
  office::Tok tok;
  std::size_t i = 0;
  while (streamed.next(tok)) {
    fuzz::check(i < listed.size(), "streaming gives no more tokens than the list");
    const office::Tok& same = listed[i++];
    fuzz::check(tok.kind == same.kind, "streamed and listed kinds agree");
    if (tok.kind == office::Tok::Kind::Text) {
      fuzz::check(tok.text == same.text, "streamed and listed text agree");
    } else {
      fuzz::check(tok.name == same.name, "streamed and listed names agree");
      fuzz::check(!tok.name.empty() && !has_upper_ascii(tok.name), "names are lower-cased");
      for (const auto& [key, value] : tok.attributes) fuzz::check(!has_upper_ascii(key), "attribute names are lower-cased");
      if (tok.is_open("relationship")) ++relationship_tags;
    }
  }
  fuzz::check(i == listed.size(), "streaming gives every listed token");
  // The quick finder of one kind of tag gives exactly the Open tokens of that name, for a name the
  // text has and for the ones the readers look for.
  std::vector<std::string> names = {"col", "relationship", "c"};
  for (const auto& t : listed)
    if (t.kind == office::Tok::Kind::Open) {
      names.push_back(t.name);
      break;
    }
  for (const std::string& name : names) {
    office::OpenTags found(text, name);
    office::Tok open;
    std::size_t at = 0;
    while (found.next(open)) {
      while (at < listed.size() && !listed[at].is_open(name)) ++at;
      fuzz::check(at < listed.size(), "the tag finder finds no tag the tokens lack");
      const office::Tok& same = listed[at++];
      fuzz::check(open.kind == office::Tok::Kind::Open && open.name == same.name &&
                      open.attributes == same.attributes && open.self_closing == same.self_closing,
                  "the tag finder gives the tag as the tokens do");
    }
    while (at < listed.size() && !listed[at].is_open(name)) ++at;
    fuzz::check(at == listed.size(), "the tag finder finds every tag of its name");
  }
  const auto list = office::rels(listed);
  fuzz::check(list.size() <= relationship_tags, "one relationship at most per tag");
  fuzz::check(office::rels(text).size() == list.size(), "relationships read alike from text and tokens");
  return 0;
}
