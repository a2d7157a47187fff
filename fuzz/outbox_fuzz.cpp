// outbox.json: the stored social posts. A file that opens writes back to the same posts, and a
// draft added to it lands in the file under an id that no stored post had.
#include <memory>

#include "outbound/outbox.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzz::scratch();
  const auto file = folder / "outbox.json";
  fuzz::write_file(file, fuzz::text_of(data, size));
  auto box = outbox::Outbox::open(folder);
  if (!box) {
    fuzz::check(!box.error().empty(), "an unreadable file says why");
    return 0;
  }
  for (const auto& p : box->posts) (void)outbox::view_row(p);

  fuzz::write_file(file, outbox::saved_text(box->posts));
  const auto again = outbox::Outbox::open(folder);
  fuzz::check(again.has_value() && again->posts == box->posts, "the stored text reads back as the same posts");

  fuzz::check(box->register_destination(std::make_unique<outbox::FakeFile>(folder / "sent.log")).has_value(),
              "the test destination registers");
  const auto id = box->draft("fake-file", "A post written for the fuzz run.", 1'800'000'000);
  if (!id) return 0;
  for (const auto& p : again->posts) fuzz::check(p.id != *id, "a new draft gets an id no stored post has");
  const auto after = outbox::Outbox::open(folder);
  fuzz::check(after.has_value() && after->posts.size() == box->posts.size(), "a draft is saved with the others");
  fuzz::check(after->posts.back().id == *id && after->posts.back().status.as<outbox::Status::Draft>() != nullptr,
              "the draft is stored under its id");
  return 0;
}
