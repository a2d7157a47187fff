// writes.json: the stored external writes. A file that reads writes back to the same records,
// and a proposal added to it lands in the file under an id that no stored write had.
#include "outbound/writes.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzz::scratch();
  const auto file = folder / "writes.json";
  fuzz::write_file(file, fuzz::text_of(data, size));
  const auto items = writes::read_saved(file);
  if (!items) {
    fuzz::check(!items.error().empty(), "an unreadable file says why");
    return 0;
  }
  for (const auto& w : *items) (void)writes::view_row(w);

  fuzz::write_file(file, writes::saved_text(*items));
  const auto again = writes::read_saved(file);
  fuzz::check(again.has_value() && *again == *items, "the stored text reads back as the same writes");

  auto store = writes::Writes::open(folder);
  fuzz::check(store.has_value() && store->items == *items, "the store opens what the reader reads");
  writes::Kind kind{writes::Kind::Notion{std::string(32, 'c'), "A page", "Some text.", false}};
  const auto id = store->propose(kind);
  if (!id) return 0;
  for (const auto& w : *items) fuzz::check(w.id != *id, "a new write gets an id no stored write has");
  const auto after = writes::read_saved(file);
  fuzz::check(after.has_value() && after->size() == items->size() + 1, "a proposal adds one write");
  fuzz::check(after->back().id == *id && after->back().status.as<writes::Status::Proposed>() != nullptr,
              "the proposal is stored under its id");
  return 0;
}
