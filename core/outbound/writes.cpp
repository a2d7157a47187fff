/*
 * Moves writes from state to state and keeps the steps around each move in order. approve, retry,
 * cancel and resolve_interrupted hand their rule to change, which does the locking, re-reading and
 * saving. propose and send take those steps themselves: propose adds a record instead of editing
 * one, and send needs two locked sections with the sender's call between them. Each re-read
 * replaces items, so a pointer into it must not be kept from one operation to the next.
 */
#include "outbound/writes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "util/numbering.hpp"
#include "util/text.hpp"

namespace noxel_core::writes {

namespace {

// Every sentence of the store.
namespace say {
std::string no_write(std::string_view id) { return fmt::format("no write called {}", id); }
constexpr const char* ids_used_up = "no write id is left: the numbers are used up. Nothing was proposed";
std::string id_taken(std::string_view id) {
  return fmt::format("the next write id {} is already in use. Nothing was proposed", id);
}
constexpr const char* say_who = "say who approves";
std::string not_waiting(std::string_view id) { return fmt::format("{} is not waiting for approval", id); }
std::string not_approved(std::string_view id) { return fmt::format("{} is not approved", id); }
std::string changed(std::string_view id) {
  return fmt::format("{} changed since it was approved. Nothing was sent", id);
}
std::string interrupted(std::string_view id) {
  return fmt::format(
      "An earlier send of {} was interrupted and may have gone through. Check the destination, then say whether "
      "it arrived",
      id);
}
std::string already_written(std::string_view id) { return fmt::format("{} was already written", id); }
std::string failed_earlier(std::string_view id, std::string_view reason) {
  return fmt::format("{} failed earlier ({}). Retry it and approve it again", id, reason);
}
std::string was_cancelled(std::string_view id) { return fmt::format("{} was cancelled", id); }
std::string not_failed(std::string_view id) { return fmt::format("{} has not failed", id); }
std::string being_sent(std::string_view id) {
  return fmt::format("{} is being sent. Check the destination, then say whether it arrived", id);
}
std::string cannot_cancel(std::string_view id) { return fmt::format("{} was already written and cannot be cancelled", id); }
std::string not_checking(std::string_view id) { return fmt::format("{} is not waiting for a check", id); }
constexpr const char* give_address = "give the address of what was written";
}  // namespace say

}  // namespace

std::optional<std::uint64_t> id_number(std::string_view id) {
  // "ww7" becomes "7". For "w" or an empty id nothing but w is found, and std::min turns npos into
  // the full length, which leaves an empty text that is no number.
  id.remove_prefix(std::min(id.find_first_not_of('w'), id.size()));
  // One plus at most is removed: "w+2" counts as 2, while "w++3" still has a plus and gives
  // nothing.
  if (id.starts_with('+')) id.remove_prefix(1);
  return numbering::decimal(id);
}

fs::path Writes::lock_path() const {
  fs::path p = path_;
  p.replace_extension("lock");
  return p;
}
Result<Lock> Writes::lock() const { return take_lock(lock_path(), pacing_); }

// ---------------------------------------------------------------- the store

Result<Writes> Writes::open(const fs::path& folder, Pacing pacing) {
  Writes w(folder / "writes.json", std::move(pacing));
  w.items = TRY(read_saved(w.path_));
  return w;
}

Result<void> Writes::save() const { return workspace::write_atomic(path_, saved_text(items)); }

// When the file cannot be read, TRY returns before the assignment and items keeps its earlier
// contents.
Result<void> Writes::reread() {
  items = TRY(read_saved(path_));
  return {};
}

// The pointer goes into items and is good only until the next reread or push_back.
Result<Write*> Writes::find(std::string_view id) {
  for (auto& w : items)
    if (w.id == id) return &w;
  return fail(say::no_write(id));
}

// The lock is taken before the re-read, so no other lock holder can save between the two and have
// its change overwritten. An edit that fails returns before save, which is why the edits test the
// status before they assign. The lock is held until the function returns, after the save.
Result<void> Writes::change(std::string_view id, const std::function<Result<void>(Write&)>& edit) {
  Lock held = TRY(lock());
  TRY_VOID(reread());
  Write* w = TRY(find(id));
  TRY_VOID(edit(*w));
  return save();
}

Result<std::string> Writes::propose(const Kind& kind) {
  // What gets stored is the kind as check_kind returns it, for example with a trimmed title, and
  // not the caller's argument. A refusal comes before the lock is taken.
  Kind record = TRY(check_kind(kind));
  Lock held = TRY(lock());
  TRY_VOID(reread());
  // These views point into items, so the next id has to be worked out before the push_back below,
  // which may move the writes.
  std::vector<std::string_view> in_use;
  in_use.reserve(items.size());
  for (const auto& w : items) in_use.push_back(w.id);
  auto next = numbering::next_id("w", in_use, id_number);
  if (!next)
    return fail(next.error().why == numbering::NoId::Why::UsedUp ? std::string(say::ids_used_up)
                                                                  : say::id_taken(next.error().id));
  std::string id = std::move(*next);
  items.push_back(Write{id, std::move(record), Status{Status::Proposed{}}});
  TRY_VOID(save());
  return id;
}

Result<void> Writes::approve(std::string_view id, std::string_view name) {
  std::string by(text::trim(name));
  if (by.empty()) return fail(say::say_who);
  return change(id, [&](Write& w) -> Result<void> {
    if (!w.status.as<Status::Proposed>()) return fail(say::not_waiting(w.id));
    // The hash covers the kind just re-read from the file under the lock, not the caller's older
    // snapshot.
    w.status = Status{Status::Approved{by, content_hash(w.kind)}};
    return {};
  });
}

Result<std::string> Writes::send(std::string_view id, const Sender& sender) {
  // Lives outside the locked block because the sender runs after it, when pointers into items can
  // no longer be relied on.
  std::optional<Kind> copy;
  {
    Lock held = TRY(lock());
    TRY_VOID(reread());
    Write* w = TRY(find(id));
    const auto& s = w->status;
    // The five refusals leave Approved as the only status that gets past them, so the pointer used
    // for the hash below is not null.
    if (s.as<Status::Proposed>()) return fail(say::not_approved(w->id));
    if (s.as<Status::Sending>()) return fail(say::interrupted(w->id));
    if (s.as<Status::Done>()) return fail(say::already_written(w->id));
    if (const auto* f = s.as<Status::Failed>()) return fail(say::failed_earlier(w->id, f->reason));
    if (s.as<Status::Cancelled>()) return fail(say::was_cancelled(w->id));
    // Copied, because assigning a new status to the write destroys the Approved record that holds
    // it.
    std::string hash = s.as<Status::Approved>()->hash;
    if (content_hash(w->kind) != hash) return fail(say::changed(w->id));
    // The stored kind may have been edited by hand together with its hash: it passes the checks
    // a proposal passes, or it is recorded as failed and nothing is sent.
    if (auto checked = check_kind(w->kind); !checked) {
      w->status = Status{Status::Failed{checked.error()}};
      TRY_VOID(save());
      return fail(std::move(checked).error());
    }
    // The stored kind is sent, the one the approved hash covers, and not the tidied kind that
    // check_kind returned.
    copy = w->kind;
    w->status = Status{Status::Sending{std::move(hash)}};
    // Synced, file and folder, before anything leaves: a crash from here on shows as an
    // interrupted send and never turns into a second send.
    TRY_VOID(save());
  }

  SendOutcome outcome = sender.send(*copy);

  // Others may have changed the file while the sender ran, so the write is looked up afresh and
  // its status is overwritten whatever it is now. If the lock or the read fails here, the outcome
  // is not recorded and a write still marked Sending waits for resolve_interrupted.
  Lock held = TRY(lock());
  TRY_VOID(reread());
  Write* w = TRY(find(id));
  if (const auto* written = std::get_if<SendOutcome::Written>(&outcome.value)) {
    w->status = Status{Status::Done{written->url}};
    TRY_VOID(save());
    return written->url;
  }
  // Written has returned above, so one of these two is held. Both end as Failed, and the
  // difference between them is not stored.
  std::string reason = std::holds_alternative<SendOutcome::Transient>(outcome.value)
                           ? std::get<SendOutcome::Transient>(outcome.value).reason
                           : std::get<SendOutcome::Rejected>(outcome.value).reason;
  w->status = Status{Status::Failed{reason}};
  TRY_VOID(save());
  return fail(std::move(reason));
}

Result<void> Writes::retry(std::string_view id) {
  return change(id, [](Write& w) -> Result<void> {
    if (!w.status.as<Status::Failed>()) return fail(say::not_failed(w.id));
    w.status = Status{Status::Proposed{}};
    return {};
  });
}

Result<void> Writes::cancel(std::string_view id) {
  return change(id, [](Write& w) -> Result<void> {
    if (w.status.as<Status::Sending>()) return fail(say::being_sent(w.id));
    if (w.status.as<Status::Done>()) return fail(say::cannot_cancel(w.id));
    w.status = Status{Status::Cancelled{}};
    return {};
  });
}

Result<void> Writes::resolve_interrupted(std::string_view id, std::optional<std::string_view> url) {
  return change(id, [&](Write& w) -> Result<void> {
    if (!w.status.as<Status::Sending>()) return fail(say::not_checking(w.id));
    if (!url) {
      // Going back to Proposed drops the approved hash, so the write needs a new approval before
      // another send.
      w.status = Status{Status::Proposed{}};
      return {};
    }
    std::string address(text::trim(*url));
    // A blank address is refused and not treated like a missing one, which would mean that the
    // write did not arrive.
    if (address.empty()) return fail(say::give_address);
    w.status = Status{Status::Done{std::move(address)}};
    return {};
  });
}

}  // namespace noxel_core::writes
