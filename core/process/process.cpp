#include "process/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_core::process {
namespace {

constexpr const char* kPs = "/bin/ps";
// More than any process table gives; a larger output is not a table.
constexpr std::size_t kMaxPsOutput = 64u << 20;
// A ps that hangs (on a process stuck in the kernel, say) must not hang its caller.
constexpr std::chrono::milliseconds kPsLimit{10'000};

class HostSystem final : public System {
 public:
  std::optional<std::string> ps(const std::vector<std::string>& args) const override { return process::ps(args); }
  bool kill_group(std::int32_t pgid, int signal) const override { return ::killpg(pgid, signal) == 0; }
  std::int32_t own_group() const override { return static_cast<std::int32_t>(::getpgrp()); }
};

// A signed 32-bit decimal integer with an optional sign, and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The current process group of a process, or nothing when there is no such process.
std::optional<std::int32_t> group_of(std::int32_t pid, const System& system) {
  auto out = system.ps({"-o", "pgid=", "-p", std::to_string(pid)});
  if (!out) return std::nullopt;
  return parse_i32(text::trim(*out));
}

Outcome send(std::int32_t pgid, Signal signal, const System& system) {
  return system.kill_group(pgid, static_cast<int>(signal)) ? Outcome::Delivered : Outcome::NothingDelivered;
}

}  // namespace

const System& host() {
  static const HostSystem system;
  return system;
}

std::optional<std::string> ps(const std::vector<std::string>& args) {
  spawn::Command command{kPs, args, {}, {}, spawn::Stream::null(), spawn::Stream::pipe(), spawn::Stream::null()};
  spawn::Capture capture;
  capture.output_cap = kMaxPsOutput;
  capture.stop_past_cap = true;
  capture.limit = kPsLimit;
  auto ran = spawn::run(command, capture);
  if (!ran || ran->timed_out || ran->output_past_cap) return std::nullopt;
  return text::valid_utf8(ran->output);
}

std::optional<std::string> start_time_of(std::int32_t pid, const System& system) {
  auto out = system.ps({"-o", "lstart=", "-p", std::to_string(pid)});
  if (!out) return std::nullopt;
  std::string_view trimmed = text::trim(*out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<PsRow> snapshot(const System& system) {
  std::vector<PsRow> rows;
  auto out = system.ps({"-A", "-o", "pid=,ppid=,pgid=,stat="});
  if (!out) return rows;
  std::string_view rest = *out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto fields = text::split_white_space(line);
    if (fields.size() < 3) continue;
    auto pid = parse_i32(fields[0]);
    auto ppid = parse_i32(fields[1]);
    auto pgid = parse_i32(fields[2]);
    if (!pid || !ppid || !pgid) continue;
    rows.push_back(PsRow{*pid, *ppid, *pgid, fields.size() > 3 && fields[3].starts_with("Z")});
  }
  return rows;
}

Outcome signal_group(const Child& child, Signal signal, const System& system) {
  // Our children lead their own group: a record of a process in some other group names a group
  // that may be anybody's. Group 0 means our own group to killpg, and 1 or less is never a
  // child's group; our own group is never swept.
  if (child.pid != child.pgid || child.pid <= 1 || child.pgid == system.own_group()) return Outcome::NotOurs;

  if (auto started = start_time_of(child.pid, system)) {
    if (*started != child.start_time) return Outcome::NotOurs;
    auto group = group_of(child.pid, system);
    if (group) return *group == child.pgid ? send(child.pgid, signal, system) : Outcome::NotOurs;
    // The leader ended between the two questions: judge the group by its members.
  }
  for (const auto& row : snapshot(system))
    if (row.pgid == child.pgid && !row.zombie) return send(child.pgid, signal, system);
  return Outcome::NothingDelivered;
}

}  // namespace noxel_core::process
