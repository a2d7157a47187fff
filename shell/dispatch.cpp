/*
 * Looks up each incoming command by name in one fixed table and runs its handler in the way the
 * table row says: on the caller's thread, in turn on a single command thread, or on a thread of
 * its own. Handlers are registered by name into slots that run parallel to the table, and a call
 * finds its slot the same way. Whichever thread is used, the handler's result or exception becomes
 * a reply sent through the call's responder. One mutex and one condition variable guard the queue,
 * the busy flag and the task count, which draining and destruction wait on.
 */
#include "shell/dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/data_root.hpp"

namespace noxel_app {

namespace {

// A row's position is also its handler's slot: "stop_run" is slot 0, "propose_plan" slot 1.
// Positions are worked out at run time by pointer subtraction, so rows may be reordered freely.
// Names must stay unique, because the lookup stops at the first match and a later duplicate would
// never be reached.
constexpr CommandEntry kCommandTable[] = {
    {"stop_run", Runs::AtOnce},
    {"propose_plan", Runs::Counted}, {"run_stage", Runs::Counted}, {"run_wave", Runs::Counted},
    {"review", Runs::Counted}, {"revise", Runs::Counted}, {"ask_step", Runs::Counted},
    {"coordinator_say", Runs::Counted},
    {"attention_status", Runs::Plain}, {"set_notifications", Runs::Plain},
    {"set_notification_names", Runs::Plain}, {"test_notification", Runs::Plain}, {"notify_run", Runs::Plain},
    {"app_info", Runs::Plain}, {"open_link", Runs::Plain}, {"export_log", Runs::Plain},
    {"preflight", Runs::Counted}, {"write_stress_report", Runs::Plain},
    {"check_update", Runs::Task}, {"install_update", Runs::Task}, {"set_running_code", Runs::Plain},
    {"keynote_installed", Runs::Plain}, {"set_appearance", Runs::Plain},
    {"list_projects", Runs::Plain}, {"projects_overview", Runs::Plain}, {"create_project", Runs::Plain},
    {"open_project", Runs::Plain}, {"archive_project", Runs::Plain}, {"restore_project", Runs::Plain},
    {"link_project", Runs::Plain}, {"unlink_project", Runs::Plain}, {"project_results", Runs::Plain},
    {"set_stand_ins", Runs::Plain}, {"save_plan", Runs::Plain}, {"ready_stages", Runs::Plain},
    {"read_artifact", Runs::Plain}, {"check_assignment", Runs::Plain}, {"use_workflow", Runs::Plain},
    {"use_cases", Runs::Plain}, {"set_web_research", Runs::Plain}, {"set_humaniser", Runs::Plain},
    {"set_prototype", Runs::Plain}, {"set_keynote", Runs::Plain}, {"set_presentation", Runs::Plain},
    {"running_code_allowed", Runs::Plain}, {"get_state", Runs::Plain}, {"approve", Runs::Plain},
    {"set_exercise_rules", Runs::Plain}, {"cited_pages", Runs::Plain}, {"save_result_to_folder", Runs::Plain},
    {"request_dependency_install", Runs::Plain},
    {"decide", Runs::Plain}, {"escalate_finding", Runs::Plain}, {"add_note", Runs::Plain},
    {"remove_note", Runs::Plain}, {"step_inputs", Runs::Plain}, {"step_chat", Runs::Plain},
    {"coordinator_chat", Runs::Plain}, {"coordinator_apply", Runs::Plain},
    {"coordinator_dismiss", Runs::Plain}, {"memory_list", Runs::Plain}, {"memory_save", Runs::Plain},
    {"memory_remove", Runs::Plain}, {"decision_inbox", Runs::Plain}, {"recommended_skills", Runs::Plain},
    {"template_preview", Runs::Counted}, {"use_template", Runs::Counted}, {"edit_template", Runs::Plain},
    {"templates", Runs::Plain}, {"use_starter", Runs::Plain}, {"share_template", Runs::Plain},
    {"use_shared_template", Runs::Plain}, {"delete_shared_template", Runs::Plain},
    {"clear_template_look", Runs::Plain}, {"usage_everywhere", Runs::Plain}, {"reliability", Runs::Plain},
    {"export_usage_csv", Runs::Plain}, {"export_decision_log", Runs::Plain},
    {"add_source_results", Runs::Plain}, {"set_source_role", Runs::Plain}, {"remove_source", Runs::Plain},
    {"set_budget", Runs::Plain}, {"raise_budget", Runs::Plain}, {"raise_project_limit", Runs::Plain},
    {"set_action_policy", Runs::Plain}, {"decide_actions", Runs::Plain}, {"set_guardrail", Runs::Plain},
    {"propose_github", Runs::Plain}, {"propose_notion", Runs::Plain}, {"approve_write", Runs::Plain},
    {"cancel_write", Runs::Plain}, {"retry_write", Runs::Plain}, {"resolve_write", Runs::Plain},
    {"write_file", Runs::Plain}, {"send_write", Runs::Counted}, {"outbox_draft", Runs::Plain},
    {"queue_to_drafts", Runs::Plain}, {"outbox_approve", Runs::Plain}, {"outbox_cancel", Runs::Plain},
    {"outbox_send_due", Runs::Plain}, {"stage_code_draft", Runs::Counted}, {"decide_code", Runs::Counted},
    {"reconcile_code", Runs::Counted}, {"code_bundle", Runs::Plain},
    {"discover_tools", Runs::Plain}, {"select_tool", Runs::Plain}, {"deselect_tool", Runs::Plain},
    {"tools", Runs::Counted}, {"choose_tool", Runs::Counted}, {"start_preview", Runs::Plain},
    {"reveal_code", Runs::Plain}, {"create_project_from", Runs::Counted},
    {"api_routes", Runs::Plain}, {"save_key", Runs::Counted}, {"remove_key", Runs::Plain},
    {"save_own_ai", Runs::Counted}, {"remove_own_ai", Runs::Plain}, {"route_models", Runs::Uncounted},
    {"default_reviewer", Runs::Plain},
    {"spend_status", Runs::Plain}, {"spend_raise", Runs::Plain}, {"model_catalog", Runs::Uncounted},
    {"openrouter_limits", Runs::Counted}, {"plan_preflight", Runs::Uncounted},
    {"add_source_path", Runs::Counted}, {"add_source_url", Runs::Counted},
    {"add_source_bytes", Runs::Counted},
    {"google_docs_status", Runs::Plain}, {"connect_google_docs", Runs::Counted},
    {"disconnect_google_docs", Runs::Plain}, {"read_google_doc", Runs::Counted},
    {"read_notion_page", Runs::Counted}, {"connector_read", Runs::Counted},
    {"unblock_connector", Runs::Plain},
    {"export_package", Runs::Counted}, {"export_run_report", Runs::Counted},
    {"export_client_files", Runs::Counted}, {"final_files", Runs::Counted}, {"open_export", Runs::Plain},
    {"work_list", Runs::Plain}, {"work_state", Runs::Plain},
    {"reveal_export", Runs::Plain},};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommandTable; }

// The returned pointer points into the static table, so it stays valid for the whole program and
// callers may subtract the table's start from it to get a slot. Null means the name is unknown.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommandTable) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

namespace decoding {

// Never returns. The exception unwinds out of the handler into run_one, which sends its text as
// the error reply. Key "url" in "open_link" with the reason "missing" gives: invalid args `url`
// for command `open_link`: missing.
void refuse(const Context& cx, std::string_view key, std::string_view why) {
  throw DecodeError(fmt::format("invalid args `{}` for command `{}`: {}", key, cx.command, why));
}

}  // namespace decoding

// The slots are sized once, one per table row, and the vector never grows afterwards, so
// references to handlers held by queued and running calls stay valid. The thread starts in the
// body, after the members it uses are initialised.
Dispatcher::Dispatcher(std::shared_ptr<Shared> sh, WindowShell* app)
    : sh_(std::move(sh)), app_(app), handlers_(command_table().size()) {
  command_thread_ = std::thread([this] { command_loop(); });
}

// Calls already accepted still run: the command thread empties its queue before it exits, and the
// join waits for that. Detached threads cannot be joined, so the task count stands in for them;
// they use this object until they have counted themselves out.
Dispatcher::~Dispatcher() {
  {
    std::lock_guard held(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  command_thread_.join();
  std::unique_lock held(mutex_);
  changed_.wait(held, [&] { return tasks_ == 0; });
}

// Writes the slot without taking the mutex, so register handlers before calls can arrive.
// Registering a name again replaces the earlier handler, and a name absent from the table throws.
void Dispatcher::handle(std::string_view name, Handler handler) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) throw std::invalid_argument(fmt::format("{} is not a command", name));
  handlers_[static_cast<std::size_t>(entry - kCommandTable)] = std::move(handler);
}

void Dispatcher::run_one(const CommandEntry& entry, const Handler& handler, Call& call) {
  Reply reply;
  if (!handler) {
    reply = std::unexpected(json::Value(fmt::format("the command {} is not available yet", entry.name)));
  } else {
    // The context points into the call, so the call has to outlive the handler. Queued and
    // threaded calls meet this by owning the call inside their lambda.
    Context cx{sh_, app_, std::string(entry.name), &call.args, &call};
    try {
      reply = handler(cx);
    } catch (const DecodeError& e) {
      reply = std::unexpected(json::Value(e.what()));
    } catch (const std::exception& e) {
      // A broken named lock stops the handler with the lock's name; the lock stays broken.
      reply = std::unexpected(json::Value(e.what()));
    } catch (...) {
      // Catches what is not a std::exception too; an exception leaving a thread's function would
      // end the program.
      reply = std::unexpected(json::Value(fmt::format("the command {} failed", entry.name)));
    }
  }
  // Once the data folder is gone every write is refused for that one reason: the person is told
  // it in plain words, not through whichever file the action meant to write.
  if (!reply)
    if (auto gone = noxel_core::data_root::gone()) reply = std::unexpected(json::Value(*gone));
  call.respond.answer(std::move(reply));
}

// False means only that the name is unknown, and then nothing is answered. True means the call was
// taken on; a failure, even a missing handler, arrives through the reply.
bool Dispatcher::invoke(Call call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  const Handler& handler = handlers_[static_cast<std::size_t>(entry - kCommandTable)];
  switch (entry->runs) {
    case Runs::AtOnce:
      // Runs before invoke returns and skips the queue, so it does not wait behind a long plain
      // command. It is not counted either, so drain does not wait for it.
      run_one(*entry, handler, call);
      break;
    case Runs::Plain: {
      {
        std::lock_guard held(mutex_);
        queue_.push_back([this, entry, &handler, owned = std::move(call)]() mutable { run_one(*entry, handler, owned); });
      }
      changed_.notify_all();
      break;
    }
    case Runs::Counted:
    case Runs::Uncounted:
    // All three kinds are handled alike here: each gets its own thread and is included in the task
    // count.
    case Runs::Task: {
      {
        std::lock_guard held(mutex_);
        // Counted before the thread starts; otherwise drain or the destructor could see zero while
        // the call was about to run.
        ++tasks_;
      }
      std::thread([this, entry, &handler, owned = std::move(call)]() mutable {
        run_one(*entry, handler, owned);
        std::lock_guard held(mutex_);
        --tasks_;
        // Notified with the mutex still held, so a waiting destructor cannot wake, see zero and
        // destroy the condition variable while it is in use.
        changed_.notify_all();
      }).detach();
      break;
    }
  }
  return true;
}

void Dispatcher::command_loop() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock held(mutex_);
      changed_.wait(held, [&] { return closing_ || !queue_.empty(); });
      // Closing alone does not end the loop: with two calls queued at closing, both run, and only
      // then is the queue empty here.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so drain never sees an empty queue with an idle thread
      // while a command is about to run.
      plain_busy_ = true;
    }
    // Runs without the mutex, so other calls can be queued meanwhile and the handler may itself
    // invoke commands.
    next();
    {
      std::lock_guard held(mutex_);
      plain_busy_ = false;
    }
    changed_.notify_all();
  }
}

// Waits for a moment when nothing is queued, running on the command thread or counted as a task.
// Calling it from a queued or threaded handler would wait forever, since that handler's own call
// keeps the condition false.
void Dispatcher::drain() {
  std::unique_lock held(mutex_);
  changed_.wait(held, [&] { return queue_.empty() && !plain_busy_ && tasks_ == 0; });
}

}  // namespace noxel_app
