// Sending: external writes (GitHub and Notion) and the social outbox of the open project. Each call
// opens the writes store or the outbox for itself; `authorize_send` ties a send to the plan and
// the action policy before the send command does the network part without the app lock.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "code/code.hpp"
#include "outbound/social.hpp"
#include "store/workflows_roles.hpp"
#include "util/artifact_name.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

constexpr std::string_view kNoCode = "this project has no code yet. Run the build step first";
std::string not_text(std::string_view path) {
  return fmt::format("{} is not a text file, and NOXEL writes text files only", path);
}
std::string no_write(std::string_view id) { return fmt::format("no write called {}", id); }
std::string not_github(std::string_view id) { return fmt::format("{} is not a GitHub proposal", id); }
std::string not_in(std::string_view path, std::string_view id) { return fmt::format("{} is not in {}", path, id); }
constexpr std::string_view kNoSuchWrite = "No such write";
constexpr std::string_view kNotApproved = "This exact write is not approved";
constexpr std::string_view kNoPlanToSend = "Approve a plan before sending external work";
constexpr std::string_view kNoWriter = "No writing role in this plan";
constexpr std::string_view kNeverSend =
    "Your guardrails say never to send anything outside this computer, so no post was sent. Change it on the "
    "review board to post";
std::string no_result(std::string_view stage) { return fmt::format("{} has not produced a result yet", stage); }
std::string no_posts(std::string_view stage) {
  return fmt::format("{} has no posts in it. A post is a heading such as # Post 1 with a Text line under it", stage);
}
constexpr std::string_view kTooFar = "that schedule runs too far into the future";

}  // namespace say

namespace {

constexpr std::string_view kFakeDestination = "fake-file";

// The project name as a folder or branch part: lower case, every character but an ASCII letter or
// digit a "-", no "-" at either end.
std::string project_slug(std::string_view name) {
  // Works byte by byte, so a non-ASCII letter gives one "-" for each of its UTF-8 bytes, and runs
  // of "-" inside the name are kept. "My App 2!" becomes "my-app-2-" and then "my-app-2".
  std::string slug;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    slug.push_back(keep ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '-');
  }
  // A name with no ASCII letter or digit leaves no position to cut from. It returns the empty
  // string here, because `substr` with `npos` as its start would throw.
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Builds the destination text that `authorize_send` puts into the policy action, so a change of
// wording here changes the action that is checked.
std::string send_target(const writes::Kind& kind) {
  if (const auto* github = kind.github()) return fmt::format("GitHub {} branch {}", github->repo, github->branch);
  // Anything that is not GitHub is taken to be Notion and dereferenced without a test. A third
  // kind of write needs its own branch above this line.
  const auto* notion = kind.notion();
  if (notion->append) return fmt::format("the end of Notion page {}", notion->parent);
  return fmt::format("Notion page {}", notion->parent);
}

// The first plan step owned by a maker role; a role the catalog does not know counts as one.
const plan::Stage* writing_step(const plan::Plan& plan) {
  // The returned pointer points into `plan.stages`, so it is usable only while that plan stays
  // alive and unchanged. Null means that every step belongs to a known role with `checks` set.
  for (const auto& stage : plan.stages) {
    const workflows::Role* role = workflows::find_role(stage.owner_role);
    if (role == nullptr || !role->checks) return &stage;
  }
  return nullptr;
}

}  // namespace

Result<writes::Writes> App::writes() const {
  const fs::path project = TRY(project_root());
  return writes::Writes::open(project);
}

// A store that cannot be opened gives an empty array, the same answer as a store with no writes.
json::Value App::writes_view() const {
  json::Value rows = json::Value::array();
  auto store = writes();
  if (!store) return rows;
  for (const auto& write : store->items) rows.push_back(writes::view_row(write));
  return rows;
}

// Copies the text of the listed code files into the proposal, so what is later approved is this
// snapshot and not whatever the code folder holds by then.
Result<std::string> App::propose_github(std::string_view repo, std::string_view branch, std::string_view folder,
                                        std::uint64_t now) {
  const fs::path project = TRY(project_root());
  const std::optional<folder::Folder> code = TRY(code::open_code(project));
  if (!code) return fail(std::string(say::kNoCode));
  const code::FileList listed = TRY(code::walk(*code, project / "code", false));
  // A code folder that exists but lists no files gets the same answer as one that is absent.
  if (listed.empty()) return fail(std::string(say::kNoCode));
  const std::string slug = project_slug(open_name().value_or(""));
  std::string_view trimmed = text::trim(folder);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Only a blank `folder` falls back to the slug. " site/app// " becomes "site/app", while a
  // folder of slashes alone becomes an empty target and is left to `check_repo_path`, as is an
  // empty slug.
  const std::string target = text::trim(folder).empty() ? slug : std::string(trimmed);
  TRY_VOID(writes::check_repo_path(target));

  writes::Kind::Github github;
  github.repo = std::string(text::trim(repo));
  for (const auto& file : listed) {
    auto bytes = code->read(file.path);
    // One file that cannot be read or is not valid UTF-8 stops the whole proposal. Nothing has
    // been stored at this point, since `propose` comes last.
    if (!bytes || !text::is_valid_utf8(*bytes)) return fail(say::not_text(file.path));
    github.files.emplace_back(fmt::format("{}/{}", target, file.path), std::move(*bytes));
  }
  const std::string_view chosen = text::trim(branch);
  // The default branch carries the project slug and `now`, as in "noxel/my-app-1700", so proposals
  // made at different times get different branches. It uses the slug even when the caller chose
  // another folder.
  github.branch = chosen.empty() ? fmt::format("noxel/{}-{}", slug, now) : std::string(chosen);
  auto store = TRY(writes());
  return store.propose(writes::Kind{std::move(github)});
}

Result<std::string> App::propose_notion(std::string_view parent, std::string_view title, std::string_view body,
                                        bool append) {
  // The Notion fields are passed on as given, without the trimming that `propose_github` does.
  // `append` decides whether `send_target` names the end of the parent page or the page itself.
  auto store = TRY(writes());
  return store.propose(writes::Kind{writes::Kind::Notion{std::string(parent), std::string(title), std::string(body), append}});
}

Result<void> App::approve_write(std::string_view id, std::string_view by) {
  auto store = TRY(writes());
  return store.approve(id, by);
}

Result<void> App::retry_write(std::string_view id) {
  auto store = TRY(writes());
  return store.retry(id);
}

Result<void> App::cancel_write(std::string_view id) {
  auto store = TRY(writes());
  return store.cancel(id);
}

Result<void> App::resolve_write(std::string_view id, std::optional<std::string_view> arrived) {
  auto store = TRY(writes());
  return store.resolve_interrupted(id, arrived);
}

// Reads from the stored proposal, not from the code folder. `path` must match the repository path
// in full, including the target folder: "my-app/main.py", not "main.py".
Result<std::string> App::write_file(std::string_view id, std::string_view path) const {
  const auto store = TRY(writes());
  const auto write = std::ranges::find(store.items, id, &writes::Write::id);
  if (write == store.items.end()) return fail(say::no_write(id));
  const auto* github = write->kind.github();
  if (github == nullptr) return fail(say::not_github(id));
  for (const auto& [file, content] : github->files)
    if (file == path) return content;
  return fail(say::not_in(path, id));
}

Result<void> App::authorize_send(std::string_view id) {
  const auto store = TRY(writes());
  const auto write = std::ranges::find(store.items, id, &writes::Write::id);
  if (write == store.items.end()) return fail(std::string(say::kNoSuchWrite));
  // The hash is computed again from the present content and compared with the one kept at
  // approval, so an approval does not carry over to content that differs from it.
  const auto* approved = write->status.as<writes::Status::Approved>();
  if (approved == nullptr || writes::content_hash(write->kind) != approved->hash)
    return fail(std::string(say::kNotApproved));
  // The studio catches up before the plan is read, because the step and role chosen below come
  // from that plan.
  TRY_VOID(studio->catch_up());
  const auto& plan = studio->plan();
  if (!plan) return fail(std::string(say::kNoPlanToSend));
  const plan::Stage* step = writing_step(*plan);
  if (step == nullptr) return fail(std::string(say::kNoWriter));

  // The action names the step, the destination and the approved hash together, so a permission for
  // it covers this content going to this place.
  const policy::Action action{step->id, policy::Tool::ExternalSend, send_target(write->kind), approved->hash};
  const policy::Matrix matrix = TRY(studio->policy());
  const policy::Permission permission = policy::evaluate(matrix, step->owner_role, action);
  const auto at = clock::stamp(clock());
  auto first = studio->authorize_action(action, at);
  // Success returns at once, and so does a failure under any permission but `Ask`. Only `Ask` goes
  // on to let the approval of the write count as the decision on the action.
  if (first || permission != policy::Permission::Ask) return first;
  const std::string scope = TRY(studio->approval_hash());
  // The action id is derived from the current approval hash, so the decision recorded next belongs
  // to that approval scope. It is recorded under the approver of the write, with the same time
  // stamp as both authorization attempts.
  const std::vector<std::string> ids{action.id(scope)};
  TRY_VOID(studio->decide_actions(ids, true, approved->by, at));
  // The second attempt has the last word: the recorded decision does not by itself count as
  // permission to send.
  return studio->authorize_action(action, at);
}

Result<outbox::Outbox> App::outbox() const {
  const fs::path project = TRY(project_root());
  auto box = TRY(outbox::Outbox::open(project));
  // Each call opens a new `Outbox`, so the destination has to be registered each time before the
  // box is handed out.
  auto registered = box.register_destination(std::make_unique<outbox::FakeFile>(project / "fake-destination.log"));
  if (!registered) return fail(registered.error().debug());
  return box;
}

// Null means the outbox could not be opened, and an empty array means it holds no posts.
json::Value App::outbox_view() const {
  auto box = outbox();
  if (!box) return nullptr;
  json::Value rows = json::Value::array();
  for (const auto& post : box->posts) rows.push_back(outbox::view_row(post));
  return rows;
}

Result<std::string> App::outbox_draft(std::string_view text, std::uint64_t at) {
  auto box = TRY(outbox());
  auto drafted = box.draft(kFakeDestination, text, at);
  // The typed refusal is flattened to text here. `queue_to_drafts` calls `box.draft` directly
  // because it needs the kind of refusal.
  if (!drafted) return fail(drafted.error().debug());
  return *drafted;
}

Result<void> App::outbox_approve(std::string_view id, std::string_view by) {
  auto box = TRY(outbox());
  auto approved = box.approve(id, by);
  if (!approved) return fail(approved.error().debug());
  return {};
}

Result<void> App::outbox_cancel(std::string_view id) {
  auto box = TRY(outbox());
  auto cancelled = box.cancel(id);
  if (!cancelled) return fail(cancelled.error().debug());
  return {};
}

Result<json::Value> App::outbox_send_due(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  // The guardrail is looked at before the outbox is opened, so a refusal here leaves the due posts
  // untouched.
  if (auto matrix = studio->policy(); matrix && policy::guardrails(*matrix).send_outside == policy::Guard::Never)
    return fail(std::string(say::kNeverSend));
  auto box = TRY(outbox());
  json::Value rows = json::Value::array();
  for (const auto& [id, outcome] : box.send_due(now)) rows.push_back(outbox::due_row(id, outcome));
  return rows;
}

// Turns the newest result of a stage into one draft per post, `spacing` apart from `first` on.
// Problems with the result or the schedule fail the call before any draft is made, while a refused
// post is only listed as skipped.
Result<json::Value> App::queue_to_drafts(std::string_view stage, std::uint64_t first, std::uint64_t spacing) {
  if (!studio) return fail(std::string(kNoProject));
  const auto records = TRY(studio->project().artifacts());
  const auto file = newest_result_file(records, artifact_name(stage));
  if (!file) return fail(say::no_result(stage));
  const std::string text = TRY(studio->project().read_artifact(*file));
  const auto posts = social::parse_queue(text);
  if (posts.empty()) return fail(say::no_posts(stage));
  // The empty case has returned above, so this subtraction cannot wrap. The last post is `steps`
  // spacings after `first`.
  const std::uint64_t steps = posts.size() - 1;
  // Dividing avoids the overflow it tests for, and the zero test guards the division. With three
  // posts and `first` 100 below the maximum, a spacing of 60 gives 100 / 60 = 1, less than 2
  // steps, and is refused; 50 gives 2 and just fits.
  if (spacing != 0 && steps > (std::numeric_limits<std::uint64_t>::max() - first) / spacing)
    return fail(std::string(say::kTooFar));
  auto box = TRY(outbox());

  json::Value created = json::Value::array();
  json::Value skipped = json::Value::array();
  for (std::size_t n = 0; n < posts.size(); ++n) {
    const auto& post = posts[n];
    // The time follows the position in the queue, so a skipped post leaves its slot empty. With
    // `first` 1000 and `spacing` 60 the posts get 1000, 1060 and 1120.
    const std::uint64_t at = first + n * spacing;
    // Hashtags are joined on before the draft is made, so they count towards the length limit.
    const std::string body = post.hashtags.empty() ? post.text : fmt::format("{}\n\n{}", post.text, post.hashtags);
    auto drafted = box.draft(kFakeDestination, body, at);
    if (drafted) {
      created.push_back(json::Value{{"id", *drafted}, {"scheduled_at", at}, {"title", post.heading}});
      continue;
    }
    std::string reason;
    switch (drafted.error().kind) {
      case outbox::Refusal::Case::Duplicate: reason = "already a draft for this time"; break;
      case outbox::Refusal::Case::TooLong:
        // For `TooLong`, `number` carries the limit that the message quotes.
        reason = fmt::format("longer than the {} characters a post can have", drafted.error().number);
        break;
      default: reason = drafted.error().debug(); break;
    }
    skipped.push_back(json::Value{{"reason", reason}, {"title", post.heading}});
  }
  // Both lists are present even when empty, so a call that skipped every post still succeeds and
  // the caller has to look at `skipped`.
  json::Value answer = json::Value::object();
  answer["created"] = std::move(created);
  answer["skipped"] = std::move(skipped);
  return answer;
}

}  // namespace noxel_core::app
