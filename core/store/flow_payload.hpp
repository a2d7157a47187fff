// Shared by the run ledger's source files and the readers that follow its replay
// (`Studio::Follower`): one journal payload read into the few members the ledger keeps, without
// building a tree for the rest.
//
// A replay reads every event of a project. Building a JSON tree per event costs more than
// everything else the replay does, and the ledger looks at a handful of top-level members. So
// the payload text is read once, front to back: members the ledger keeps are taken as they come
// (strings without escapes as views into the text, containers as their text), everything else
// is only checked. The reading is exactly as strict as the system's JSON reader; for the rare
// text it does not handle itself (a \u escape, a number out of range, a payload that is not an
// object, or text that is not JSON at all) it declines, and the caller parses the whole text with
// the JSON reader and hands the tree over instead. Either way the answers are the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::flow::detail {

// The top-level members the ledger reads.
enum class Key : std::uint8_t {
  Task, Stage, Kind, Reason, Route, Model, Hash, By, Limit, PerTask, Matrix, Plan,
  Id, Outcome, Scope, Step, Meter, Status, Detail, Value, Secs, TooLong,
};
inline constexpr std::size_t kKeys = static_cast<std::size_t>(Key::TooLong) + 1;

// The stored name of a key ("per_task" for PerTask).
std::string_view key_name(Key key);

class Fields {
 public:
  Fields() = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // Reads a payload's text. False when the text is left to the JSON reader (see above); the
  // members are then unset. The text must outlive the use of the members.
  bool read_text(std::string_view text);
  // Takes the members out of a parsed payload, which must outlive their use.
  void read_tree(const json::Value& payload);

  // Whether the payload is an object; every member below is absent when it is not.
  bool is_object() const { return object_; }
  bool has(Key key) const { return slot(key).type != Type::Absent; }
  // A string member; none when absent or of another type.
  std::optional<std::string_view> str(Key key) const;
  // A string member, or empty.
  std::string str_or_empty(Key key) const { return std::string(str(key).value_or("")); }
  // A non-negative integer member; none for any other value.
  std::optional<std::uint64_t> count(Key key) const;
  // A numeric member as a double; none for any other value.
  std::optional<double> number(Key key) const;
  // The member as a tree; null when absent.
  json::Value tree(Key key) const;
  // The whole payload as a tree.
  json::Value whole() const;

 private:
  enum class Type : std::uint8_t { Absent, Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  struct Slot {
    Type type = Type::Absent;
    std::string_view text;            // a string's value, or a container's text
    std::string decoded;              // holds a string's value when it had escapes
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    const json::Value* node = nullptr;  // set when read from a tree
  };

  const Slot& slot(Key key) const { return slots_[static_cast<std::size_t>(key)]; }
  Slot& slot(Key key) { return slots_[static_cast<std::size_t>(key)]; }
  void clear();

  class Scanner;

  std::array<Slot, kKeys> slots_;
  bool object_ = false;
  std::string_view text_;               // the payload's text, when read from text
  const json::Value* tree_ = nullptr;   // the payload, when read from a tree
};

}  // namespace noxel_core::flow::detail
