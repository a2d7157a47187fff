// What passes between the program and a helper process it keeps running: a message channel that
// carries a descriptor with a message (a Unix socket pair of sequenced packets, so each message
// arrives whole and alone), and anonymous files in memory that can be sealed against any change,
// so that the bytes a helper is handed are the bytes the program keeps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::channel {

// Both ends of a new channel, close-on-exec.
Result<std::pair<fd::Fd, fd::Fd>> pair();

// Sends `message` (at most a few KiB) with a copy of the descriptor `passed` (-1 for none).
Result<void> send(int end, std::string_view message, int passed = -1);

// Sends `message` unless the channel cannot take it at once: false then, and nothing was sent.
Result<bool> send_now(int end, std::string_view message);

struct Received {
  std::string message;
  fd::Fd passed;  // empty when none came with it
};
// Waits for the next message, of at most `most` bytes; nothing when the other end closed.
Result<std::optional<Received>> receive(int end, std::size_t most);

// A new anonymous file in memory (close-on-exec), which may be sealed.
Result<fd::Fd> memory_file(std::string_view name);
// Makes the file's size and bytes final: nobody, through any descriptor or mapping, can change
// them from now on (a writable shared mapping of it must not exist, or sealing fails).
Result<void> seal(int file);
// A new sealed file in memory holding `bytes`.
Result<fd::Fd> sealed_file(std::string_view name, std::string_view bytes);

// The bytes of a sealed file, mapped read-only where they lie instead of copied: they cannot
// change while the mapping lasts, whoever holds the file.
class Mapped {
 public:
  Mapped() = default;
  Mapped(Mapped&& other) noexcept;
  Mapped& operator=(Mapped&& other) noexcept;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();
  std::string_view bytes() const { return {static_cast<const char*>(at_), size_}; }
  // Unmaps now.
  void reset();

 private:
  friend std::optional<Mapped> map_sealed(int file);
  void* at_ = nullptr;
  std::size_t size_ = 0;
};
// The file's bytes mapped, when it is sealed against writing and shrinking (and holds any);
// nothing for any other file, which is then read as usual.
std::optional<Mapped> map_sealed(int file);

// A document's bytes as a helper process holds them: where they lie in a sealed file (mapped, not
// copied), read into memory from any other file, or given in memory. A helper lets them go as soon
// as it has read the document, before it sends what it made of them.
class Contents {
 public:
  Contents() = default;
  explicit Contents(std::string bytes) : read_(std::move(bytes)) {}
  std::string_view bytes() const { return mapped_.bytes().empty() ? std::string_view(read_) : mapped_.bytes(); }
  // Lets the bytes go now.
  void release();

 private:
  friend Result<Contents> take(int file);
  Mapped mapped_;
  std::string read_;
};
// The bytes of the file `file`: mapped where they lie when it is sealed (`map_sealed`), otherwise
// read whole from its start, as long as the file is. Fails with the system's error when the file
// cannot be looked at or read.
Result<Contents> take(int file);

}  // namespace noxel_core::channel
