// The project-side commands: projects and plans, reviews and notes, templates and policy, writes,
// posts and code drafts. Each one decodes its arguments, does the few checks it owns before any
// lock, and answers one App operation taken under the app lock unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/code_review.hpp"
#include "outbound/remote.hpp"
#include "shell/dispatch.hpp"
#include "shell/shared.hpp"
#include "sources/connector.hpp"
#include "store/policy.hpp"
#include "util/json.hpp"

namespace noxel_app {

inline constexpr std::string_view kOpenWhileBusy = "Finish or stop the current work before you open another project.";
inline constexpr std::string_view kNoApiProvider =
    "Subscription routes are unavailable in this beta. Choose a connected API provider.";
inline constexpr std::string_view kRunningCodeOff =
    "Projects that write running code are off. Turn on \"Allow projects that write running code\" in Settings to "
    "build an app or add a clickable prototype.";
inline constexpr std::string_view kAppWorkflow = "app_development";
inline constexpr std::string_view kLocalApprover = "Local user";

// Runs `work` with the App under the app lock (a broken lock stops with its name).
template <typename F>
auto with_app(Shared& sh, F&& work) {
  auto held = sh.app->lock();
  return work(*held);
}

// The sweep across every project for a command of the page: taken under the app lock and run
// without it, as asked when the call arrived.
noxel_core::app::Sweep page_sweep(Context& cx);

// Installs a handler whose typed arguments, decoded under `keys` in order, follow the shared state.
template <typename... A, typename F>
void on_command(Dispatcher& dispatcher, std::string_view name, std::array<std::string_view, sizeof...(A)> keys,
                F handler) {
  dispatcher.handle(name, with_args<A...>(keys, [handler](Context& cx, A&... a) -> Reply { return handler(*cx.sh, a...); }));
}

// What one send of an approved write goes through: the host-limited HTTPS client and the keyring.
struct WriteLink {
  std::unique_ptr<noxel_core::writes::WriteTransport> transport;
  std::unique_ptr<noxel_core::connector::Credentials> credentials;
};
using WriteLinkMaker = std::function<WriteLink()>;
// Replaces how sends reach the services (tests put fakes here); an empty maker restores the real one.
void set_write_link_maker(WriteLinkMaker maker);

// Structured arguments.
struct GuardTool {
  noxel_core::policy::Tool tool = noxel_core::policy::Tool::Read;
};
struct PolicyMatrix {
  noxel_core::policy::Matrix matrix;
};
struct CodeBundle {
  noxel_core::code_review::Bundle bundle;
};

namespace decoding {

template <>
struct Decode<GuardTool> {
  static constexpr std::string_view kind =
      "one of read, artifact, write, shell, external_send, delete, dependency_install";
  static std::optional<GuardTool> from(const json::Value& v);
};

template <>
struct Decode<PolicyMatrix> {
  static constexpr std::string_view kind = "a map of roles to tools and permissions (allow, ask, deny)";
  static std::optional<PolicyMatrix> from(const json::Value& v);
};

template <>
struct Decode<CodeBundle> {
  static constexpr std::string_view kind = "a code bundle {summary, files: [{path, content}]}";
  static std::optional<CodeBundle> from(const json::Value& v);
};

}  // namespace decoding

// Installs the project commands: projects, plans, reviews, templates, policy, writes.
void register_project_commands(Dispatcher& dispatcher);

// ---- the handlers, by group ----

void register_project_plan_commands(Dispatcher& dispatcher);
void register_project_review_commands(Dispatcher& dispatcher);
void register_project_policy_commands(Dispatcher& dispatcher);
void register_project_write_commands(Dispatcher& dispatcher);

// Projects, plans and settings.
Reply list_projects(Shared& sh);
Reply create_project(Shared& sh, const std::string& name, const std::string& brief);
Reply open_project(Shared& sh, const std::string& name);
Reply archive_project(Shared& sh, const std::string& name);
Reply restore_project(Shared& sh, const std::string& name);
Reply link_project(Shared& sh, const std::string& from);
Reply unlink_project(Shared& sh, const std::string& from);
Reply project_results(Shared& sh, const std::string& name);
Reply get_state(Shared& sh, const std::string& engine);
Reply save_plan(Shared& sh, const AnyJson& plan);
Reply ready_stages(Shared& sh);
Reply read_artifact(Shared& sh, const std::string& file);
Reply check_assignment(const std::string& route, const std::string& model, const std::string& effort);
Reply use_workflow(Shared& sh, const std::string& name, const Triple& author, const Triple& reviewer);
Reply use_cases(Shared& sh);
Reply set_stand_ins(Shared& sh, bool on);
Reply set_web_research(Shared& sh, bool on);
Reply set_humaniser(Shared& sh, bool on);
Reply set_prototype(Shared& sh, bool on);
Reply set_keynote(Shared& sh, bool on);
Reply set_presentation(Shared& sh, bool on);
Reply approve(Shared& sh, const std::string& by);
Reply set_exercise_rules(Shared& sh, const std::string& text);
Reply cited_pages(Shared& sh, const std::string& stage);
Reply save_result_to_folder(Shared& sh, const std::string& stage, const std::string& folder);
Reply request_dependency_install(Shared& sh, const std::string& task);

}  // namespace noxel_app
