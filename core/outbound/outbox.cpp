/*
 * Keeps scheduled posts in one JSON file and moves them from draft through approval to sending.
 * Opening parses the file into memory and fails as a whole when a record is malformed or an id
 * repeats; draft, approve, cancel and send then rewrite the whole file through save. Approval
 * stores a hash of the content, and send computes it again, so an edit in between blocks the send.
 * Destinations live only in memory and must be registered after open, before draft or send can
 * find them.
 */
#include "outbound/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/numbering.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::outbox {

namespace {

// Every sentence of this module (the refusals speak through their debug form).
namespace say {
// Serves both as the name on disk and as the prefix of read errors, as in "outbox.json: missing
// field `scheduled_at`".
constexpr std::string_view file_name = "outbox.json";
std::string id_twice(std::string_view id) { return fmt::format("more than one post is called {}", id); }
}  // namespace say

// The most of outbox.json that is read: a post of at most 5,000 characters each.
constexpr std::size_t kMostBytes = 64u << 20;

Refusal refusal(Refusal::Case c, std::string text = {}, std::uint64_t number = 0) {
  return Refusal{c, std::move(text), number};
}

// Wrapping in std::unexpected lets one helper serve functions that return different Outcome types.
std::unexpected<Refusal> refuse(Refusal::Case c, std::string text = {}, std::uint64_t number = 0) {
  return std::unexpected(refusal(c, std::move(text), number));
}

// ---------------------------------------------------------------- reading outbox.json

using json::into;
using json::into_optional;
using json::Value;

constexpr auto read_text = json::read_string;

// Unknown fields do not fail the read, but saved_text writes only the fields it names, so they are
// gone after the next save.
constexpr json::RecordOptions kRecord{.deny_unknown = false, .positional = false};
// A name's position is the index that read_status and status_with test for, so reordering means
// changing both. The spelling must match what status_json writes.
constexpr std::string_view kStatusNames[] = {"Draft", "Approved", "Sending", "Sent", "Failed", "Cancelled"};

Result<Receipt> read_receipt(const Value& v) {
  Receipt r;
  TRY_VOID(json::read_record(v, "struct Receipt",
                             {{"destination", true, into(r.destination, read_text)},
                              {"remote_id", true, into(r.remote_id, read_text)},
                              {"sent_at", true, into(r.sent_at, json::read_u64)}},
                             kRecord));
  return r;
}

// The match is exact and case-sensitive: "Sent" gives 3, while "sent" fails as an unknown variant.
Result<std::size_t> status_index(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i)
    if (kStatusNames[i] == name) return i;
  return fail(json::unknown_variant(name, kStatusNames));
}

// Turns an index from status_index and the value stored beside the name into a status. The
// payload's shape depends on the state: null, a record, a receipt or a plain string.
Result<Status> status_with(std::size_t index, const Value& v) {
  switch (index) {
    case 0:
    case 5:
      if (!v.is_null()) return fail(json::invalid_type(v, "unit variant"));
      return index == 0 ? Status{Status::Draft{}} : Status{Status::Cancelled{}};
    case 1: {
      Status::Approved a;
      TRY_VOID(json::read_record(v, "struct variant Status::Approved",
                                 {{"by", true, into(a.by, read_text)}, {"hash", true, into(a.hash, read_text)}},
                                 kRecord));
      return Status{std::move(a)};
    }
    case 2: {
      Status::Sending s;
      TRY_VOID(json::read_record(v, "struct variant Status::Sending", {{"hash", true, into(s.hash, read_text)}},
                                 kRecord));
      return Status{std::move(s)};
    }
    case 3:
      return Status{Status::Sent{TRY(read_receipt(v))}};
    // Only index 4, Failed, gets here, because status_index gives 0 to 5 and the others have their
    // own case.
    default:
      return Status{Status::Failed{TRY(json::read_string(v))}};
  }
}

// Accepts two shapes: a bare string for a state without data, such as "Draft", and an object with
// one key for the rest, such as {"Failed": "transient: x"}. status_json writes the same two.
Result<Status> read_status(const Value& v) {
  if (v.is_string()) {
    std::size_t index = TRY(status_index(v.get<std::string>()));
    // A state that carries data cannot be given by name alone: "Sent" as a bare string fails here,
    // since there would be no receipt to read.
    if (index != 0 && index != 5)
      return fail(fmt::format("invalid type: unit variant, expected {}",
                              index == 3 || index == 4 ? "newtype variant" : "struct variant"));
    // A default Value is null, the only payload the two states without data accept.
    return status_with(index, Value());
  }
  if (v.is_object()) {
    // This also refuses an empty object, so begin() below points at a real entry.
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    std::size_t index = TRY(status_index(v.begin().key()));
    return status_with(index, v.begin().value());
  }
  return fail(json::invalid_type(v, "enum Status"));
}

Result<Post> read_post(const Value& v) {
  // These are placeholders: the required fields are overwritten by the read or the read fails.
  // Only approved_by may stay empty, when its field is absent or null.
  Post p{.id = {}, .destination = {}, .text = {}, .scheduled_at = 0, .status = Status{Status::Draft{}}, .approved_by = {}};
  TRY_VOID(json::read_record(v, "struct Post",
                             {{"id", true, into(p.id, read_text)},
                              {"destination", true, into(p.destination, read_text)},
                              {"text", true, into(p.text, read_text)},
                              {"scheduled_at", true, into(p.scheduled_at, json::read_u64)},
                              {"status", true, into(p.status, read_status)},
                              {"approved_by", false, into_optional(p.approved_by, read_text)}},
                             kRecord));
  return p;
}

// The posts, whose ids must differ: a repeated id would make one post reachable under another's
// name.
Result<std::vector<Post>> read_posts(const Value& v) {
  std::vector<Post> posts;
  TRY_VOID(json::read_record(
      v, "struct Saved", {{"posts", true, into(posts, [](const Value& a) { return json::read_seq<Post>(a, read_post); })}},
      kRecord));
  // The set holds views into the strings of posts, so posts must not change while it is in use.
  std::unordered_set<std::string_view> ids;
  // insert reports false for an id already seen, so p2, p1, p2 fails on the third post and names
  // p2.
  for (const auto& p : posts)
    if (!ids.insert(p.id).second) return fail(say::id_twice(p.id));
  return posts;
}

// The number of a post id: "p" and decimal digits that fit 64 bits; nothing for any other id.
std::optional<std::uint64_t> id_number(std::string_view id) {
  // "p42" gives 42; "x1" stops here, and "p" alone leaves no digits to read.
  if (!id.starts_with('p')) return std::nullopt;
  return numbering::decimal(id.substr(1));
}

// ---------------------------------------------------------------- writing outbox.json

json::Ordered status_json(const Status& s) {
  using O = json::Ordered;
  // The two states without data are written as a bare word; the others become an object with the
  // state's name as its one key.
  if (s.as<Status::Draft>()) return "Draft";
  if (s.as<Status::Cancelled>()) return "Cancelled";
  O inner = O::object();
  O outer = O::object();
  if (const auto* a = s.as<Status::Approved>()) {
    inner["by"] = a->by;
    inner["hash"] = a->hash;
    outer["Approved"] = std::move(inner);
  } else if (const auto* x = s.as<Status::Sending>()) {
    inner["hash"] = x->hash;
    outer["Sending"] = std::move(inner);
  } else if (const auto* sent = s.as<Status::Sent>()) {
    inner["destination"] = sent->receipt.destination;
    inner["remote_id"] = sent->receipt.remote_id;
    inner["sent_at"] = sent->receipt.sent_at;
    outer["Sent"] = std::move(inner);
  } else {
    // The pointer cannot be null here, since the other five states were ruled out above.
    outer["Failed"] = s.as<Status::Failed>()->reason;
  }
  return outer;
}

// Fills the array from its last byte backwards, so 9 becomes seven zero bytes and then 09. The
// fixed order makes stored hashes come out the same on machines of either byte order.
void big_endian(hash::Sha256& h, std::uint64_t n) {
  char bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  h.update(std::string_view(bytes, 8));
}

// debug picks the name by the numeric value of the case, so this list must keep the order of
// Refusal::Case. A new case needs its name at the same position.
constexpr std::string_view kCaseNames[] = {
    "UnknownPost", "UnknownDestination", "NotFake",   "EmptyText",  "TooLong",    "NotApproved", "ChangedSinceApproval",
    "Duplicate",   "AlreadySent",        "NeedsCheck", "NotYetDue", "WrongState", "NoApprover",  "SendFailed",
    "Io",          "IdTaken",            "NoIdLeft"};

}  // namespace

// ---------------------------------------------------------------- records

std::string_view Status::word() const {
  // Indexed by the position of the held alternative, so the order must follow the variant's
  // declaration.
  static constexpr std::string_view words[] = {"draft", "approved", "sending", "sent", "failed", "cancelled"};
  return words[value.index()];
}

// Prints one of three shapes: the name with quoted text, the name with a labelled number, or the
// name alone.
std::string Refusal::debug() const {
  std::string_view name = kCaseNames[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Case::UnknownPost:
    case Case::UnknownDestination:
    case Case::NotFake:
    case Case::Duplicate:
    case Case::WrongState:
    case Case::SendFailed:
    case Case::Io:
    case Case::IdTaken:
      return fmt::format("{}({})", name, text::debug_quote(text));
    case Case::TooLong:
      return fmt::format("{} {{ max: {} }}", name, number);
    case Case::NotYetDue:
      return fmt::format("{} {{ at: {} }}", name, number);
    // The remaining cases carry no data. A new case with text or a number has to be listed above,
    // or its detail is dropped from the output.
    default:
      return std::string(name);
  }
}

// The lengths mark where each string ends; without them "ab" with "c" and "a" with "bc" would feed
// the same bytes. The time needs none because it always takes eight bytes. Approvals are stored on
// disk, so a change to this layout makes send refuse posts approved earlier with
// ChangedSinceApproval.
std::string content_hash(std::string_view destination, std::string_view text, std::uint64_t scheduled_at) {
  hash::Sha256 h;
  big_endian(h, destination.size());
  h.update(destination);
  big_endian(h, text.size());
  h.update(text);
  big_endian(h, scheduled_at);
  return h.hex_digest();
}

// Ordered keeps fields in the order they are assigned, so the assignments below fix the field
// order in the file.
std::string saved_text(const std::vector<Post>& posts) {
  json::Ordered list = json::Ordered::array();
  for (const auto& p : posts) {
    json::Ordered o = json::Ordered::object();
    o["id"] = p.id;
    o["destination"] = p.destination;
    o["text"] = p.text;
    o["scheduled_at"] = p.scheduled_at;
    o["status"] = status_json(p.status);
    // An absent approver is written as null, so the field is present in every stored post.
    o["approved_by"] = p.approved_by ? json::Ordered(*p.approved_by) : json::Ordered(nullptr);
    list.push_back(std::move(o));
  }
  json::Ordered saved = json::Ordered::object();
  saved["posts"] = std::move(list);
  return json::pretty(saved);
}

json::Value view_row(const Post& p) {
  json::Value row = json::Value::object();
  row["destination"] = p.destination;
  row["id"] = p.id;
  if (const auto* sent = p.status.as<Status::Sent>())
    row["receipt"] = json::Value{{"remote_id", sent->receipt.remote_id}, {"sent_at", sent->receipt.sent_at}};
  else
    row["receipt"] = nullptr;
  row["scheduled_at"] = p.scheduled_at;
  // word would say "sending"; the row says "needs_check" because a post left in this state may or
  // may not have reached its destination. The string_view gives both branches one type.
  row["status"] = p.status.as<Status::Sending>() ? std::string_view("needs_check") : p.status.word();
  row["text"] = p.text;
  return row;
}

json::Value due_row(const std::string& id, const Outcome<Receipt>& outcome) {
  json::Value row = json::Value::object();
  row["id"] = id;
  row["ok"] = outcome.has_value();
  // A refusal goes into the row as its debug text, for example "NeedsCheck".
  if (outcome)
    row["remote_id"] = outcome->remote_id;
  else
    row["error"] = outcome.error().debug();
  return row;
}

// ---------------------------------------------------------------- the fake destination

namespace {
std::string log_not_a_file(const fs::path& log) { return fmt::format("{} is not a regular file", log.string()); }
}  // namespace

// Derives the remote id, looks for it in the log and appends a line only if it is absent. The log
// is the only memory of past sends, so the check also holds across objects and program runs. All
// failures here are reported as not rejected, so the outbox records them as transient.
std::expected<Receipt, DestinationFailure> FakeFile::send(std::string_view approved_hash, std::string_view text,
                                                          std::uint64_t now) {
  // A hash shorter than 12 characters is used whole: "abc" gives "fake-abc".
  const std::string remote_id = "fake-" + text::cut(approved_hash, 12);
  // The receipt carries the time of this call, even when the log already holds the post with an
  // earlier one.
  const Receipt receipt{id(), remote_id, now};

  // The same approved post is written once, however often it is sent.
  // A log that cannot be read counts as empty; a link in its place is never read through.
  std::string log = fd::read_regular(path_, fd::ReadLimit{kMostBytes}).value_or(std::string());
  // The tab ends the id, so "fake-abc" does not match a line that belongs to "fake-abcd".
  const std::string key = remote_id + "\t";
  for (std::size_t start = 0; start < log.size();) {
    // When no line feed is left, find returns npos and min turns it into the end of the log, so an
    // unfinished last line is checked too and the loop then ends.
    std::size_t end = std::min(log.find('\n', start), log.size());
    if (std::string_view(log).substr(start, end - start).starts_with(key)) return receipt;
    start = end + 1;
  }

  std::string line = fmt::format("{}\t{}\t", remote_id, now);
  // A line feed in the text would split the post over two lines and break the scan above, which
  // expects an id at the start of each line.
  for (char c : text) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  // Appended to only when it is a regular file of its own: never through a link, never to a
  // FIFO or device put in its place (opening one does not block either).
  auto out = fd::open_nofollow(path_, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, fd::kDataFile);
  if (!out) return std::unexpected(DestinationFailure{false, out.error()});
  // The check is made on the open descriptor, not the path, so the thing examined is the thing
  // written to.
  auto st = fd::status(out->get());
  if (!st) return std::unexpected(DestinationFailure{false, st.error()});
  if (!S_ISREG(st->st_mode)) return std::unexpected(DestinationFailure{false, log_not_a_file(path_)});
  auto written = fd::write_all(out->get(), line);
  // A write error may show up only at close, so success is reported only after close has succeeded
  // too.
  if (written) written = out->close();
  if (!written) return std::unexpected(DestinationFailure{false, written.error()});
  return receipt;
}

// ---------------------------------------------------------------- the outbox

Result<Outbox> Outbox::open(const fs::path& folder) {
  Outbox box(folder / say::file_name);
  // A file that cannot be read shows the system's reason alone; what it holds is named.
  const json::FileOptions options{
      .refuse_duplicates = true, .name = say::file_name, .named = json::FileOptions::Named::Content};
  auto posts = TRY(json::read_file(box.path_, kMostBytes, options, read_posts));
  // With no file yet there is nothing to move, and the box stays empty.
  if (posts) box.posts = std::move(*posts);
  return box;
}

// Takes ownership of the destination, which must not be null because it is dereferenced at once.
Outcome<void> Outbox::register_destination(std::unique_ptr<Destination> d) {
  if (!d->is_fake()) return refuse(Refusal::Case::NotFake, d->id());
  std::string id = d->id();
  // Removing the old entry first keeps ids unique, so a lookup has at most one match.
  std::erase_if(destinations_, [&](const auto& other) { return other->id() == id; });
  destinations_.push_back(std::move(d));
  return {};
}

// The pointer leads into posts and is valid only until that vector grows or is replaced.
Post* Outbox::find(std::string_view id) {
  for (auto& p : posts)
    if (p.id == id) return &p;
  return nullptr;
}

// The outbox keeps ownership; the pointer dies when a destination with the same id is registered.
Destination* Outbox::destination(std::string_view id) const {
  for (const auto& d : destinations_)
    if (d->id() == id) return d.get();
  return nullptr;
}

// The callers change posts first and save afterwards, so an Io refusal means the change is in
// memory but not confirmed on disk.
Outcome<void> Outbox::save() const {
  auto saved = workspace::write_atomic(path_, saved_text(posts));
  if (!saved) return refuse(Refusal::Case::Io, saved.error());
  return {};
}

// The first failing check decides the answer: an unknown destination with a blank text is reported
// as UnknownDestination. The destination comes first because its limit is needed for the length
// check.
Outcome<void> Outbox::check_content(std::string_view destination_id, std::string_view body,
                                    std::uint64_t scheduled_at) const {
  Destination* d = destination(destination_id);
  if (!d) return refuse(Refusal::Case::UnknownDestination, std::string(destination_id));
  if (text::trim(body).empty()) return refuse(Refusal::Case::EmptyText);
  // The smaller limit counts: a destination that allows 280 gives 280, one that allows 10,000
  // gives 5,000.
  std::size_t limit = std::min(d->max_chars(), kMaxChars);
  // Characters are counted, not bytes: 280 accented letters of two bytes each fit a limit of 280.
  if (text::scalar_count(body) > limit) return refuse(Refusal::Case::TooLong, {}, limit);
  const std::string hash = content_hash(destination_id, body, scheduled_at);
  for (const auto& p : posts) {
    // Cancelling frees the content for a new draft; sent and failed posts still block it.
    if (p.status.as<Status::Cancelled>()) continue;
    // The hash is computed from the current fields because a draft has none stored.
    if (content_hash(p.destination, p.text, p.scheduled_at) == hash) return refuse(Refusal::Case::Duplicate, p.id);
  }
  return {};
}

Outcome<std::string> Outbox::draft(std::string_view destination_id, std::string_view body, std::uint64_t scheduled_at) {
  if (auto checked = check_content(destination_id, body, scheduled_at); !checked)
    return std::unexpected(std::move(checked).error());
  // These views point into posts and must be finished with before the push_back below, which may
  // move the strings.
  std::vector<std::string_view> in_use;
  in_use.reserve(posts.size());
  for (const auto& p : posts) in_use.push_back(p.id);
  // Cancelled posts are included, so their numbers are not given out again. Ids p1, p9 and p3 lead
  // to p10, whatever the number of posts.
  auto next = numbering::next_id("p", in_use, id_number);
  if (!next) {
    if (next.error().why == numbering::NoId::Why::UsedUp) return refuse(Refusal::Case::NoIdLeft);
    return refuse(Refusal::Case::IdTaken, std::move(next.error().id));
  }
  std::string id = std::move(*next);
  // The text is stored as given, with surrounding blanks; trimming serves only the blank check.
  posts.push_back(Post{id, std::string(destination_id), std::string(body), scheduled_at, Status{Status::Draft{}}, {}});
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved).error());
  return id;
}

// Only a Draft can be approved, so a second approval gets WrongState and cannot replace the first
// approver or hash.
Outcome<void> Outbox::approve(std::string_view id, std::string_view name) {
  Post* p = find(id);
  if (!p) return refuse(Refusal::Case::UnknownPost, std::string(id));
  std::string by(text::trim(name));
  if (by.empty()) return refuse(Refusal::Case::NoApprover);
  if (!p->status.as<Status::Draft>()) return refuse(Refusal::Case::WrongState, std::string(p->status.word()));
  p->status = Status{Status::Approved{by, content_hash(p->destination, p->text, p->scheduled_at)}};
  // Kept on the post as well, because the states that follow Approved do not carry the name.
  p->approved_by = by;
  return save();
}

// Drafts, approved and failed posts can be cancelled, and cancelling twice succeeds. Sending and
// Sent are refused because the destination may already have the post.
Outcome<void> Outbox::cancel(std::string_view id) {
  Post* p = find(id);
  if (!p) return refuse(Refusal::Case::UnknownPost, std::string(id));
  if (p->status.as<Status::Sending>() || p->status.as<Status::Sent>())
    return refuse(Refusal::Case::WrongState, std::string(p->status.word()));
  p->status = Status{Status::Cancelled{}};
  return save();
}

// The checks up to the destination lookup change nothing, so a refusal from them leaves status and
// file as they were. After that the status is saved twice, before and after the call.
Outcome<Receipt> Outbox::send(std::string_view id, std::uint64_t now) {
  Post* p = find(id);
  if (!p) return refuse(Refusal::Case::UnknownPost, std::string(id));
  const Status& s = p->status;
  if (s.as<Status::Sent>()) return refuse(Refusal::Case::AlreadySent);
  if (s.as<Status::Failed>() || s.as<Status::Cancelled>())
    return refuse(Refusal::Case::WrongState, std::string(s.word()));
  if (s.as<Status::Draft>()) return refuse(Refusal::Case::NotApproved);
  if (s.as<Status::Sending>()) return refuse(Refusal::Case::NeedsCheck);
  // Must be a copy: s refers to the post's status, and assigning Sending below destroys the
  // Approved value that holds this string.
  const std::string hash = s.as<Status::Approved>()->hash;
  if (content_hash(p->destination, p->text, p->scheduled_at) != hash)
    return refuse(Refusal::Case::ChangedSinceApproval);
  // A post is due from its exact time on: now equal to scheduled_at goes through.
  if (now < p->scheduled_at) return refuse(Refusal::Case::NotYetDue, {}, p->scheduled_at);
  // Looked up before the status changes, so a post whose destination is not registered stays
  // Approved and can be sent later.
  Destination* d = destination(p->destination);
  if (!d) return refuse(Refusal::Case::UnknownDestination, p->destination);

  // On disk before the destination is called: a send cut off from here on needs a check.
  p->status = Status{Status::Sending{hash}};
  // If this save fails, the destination is not called.
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved).error());

  auto sent = d->send(hash, p->text, now);
  if (sent) {
    p->status = Status{Status::Sent{*sent}};
    // If this save fails the caller gets Io although the destination took the post. The file may
    // still say Sending, which a later send answers with NeedsCheck.
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved).error());
    return *sent;
  }
  // The kind of failure survives only as this prefix, as in "transient: try later". Both kinds end
  // in Failed, which send does not try again.
  std::string reason = fmt::format("{}: {}", sent.error().rejected ? "rejected" : "transient", sent.error().text);
  p->status = Status{Status::Failed{reason}};
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved).error());
  return refuse(Refusal::Case::SendFailed, std::move(reason));
}

std::vector<std::pair<std::string, Outcome<Receipt>>> Outbox::send_due(std::uint64_t now) {
  // Holds copies of time and id, so pairs sort by time first and then by id as text: p10 comes
  // before p2.
  std::vector<std::pair<std::uint64_t, std::string>> due;
  for (const auto& p : posts) {
    bool approved_and_due = p.status.as<Status::Approved>() && p.scheduled_at <= now;
    // A post in Sending is taken whatever its time. send answers NeedsCheck for it without calling
    // the destination, which puts interrupted sends in the results.
    if (approved_and_due || p.status.as<Status::Sending>()) due.emplace_back(p.scheduled_at, p.id);
  }
  std::sort(due.begin(), due.end());
  std::vector<std::pair<std::string, Outcome<Receipt>>> out;
  for (auto& [at, id] : due) {
    // A refusal is recorded and the loop goes on, so one failing post does not hold up the others.
    auto outcome = send(id, now);
    out.emplace_back(std::move(id), std::move(outcome));
  }
  return out;
}

}  // namespace noxel_core::outbox
