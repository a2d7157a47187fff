// Writes to GitHub and Notion, the social-post outbox and code drafts. Every command but
// `send_write` and the three code commands answers one App operation under the app lock;
// `send_write` authorises under the lock, holds a count of its own from then on, and sends on the
// blocking pool without the lock. The code commands that run git (stage, decide, reconcile) run
// as counted tasks bound to the open project: they take the app lock only to read and store, and
// run git without it, so every view answers meanwhile.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "outbound/remote.hpp"
#include "outbound/writes.hpp"
#include "platform/keyring.hpp"
#include "providers/http.hpp"
#include "shell/commands/project.hpp"
#include "util/clock.hpp"
#include "util/hosts.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace {

namespace write_clock = noxel_core::clock;
namespace code_review = noxel_core::code_review;
namespace writes = noxel_core::writes;
using noxel_core::app::App;
using noxel_core::app::WithApp;
using OptWriteText = std::optional<std::string>;

WriteLink real_write_link() {
  WriteLink link;
  link.transport = std::make_unique<noxel_core::http::HttpClient>(noxel_core::http::HttpClient::general(
      {std::string(noxel_core::hosts::kGitHubApi), std::string(noxel_core::hosts::kNotionApi)}));
  link.credentials = std::make_unique<noxel_core::keychain::Keychain>(noxel_platform::keyring::keychain());
  return link;
}

std::mutex& write_link_mutex() {
  static std::mutex held;
  return held;
}

WriteLinkMaker& write_link_maker() {
  static WriteLinkMaker maker;
  return maker;
}

WriteLink make_write_link() {
  WriteLinkMaker maker;
  {
    std::lock_guard held(write_link_mutex());
    maker = write_link_maker();
  }
  return maker ? maker() : real_write_link();
}

// A file of a bundle: {path, content} with nothing else, or [path, content].
std::optional<code_review::File> bundle_file(const json::Value& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return code_review::File{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object() || v.size() != 2 || !v.contains("path") || !v.contains("content")) return std::nullopt;
  if (!v["path"].is_string() || !v["content"].is_string()) return std::nullopt;
  return code_review::File{v["path"].get<std::string>(), v["content"].get<std::string>()};
}

// Runs a code command that runs git: as a job bound to the open project (no other project is
// opened while it runs), with the App reached under the app lock for each of its steps only.
template <typename F>
Reply code_command(Shared& sh, F&& work) {
  ProjectJob job(sh);
  return work(App::under(*sh.app));
}

}  // namespace

void set_write_link_maker(WriteLinkMaker maker) {
  std::lock_guard held(write_link_mutex());
  write_link_maker() = std::move(maker);
}

namespace decoding {

std::optional<CodeBundle> Decode<CodeBundle>::from(const json::Value& v) {
  const json::Value* summary = nullptr;
  const json::Value* files = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return std::nullopt;
    summary = &v[0];
    files = &v[1];
  } else if (v.is_object()) {
    if (v.size() != 2 || !v.contains("summary") || !v.contains("files")) return std::nullopt;
    summary = &v["summary"];
    files = &v["files"];
  } else {
    return std::nullopt;
  }
  if (!summary->is_string() || !files->is_array()) return std::nullopt;
  CodeBundle out;
  out.bundle.summary = summary->get<std::string>();
  for (const auto& item : *files) {
    auto file = bundle_file(item);
    if (!file) return std::nullopt;
    out.bundle.files.push_back(std::move(*file));
  }
  return out;
}

}  // namespace decoding

Reply propose_github(Shared& sh, const std::string& repo, const std::string& branch, const std::string& folder) {
  return with_app(sh, [&](App& app) { return reply_of(app.propose_github(repo, branch, folder, write_clock::now())); });
}

Reply propose_notion(Shared& sh, const std::string& parent, const std::string& title, const std::string& body,
                     const std::optional<bool>& append) {
  return with_app(sh, [&](App& app) { return reply_of(app.propose_notion(parent, title, body, append.value_or(false))); });
}

Reply approve_write(Shared& sh, const std::string& id, const OptWriteText& by) {
  const std::string approver =
      by && !noxel_core::text::trim(*by).empty() ? *by : std::string(kLocalApprover);
  return with_app(sh, [&](App& app) { return reply_of(app.approve_write(id, approver)); });
}

Reply cancel_write(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.cancel_write(id)); });
}

Reply retry_write(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.retry_write(id)); });
}

Reply resolve_write(Shared& sh, const std::string& id, const OptWriteText& arrived) {
  return with_app(sh, [&](App& app) {
    std::optional<std::string_view> given;
    if (arrived) given = *arrived;
    return reply_of(app.resolve_write(id, given));
  });
}

Reply write_file(Shared& sh, const std::string& id, const std::string& path) {
  return with_app(sh, [&](App& app) { return reply_of(app.write_file(id, path)); });
}

Reply send_write(Shared& sh, const std::string& id) {
  fs::path project;
  std::optional<CountedJob> authorised;
  {
    auto app = sh.app->lock();
    if (auto allowed = app->authorize_send(id); !allowed) return reply_of(allowed);
    auto root = app->project_root();
    if (!root) return reply_of(root);
    project = *root;
    // Counted before the lock is let go, so busy checks see the send from its authorisation on.
    authorised.emplace(sh.running);
  }
  auto sent = blocking(sh.running, [project, id]() -> noxel_core::Result<std::string> {
    const WriteLink link = make_write_link();
    const writes::Remote sender(*link.transport, *link.credentials);
    auto store = writes::Writes::open(project);
    if (!store) return std::unexpected(store.error());
    return store->send(id, sender);
  });
  authorised.reset();
  if (!sent) return std::unexpected(json::Value(sent.error()));
  return reply_of(*sent);
}

Reply outbox_draft(Shared& sh, const std::string& text, const Whole& at) {
  return with_app(sh, [&](App& app) { return reply_of(app.outbox_draft(text, at.value)); });
}

Reply queue_to_drafts(Shared& sh, const std::string& stage, const Whole& start, const Whole& spacing) {
  return with_app(sh, [&](App& app) { return reply_of(app.queue_to_drafts(stage, start.value, spacing.value)); });
}

Reply outbox_approve(Shared& sh, const std::string& id, const std::string& by) {
  return with_app(sh, [&](App& app) { return reply_of(app.outbox_approve(id, by)); });
}

Reply outbox_cancel(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.outbox_cancel(id)); });
}

Reply outbox_send_due(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.outbox_send_due(write_clock::now())); });
}

Reply stage_code_draft(Shared& sh, const std::string& task) {
  return code_command(sh, [&](const WithApp& app) {
    return reply_of(App::stage_code_draft(app, task, write_clock::now()));
  });
}

// Approving applies the draft as the program's work (shell/works): the call answers at once with
// the work's record, every screen can tell that the draft is being applied, a second press joins
// the apply at work, and the page is told when it ends. Rejecting answers at once. The work holds the
// shared state it runs on, and counts as a job bound to the open project from before that project is
// read: no other project is opened meanwhile.
Reply decide_code(const std::shared_ptr<Shared>& sh, const std::string& task, const std::string& patch_hash,
                  bool approve_it, const std::string& by) {
  if (!approve_it) {
    return code_command(*sh, [&](const WithApp& app) {
      return reply_of(App::decide_code(app, task, patch_hash, approve_it, by, write_clock::now()));
    });
  }
  auto job = std::make_shared<ProjectJob>(*sh);
  auto project = with_app(*sh, [](App& app) -> Reply {
    auto root = app.project_root();
    if (!root) return std::unexpected(json::Value(root.error()));
    return json::Value(root->string());
  });
  if (!project) return project;
  auto begun = sh->works->begin(
      fs::path(project->get<std::string>()), "apply_code", task,
      [sh, task, patch_hash, by]() -> noxel_core::Result<json::Value> {
        auto applied = App::decide_code(App::under(*sh->app), task, patch_hash, true, by, write_clock::now());
        if (!applied) return std::unexpected(std::move(applied).error());
        return json::Value(nullptr);
      },
      std::move(job));
  return json::Value{{"work", begun.work.view()}};
}

Reply reconcile_code(Shared& sh, const std::string& task, const std::string& base, const CodeBundle& bundle) {
  return code_command(sh, [&](const WithApp& app) {
    return reply_of(App::reconcile_code(app, task, base, bundle.bundle, write_clock::now()));
  });
}

Reply code_bundle(Shared& sh, const std::string& task) {
  return with_app(sh, [&](App& app) { return reply_of(app.code_bundle(task)); });
}

void register_project_write_commands(Dispatcher& d) {
  using S = std::string;
  on_command<S, S, S>(d, "propose_github", {"repo", "branch", "folder"}, propose_github);
  on_command<S, S, S, std::optional<bool>>(d, "propose_notion", {"parent", "title", "body", "append"}, propose_notion);
  on_command<S, OptWriteText>(d, "approve_write", {"id", "by"}, approve_write);
  on_command<S>(d, "cancel_write", {"id"}, cancel_write);
  on_command<S>(d, "retry_write", {"id"}, retry_write);
  on_command<S, OptWriteText>(d, "resolve_write", {"id", "arrived"}, resolve_write);
  on_command<S, S>(d, "write_file", {"id", "path"}, write_file);
  on_command<S>(d, "send_write", {"id"}, send_write);
  on_command<S, Whole>(d, "outbox_draft", {"text", "at"}, outbox_draft);
  on_command<S, Whole, Whole>(d, "queue_to_drafts", {"stage", "start", "spacing"}, queue_to_drafts);
  on_command<S, S>(d, "outbox_approve", {"id", "by"}, outbox_approve);
  on_command<S>(d, "outbox_cancel", {"id"}, outbox_cancel);
  on_command<>(d, "outbox_send_due", {}, outbox_send_due);
  on_command<S>(d, "stage_code_draft", {"task"}, stage_code_draft);
  d.handle("decide_code", with_args<S, S, bool, S>({"task", "patchHash", "approve", "by"},
                                                   [](Context& cx, S& task, S& hash, bool& approve, S& by) -> Reply {
                                                     return decide_code(cx.sh, task, hash, approve, by);
                                                   }));
  on_command<S, S, CodeBundle>(d, "reconcile_code", {"task", "base", "bundle"}, reconcile_code);
  on_command<S>(d, "code_bundle", {"task"}, code_bundle);
}

}  // namespace noxel_app
