// The records of the writes store and their stored form: what a write does (`Kind`), where it
// stands (`Status`), the saved file `writes.json` ({"items": [...]}, members in declared order),
// the content hash an approval binds to, and the row the writes view shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::writes {

namespace fs = std::filesystem;

// What a write does.
struct Kind {
  // A new branch `branch` in the existing repository `repo` ("owner/name"), one commit per file.
  struct Github {
    std::string repo;
    std::string branch;
    // (path relative to the repository root, UTF-8 content), in the order proposed.
    std::vector<std::pair<std::string, std::string>> files;
    friend bool operator==(const Github&, const Github&) = default;
  };
  // A new page titled `title` under the page `parent`, or (append) a section at the end of
  // `parent` headed by `title`. `parent` is a dashed page id once proposed.
  struct Notion {
    std::string parent;
    std::string title;
    std::string body;
    bool append = false;
    friend bool operator==(const Notion&, const Notion&) = default;
  };

  std::variant<Github, Notion> value;

  const Github* github() const { return std::get_if<Github>(&value); }
  const Notion* notion() const { return std::get_if<Notion>(&value); }
  friend bool operator==(const Kind&, const Kind&) = default;
};

// Where a write stands.
struct Status {
  struct Proposed {
    friend bool operator==(const Proposed&, const Proposed&) = default;
  };
  struct Approved {
    std::string by;
    std::string hash;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  // A send started and its outcome is not recorded (yet, or ever: the send was cut off).
  struct Sending {
    std::string hash;
    friend bool operator==(const Sending&, const Sending&) = default;
  };
  struct Done {
    std::string url;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Proposed, Approved, Sending, Done, Failed, Cancelled> value;

  // "proposed", "approved", "sending", "done", "failed" or "cancelled".
  std::string_view word() const;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Status&, const Status&) = default;
};

struct Write {
  // "w" and a decimal number, never reused.
  std::string id;
  Kind kind;
  Status status;
  friend bool operator==(const Write&, const Write&) = default;
};

// The writes of a writes.json file (a missing file gives none). A file in which two writes share
// an id is refused.
Result<std::vector<Write>> read_saved(const fs::path& path);

// The stored text of a list of writes: {"items": [...]}, pretty, no final line feed.
std::string saved_text(const std::vector<Write>& items);

// The lower-case hex SHA-256 of the kind's compact JSON (members in declared order, "append"
// only when true).
std::string content_hash(const Kind& kind);

// The kind's JSON object as stored and hashed.
json::Ordered kind_json(const Kind& kind);

// One row of the writes view (members in key order): id, status, note, url, and the kind's
// members (GitHub: kind, repo, branch, folder, files as {path, bytes}; Notion: kind, parent,
// title, body, append).
json::Value view_row(const Write& write);

}  // namespace noxel_core::writes
