// The outbox of a project's scheduled social posts (`outbox.json`).
//
// A post is drafted for a destination, approved by a named person under a content hash that binds
// its destination, text and time, and sent once it is due. The send is saved as Sending (synced
// to disk) before the destination is called, so a send that was cut off shows as needing a check
// and is never repeated blindly. Only test destinations can be registered; the one there is,
// `FakeFile`, appends each sent post to a log file and never writes the same post twice.
//
// The outbox has no lock of its own: its caller opens, changes and saves it within one call under
// the app lock. Refusals are values whose debug form is what the person sees.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::outbox {

namespace fs = std::filesystem;

// Proof of a sent post.
struct Receipt {
  std::string destination;
  std::string remote_id;
  std::uint64_t sent_at = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct Status {
  struct Draft {
    friend bool operator==(const Draft&, const Draft&) = default;
  };
  struct Approved {
    std::string by;
    std::string hash;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  // The destination has been or is being called.
  struct Sending {
    std::string hash;
    friend bool operator==(const Sending&, const Sending&) = default;
  };
  struct Sent {
    Receipt receipt;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  // "rejected: {}" or "transient: {}".
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Draft, Approved, Sending, Sent, Failed, Cancelled> value;

  // "draft", "approved", "sending", "sent", "failed" or "cancelled".
  std::string_view word() const;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Status&, const Status&) = default;
};

struct Post {
  // "p" and a decimal number, never reused.
  std::string id;
  std::string destination;
  std::string text;
  std::uint64_t scheduled_at = 0;
  Status status;
  std::optional<std::string> approved_by;
  friend bool operator==(const Post&, const Post&) = default;
};

// Why an outbox operation did not happen.
struct Refusal {
  enum class Case {
    UnknownPost,           // text: the post id
    UnknownDestination,    // text: the destination id
    NotFake,               // text: the destination id
    EmptyText,
    TooLong,               // number: the limit
    NotApproved,
    ChangedSinceApproval,
    Duplicate,             // text: the other post's id
    AlreadySent,
    NeedsCheck,
    NotYetDue,             // number: the post's time
    WrongState,            // text: a status word
    NoApprover,
    SendFailed,            // text: the reason
    Io,                    // text: the error
    IdTaken,               // text: the id the next post would get
    NoIdLeft,              // the id numbers are used up
  };
  Case kind;
  std::string text = {};
  std::uint64_t number = 0;

  // What the person sees: `EmptyText`, `UnknownPost("p9")`, `TooLong { max: 280 }`,
  // `NotYetDue { at: 1700000000 }`.
  std::string debug() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <typename T>
using Outcome = std::expected<T, Refusal>;

// Why a destination did not take a post.
struct DestinationFailure {
  // True when the destination refused the post; false for a failure that may pass.
  bool rejected = false;
  std::string text;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual std::string id() const = 0;
  // Whether this is a test destination (the only kind the outbox takes).
  virtual bool is_fake() const = 0;
  virtual std::size_t max_chars() const = 0;
  virtual std::expected<Receipt, DestinationFailure> send(std::string_view approved_hash, std::string_view text,
                                                          std::uint64_t now) = 0;
};

// The test destination: appends "{remote id}\t{time}\t{text}\n" to its log file, the text's line
// feeds turned into spaces. The remote id is "fake-" and the first 12 characters of the approved
// hash; a remote id already in the log is not written again.
class FakeFile final : public Destination {
 public:
  explicit FakeFile(fs::path path) : path_(std::move(path)) {}
  std::string id() const override { return "fake-file"; }
  bool is_fake() const override { return true; }
  std::size_t max_chars() const override { return 280; }
  std::expected<Receipt, DestinationFailure> send(std::string_view approved_hash, std::string_view text,
                                                  std::uint64_t now) override;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A post has at most this many characters, whatever its destination allows.
inline constexpr std::size_t kMaxChars = 5000;

class Outbox {
 public:
  // Reads the folder's outbox.json (a missing file is an empty outbox; one in which two posts
  // share an id is refused). No destinations yet.
  static Result<Outbox> open(const fs::path& folder);

  // Adds a test destination, replacing one with the same id; any other is refused (NotFake).
  Outcome<void> register_destination(std::unique_ptr<Destination> destination);

  // Known destination, text not blank, not longer than the limit, no other live post with the
  // same content hash.
  Outcome<void> check_content(std::string_view destination, std::string_view text, std::uint64_t scheduled_at) const;
  // Checks the content and stores a Draft; gives its id, one above the highest post number in
  // use (refused when that number does not fit 64 bits or its id is taken).
  Outcome<std::string> draft(std::string_view destination, std::string_view text, std::uint64_t scheduled_at);
  Outcome<void> approve(std::string_view id, std::string_view name);
  Outcome<void> cancel(std::string_view id);
  // Sends one approved, due, unchanged post: Sending (saved), then the destination, then Sent
  // or Failed (saved).
  Outcome<Receipt> send(std::string_view id, std::uint64_t now);
  // Every approved post that is due and every Sending post, by time and then by id (byte order),
  // each with what `send` made of it.
  std::vector<std::pair<std::string, Outcome<Receipt>>> send_due(std::uint64_t now);
  // Writes outbox.json through a synced temporary file.
  Outcome<void> save() const;

  const fs::path& path() const { return path_; }
  std::vector<Post> posts;

 private:
  explicit Outbox(fs::path path) : path_(std::move(path)) {}
  Post* find(std::string_view id);
  Destination* destination(std::string_view id) const;

  fs::path path_;
  std::vector<std::unique_ptr<Destination>> destinations_;
};

// SHA-256 over the destination id, the text (each preceded by its byte length as a 64-bit
// big-endian number) and the time (64-bit big-endian), as 64 lower-case hex digits.
std::string content_hash(std::string_view destination, std::string_view text, std::uint64_t scheduled_at);

// The stored text of the posts: {"posts": [...]}, pretty.
std::string saved_text(const std::vector<Post>& posts);

// One row of the outbox view: destination, id, receipt ({remote_id, sent_at} or null),
// scheduled_at, status (Sending shows as "needs_check"), text.
json::Value view_row(const Post& post);

// One row of a send-due answer: {id, ok: true, remote_id} or {error, id, ok: false}.
json::Value due_row(const std::string& id, const Outcome<Receipt>& outcome);

}  // namespace noxel_core::outbox
