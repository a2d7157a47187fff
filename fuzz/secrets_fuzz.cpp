// The secret scanner and redaction: the gate text passes before it leaves a project, and the
// scrubbing of what is shown or logged. Findings name a line of the text and are never listed
// twice; scrubbing twice changes nothing more and leaves no home folder path behind.
#include <set>
#include <tuple>

#include "support.hpp"
#include "textsafety/redact.hpp"
#include "textsafety/secrets.hpp"
#include "util/json.hpp"

using namespace noxel_core;

namespace {

constexpr std::string_view kHome = "/home/anna";

// Members that redaction leaves out at every depth.
constexpr std::string_view kDropped[] = {"email",    "password",      "cookie",  "secret",       "authorization",
                                         "token",    "access_token",  "refresh_token", "id_token", "api_key",
                                         "apiKey",   "headers",       "workspaceName", "env"};

void no_dropped_member(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (auto name : kDropped) fuzz::check(it.key() != name, "sensitive members are left out");
      no_dropped_member(it.value());
    }
  } else if (v.is_array()) {
    for (const auto& e : v) no_dropped_member(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  const auto findings = secrets::scan(text);
  std::uint64_t lines = 1;
  for (char c : text) lines += c == '\n';
  std::set<std::tuple<std::uint64_t, std::string, std::string>> seen;
  std::uint64_t last_line = 0;
  for (const auto& f : findings) {
    fuzz::check(f.line >= 1 && f.line <= lines && f.line >= last_line, "findings name lines in order");
    fuzz::check(seen.emplace(f.line, f.rule, f.excerpt).second, "a finding is listed once per line");
    fuzz::check(f.personal == (f.rule == "home path" || f.rule == "email address"), "only personal rules are personal");
    last_line = f.line;
  }
  fuzz::check(secrets::scan(text) == findings, "scanning is repeatable");
  (void)secrets::placeholder(text);

  const std::string scrubbed = redact::scrub_str(text, kHome);
  fuzz::check(scrubbed.find(kHome) == std::string::npos, "no home folder path is left");
  fuzz::check(redact::scrub_str(scrubbed, kHome) == scrubbed, "scrubbing scrubbed text changes nothing");

  if (const auto value = json::parse(text)) no_dropped_member(redact::scrub_value(*value, kHome));
  return 0;
}
