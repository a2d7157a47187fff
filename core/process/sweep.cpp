/*
 * Reads the recorded children line by line, asks process::signal_group to end each well-formed
 * record's group, and empties the file once all lines are handled. The check that a group is still
 * ours lives in signal_group; this code supplies the record, the order of the two signals and the
 * pause between them.
 */
#include "process/sweep.hpp"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <thread>

#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"

namespace noxel_core::sweep {
namespace {

// A value outside the signed 32-bit range gives nothing instead of being cut down: 4294967596
// would otherwise narrow to 300 and name another process.
std::optional<std::int32_t> id_of(const json::Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

struct Record {
  process::Child child;
  std::string label;
};

std::optional<Record> parse_record(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  auto pid = id_of(v, "pid");
  auto pgid = id_of(v, "pgid");
  auto start = v.find("start_time");
  if (!pid || !pgid || start == v.end() || !start->is_string()) return std::nullopt;
  Record r;
  r.child = process::Child{start->get<std::string>(), *pid, *pgid};
  if (auto label = v.find("label"); label != v.end() && label->is_string()) r.label = label->get<std::string>();
  return r;
}

Result<void> empty_file(const fs::path& file) {
  fd::Fd out = TRY(fd::open_nofollow(file, O_WRONLY | O_CREAT | O_TRUNC, fd::kDataFile));
  return out.close();
}

}  // namespace

Result<std::vector<Swept>> sweep(const fs::path& file, std::chrono::milliseconds grace,
                                 const process::System& system) {
  std::vector<Swept> swept;
  // A record takes some hundred bytes, one per child still running when it was written.
  constexpr fileio::Bound kRecords{16u << 20};
  auto content = TRY(fileio::read_file_if_exists(file, kRecords));
  // Returns before empty_file, whose O_CREAT would create the missing file.
  if (!content) return swept;

  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto record = parse_record(line);
    if (!record) continue;
    bool signalled =
        process::signal_group(record->child, process::Signal::Terminate, system) == process::Outcome::Delivered;
    if (signalled) {
      // The pause is taken for each group that got the signal, one after another: three such
      // groups with a grace of 2 seconds take at least 6.
      std::this_thread::sleep_for(grace);
      // Goes through signal_group again, so the record is checked afresh after the pause. The
      // outcome is dropped because the group has often ended by then, and signalled speaks of
      // terminate alone.
      process::signal_group(record->child, process::Signal::Kill, system);
    }
    swept.push_back(Swept{record->label, record->child.pid, signalled});
  }
  // Comes last, so a sweep cut short leaves the records for the next run.
  TRY_VOID(empty_file(file));
  return swept;
}

}  // namespace noxel_core::sweep
