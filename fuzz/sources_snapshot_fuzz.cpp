// The source snapshot record (snapshot.json). A record that reads writes back to the same record.
#include "sources/sources.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto snapshot = sources::Snapshot::parse(fuzz::text_of(data, size));
  if (!snapshot) {
    fuzz::check(!snapshot.error().empty(), "an unreadable record says why");
    return 0;
  }
  const std::string written = snapshot->to_json();
  const auto again = sources::Snapshot::parse(written);
  fuzz::check(again.has_value() && *again == *snapshot, "the written record reads back as the same record");
  fuzz::check(again->to_json() == written, "writing is stable");
  (void)sources::source_number(snapshot->id);
  return 0;
}
