// The source snapshot record (snapshot.json). A record that reads writes back to the same record;
// a record stored in a project as its source folder's snapshot opens as that source, and a new
// source committed beside it gets the number one above it (read at 64 bits; 1 when its digits do
// not fit), or is refused when none is left, and never takes the stored source's folder.
#include <algorithm>
#include <string>

#include "sources/sources.hpp"
#include "support.hpp"
#include "util/hash.hpp"

using namespace noxel_core;

namespace {

void commit_beside(const sources::Snapshot& snapshot) {
  if (!snapshot.id.starts_with("src-")) return;
  const std::string_view digits = std::string_view(snapshot.id).substr(4);
  if (digits.empty() || snapshot.id.size() > 100 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !sources::readable_extension(snapshot.ext))
    return;
  const auto project = fuzz::scratch();
  const auto stored = project / "sources" / snapshot.id / "snapshot.json";
  std::filesystem::create_directories(stored.parent_path());
  const std::string text = snapshot.to_json();
  fuzz::write_file(stored, text);
  auto store = sources::SourceStore::open(project);
  fuzz::check(store.has_value() && store->snapshots.size() == 1 &&
                  store->snapshots[0] == sources::Summary::of(snapshot) && store->read(snapshot.id) == snapshot,
              "a stored snapshot opens as its source");

  sources::Prepared added;
  added.name = "Added.txt";
  added.ext = "txt";
  added.data = "a source added beside the stored one";
  added.sha256 = hash::sha256_hex(added.data);
  added.pages = {added.data};
  if (added.sha256 == snapshot.sha256) return;
  // Digits past 64 bits are no number: the new source is then the first one.
  const std::uint64_t number = sources::source_number(snapshot.id).value_or(0);
  const auto committed = store->commit(std::move(added));
  if (number == UINT64_MAX) {
    fuzz::check(!committed.has_value(), "no source is added when no number is left");
  } else {
    fuzz::check(committed.has_value() && (*committed)->id == "src-" + std::to_string(number + 1),
                "a new source is numbered one above the stored one");
  }
  {
    auto again = sources::SourceStore::open(project);
    fuzz::check(again.has_value() && !again->snapshots.empty() &&
                    again->snapshots[0] == sources::Summary::of(snapshot) && again->read(snapshot.id) == snapshot,
                "the stored source is left as it was");
  }
}

}  // namespace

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
  commit_beside(*snapshot);
  return 0;
}
