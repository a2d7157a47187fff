// The decision inbox of one project: everything that waits for the person (approving the plan,
// an action request, a reviewer's finding or escalation, a code draft, an external write, a
// coordinator proposal, a blocked or stopped step), each with the tier that says how much is at
// stake, in urgency order. Only reads; the facade calls `collect` under the app lock with a ledger
// it opened for the call, and merges the lists of all projects.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/reliability.hpp"
#include "providers/usage.hpp"
#include "review/inbox_summary.hpp"
#include "review/input_watch.hpp"
#include "store/flow.hpp"
#include "store/policy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/watch.hpp"


namespace noxel_core::decision_inbox {

// One entry of the inbox. Its JSON form is one object with exactly these eight keys in this
// order, every value a string (`tier` by its lower-case name); the compact form identifies the
// item to the attention tracker, so the key order is part of the format.
struct Item {
  std::string project;   // the project name `collect` was given
  std::string stage;     // the step the item concerns; may be empty
  std::string id;        // the item's identity within its kind
  policy::Tier tier = policy::Tier::Reversible;
  std::string kind;      // "plan", "action", "finding", "escalation", "code", "write", "proposal", "failure"
  std::string title;     // the line the window shows
  std::string anchor;    // the id of the window element the item points at
  std::string revision;  // the project's approval hash when the inbox was collected

  bool operator==(const Item&) const = default;
};

// The eight keys in order.
json::Ordered to_json(const Item& item);
// No white space, keys in order, strings escaped as JSON requires and written as UTF-8.
std::string compact(const Item& item);
// A JSON array of the items, in order.
json::Ordered to_json(std::span<const Item> items);

// Reads one item: all eight keys are required ("missing field `x`"), other keys are skipped, a
// tier other than the three names is refused with the reader's "unknown variant" sentence, and a
// value of the wrong shape names "struct Item". The array form is accepted.
Result<Item> read_item(const json::Value& value);
// Reads the elements of an inbox array, in order; one refused element refuses the whole list.
Result<std::vector<Item>> read_items(const json::Value& value);

// Urgency order, then project, step and id, each compared byte by byte. Stable.
void sort(std::vector<Item>& items);

// The inbox of the studio's project, sorted; `project` is written into every item unchanged. Fails
// with the first failing input's text and gives no items then. A studio without a plan gives an
// empty list and reads nothing else.
Result<std::vector<Item>> collect(std::string_view project, const flow::Studio& studio);

// What the sweeps across every project keep between sweeps (the notice poller's every few seconds,
// the tray's, the page's): per project folder, the replayed ledger, the review state, a usage tally
// and the reliability report's history. The journal is looked at again only when its SQLite data_version changed: new events are
// folded into the ledger, and into the review state when some of them change it (a journal that
// changed without new events is replayed whole). The files `collect` reads (drafts, writes, the
// coordinator chat, what the approval hash covers) are looked at on every call; the ledger reads a
// file again only when it changed. Gives exactly what `collect` gives for a freshly opened ledger.
//
// With summaries kept (`keep_summaries`), a project whose ledger is not kept is answered from its
// summary, without opening its journal, when every input still looks as it did and the summary is
// settled (review/inbox_summary.hpp); otherwise it is collected as above, and a collection that
// succeeds leaves a summary of what it gave (one that fails leaves none). Inputs are looked at
// for a summary from the second collection of a project on (a project without a summary is only
// collected the first time, so a single sweep over projects never summarised costs what it did),
// and for a project whose ledger is kept at most every `kRelookNs` (the sweeps come every few
// seconds, and a summary behind its project only costs the next start that project's replay).
//
// What is kept for each project, and for how long:
//   - its summary (the items, the small views, the stamps of the text views: a few kilobytes),
//     while the project is there;
//   - the watches of its inputs' folders and the fingerprint of their last look (a few hundred
//     bytes), as long;
//   - its ledger (the replayed journal with its open connection and the connection's page cache,
//     the review state, the usage tally and the reliability history: megabytes for a long
//     history), only while answers need it: from the first call its summary could not answer (its
//     inputs changed, or it has none yet) until a background sweep (one that makes the other
//     views) finds that a summary with those views has answered for its inputs as they are for
//     `kRelookNs` or more. A project that is being worked on, or is open (`hold`), keeps it; one
//     left alone lets it go and is answered from its summary (`take_let_go` tells the sweep, which
//     gives the memory back to the system);
//   - the looks and the ledgers taken ahead for one sweep, until that sweep ends (`drop_looks`).
//
// A project's inputs are looked at only when something may have changed them: the kernel tells of
// changes to the folders that hold them (review/input_watch.hpp), and a project whose inputs cannot
// all be watched is looked at again at a slower pace, `input_watch::Inputs::kUnwatchedNs`. The list
// of projects itself is listed again only when the kernel tells of a change to it (`projects`).
//
// One thread at a time.
class Cache {
 public:
  // Unix time in nanoseconds, the clock file times are stamped with.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kRelookNs = 30'000'000'000;

  // The kernel's watcher tells of changes; without one (the system gives none), every project is
  // looked at at the slower pace.
  Cache();
  explicit Cache(Clock clock);
  // With the watcher given (none: no watcher).
  Cache(Clock clock, std::unique_ptr<watch::Watcher> watcher);
  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  ~Cache();

  Result<std::vector<Item>> collect(std::string_view project, const std::filesystem::path& folder);
  // The folder's ledger as kept, brought up to date with its journal (opened when not kept yet);
  // valid until the next call.
  Result<const flow::Studio*> ledger(const std::filesystem::path& folder);
  // The folder's ledger as `ledger` gives it, and the usage tally and reliability history kept
  // beside it for as long as the ledger is kept; their user brings them up to date from the
  // ledger's journal. Valid until the next call.
  struct Kept {
    const flow::Studio* ledger;
    usage::Tally* usage;
    reliability::History* history;
  };
  Result<Kept> kept(const std::filesystem::path& folder);
  // The project folders of `projects` (workspace::every_project), listed again only when the
  // kernel tells of a change that could alter the list (input_watch::Inputs::projects).
  std::vector<std::string> projects(const std::filesystem::path& projects) { return inputs_.projects(projects); }
  // Drops what is kept for the folder (a project closed or removed).
  void forget(const std::filesystem::path& folder);
  // Drops what is kept for every folder not named (projects that went away), their summaries too.
  void keep_only(std::span<const std::filesystem::path> folders);

  // What a summary keeps besides the items: the project's other views by name, made from its kept
  // ledger, usage tally and history when the summary is made at `made_ns`.
  using Views = std::function<Result<inbox_summary::Views>(const Kept& kept, std::int64_t made_ns)>;

  // Keeps a summary of each project's inbox in `file`, by project folder name, between starts:
  // the file is read on the first call (and again when another file is named), never written
  // here. Every project folder this cache is given then lies in one folder. A summary made from
  // then on keeps what `views` makes beside the items (nothing when it fails or `views` is empty);
  // with `views`, a summary without other views is made again when its inputs are next looked at.
  void keep_summaries(const std::filesystem::path& file, Views views = {});
  // The reading of the summaries' file named, when it is not read yet, for a caller to do without
  // this cache's keeper: `read` is the reading to run (none when another caller has it already)
  // and `done` tells when it ran. The first call that needs the summaries takes what it read,
  // waiting for it while it runs, or reads the file itself when the reading failed or was dropped
  // unrun. None when there is nothing to read.
  using Read = std::shared_ptr<inbox_summary::Store>;
  struct Reading {
    std::optional<std::packaged_task<Read()>> read;
    std::shared_future<Read> done;
  };
  std::optional<Reading> reading();
  // The view `name` of the project in `folder` as its summary keeps it, without opening its
  // journal: when its ledger is not kept, and its summary is settled, holds the view and was made
  // from inputs that still look as they do now. None otherwise: the caller makes the view from
  // the ledger (`kept`).
  std::optional<json::Value> summarised(std::string_view name, const std::filesystem::path& folder);
  // The text view `name` as `summarised` gives a view: the text `json::compact` wrote for it.
  std::optional<std::string> summarised_text(std::string_view name, const std::filesystem::path& folder);
  // Writes the summaries' file when what it holds changed (atomically, mode 0600). A failure is
  // only reported: the summaries stay in memory and the next call tries again.
  Result<void> save_summaries();
  // The same in the steps of `inbox_summary::Store::take_save`: what to write is taken under the
  // keeper's lock, written without it, and the outcome given back under it.
  std::optional<inbox_summary::Store> take_summaries();
  void summaries_written(const inbox_summary::Store& written, bool ok);

  // Looks at the inputs of every folder named whose next call would look at them (a summarised
  // project whose ledger is not kept, or a kept one due to be looked at again), on several
  // threads at once; the calls that follow, until `drop_looks`, take that look (and the time taken
  // before it) instead of looking again. For one sweep over every project, so that its looks do not
  // add up one after another. Summaries not read yet are read meanwhile (or their reading waited
  // for), so that the reading does not add up with the looks either.
  //
  // A page's sweep names the moment it was `asked` (before it waited for this cache): when the
  // looks of the page's sweep before it began after that moment and cover every folder due, it
  // takes them instead of looking again. They tell the state of the inputs at a moment the call
  // was already waiting, as a look of its own would; calls the page sends together (Home's views)
  // then look once between them.
  //
  // `heard_before`: the caller's sweep took what the watcher told at an earlier call (its first
  // project's), and these looks go by that; a background sweep that holds one project at a time
  // asks the kernel once per sweep rather than once per project. A change told after it reaches
  // the next sweep.
  using Asked = std::chrono::steady_clock::time_point;
  void look_ahead(std::span<const std::filesystem::path> folders, std::optional<Asked> asked = std::nullopt,
                  bool heard_before = false);
  // After `look_ahead`, opens the ledgers of the folders named that the calls to come would open
  // one after another (neither kept nor answered from a summary their inputs still match), several
  // at once; the calls that follow, until `drop_looks`, keep them from then on. For a sweep that
  // holds every project at once (the page's): a first start without summaries replays every
  // journal.
  void open_ahead(std::span<const std::filesystem::path> folders);
  void drop_looks();
  // Whether ledgers were let go since the last call.
  bool take_let_go();
  // The folder of the project the person has open (none: none is), whose ledger is kept whatever
  // its summary says: its views are made from it.
  void hold(std::optional<std::filesystem::path> folder) { held_ = std::move(folder); }

  struct Entry;

 private:
  Result<Entry*> entry(const std::filesystem::path& folder);
  // The project's summary when its ledger is not kept, the summary is settled and holds the view
  // `name` (a text view when `text`), and its inputs still look as the summary says.
  const inbox_summary::Summary* trusted(std::string_view name, bool text, const std::filesystem::path& folder);
  // Whether a collection of the folder at `now` looks at its inputs.
  bool looks_at(const std::filesystem::path& folder, std::int64_t now) const;
  // What `look_ahead` saw, with the time taken before.
  struct Ahead {
    std::int64_t taken_ns = 0;
    std::map<std::filesystem::path, Result<inbox_summary::Fingerprint>> looks;
    Asked began;        // when the looks began
    bool page = false;  // taken for a page's sweep: kept after it for the calls waiting meanwhile
  };
  // The folder's inputs as `look_ahead` saw them, with its time; a new look (and no time) when it
  // did not look at them.
  std::pair<std::optional<std::int64_t>, Result<inbox_summary::Fingerprint>> look_now(
      const std::filesystem::path& folder);

  std::map<std::filesystem::path, std::unique_ptr<Entry>> entries_;
  Clock clock_;
  input_watch::Inputs inputs_;
  bool let_go_ = false;
  std::optional<std::filesystem::path> held_;
  std::unique_ptr<inbox_summary::Store> summaries_;
  // The summaries' file named and not read yet (the first call that needs them reads it), and
  // its reading when a caller took it (`reading`).
  std::optional<std::filesystem::path> unread_;
  std::shared_future<Read> read_;
  void read_summaries();
  Views views_;
  std::optional<Ahead> ahead_;
  // The looks of the last page's sweep, after it ended.
  std::optional<Ahead> last_page_;
  std::map<std::filesystem::path, Result<std::unique_ptr<Entry>>> opened_;
};

}  // namespace noxel_core::decision_inbox
