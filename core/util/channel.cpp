/*
 * Carries messages and descriptors over a socket pair, and shares bytes through sealed files in
 * memory. A sender fills a file, seals it and passes its descriptor along with a message; the
 * receiver gets the descriptor from `receive` and hands it to `take`, which maps a sealed file and
 * reads any other. Descriptors and mappings have owners that let them go on every path, including
 * the failing ones.
 */
#include "util/channel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "util/oserror.hpp"

namespace noxel_core::channel {

Result<std::pair<fd::Fd, fd::Fd>> pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(oserror::failed("make", "a channel to the reader", oserror::last()));
  return std::pair{fd::Fd(ends[0]), fd::Fd(ends[1])};
}

Result<void> send(int end, std::string_view message, int passed) {
  struct iovec part {
    const_cast<char*>(message.data()), message.size()
  };
  // The CMSG macros treat this buffer as a `cmsghdr` in place, hence the alignment.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr header {};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Without a descriptor the control fields stay null and zero, so the message goes out alone.
  if (passed >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    struct cmsghdr* with = CMSG_FIRSTHDR(&header);
    with->cmsg_level = SOL_SOCKET;
    with->cmsg_type = SCM_RIGHTS;
    with->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(with), &passed, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed other end into an error (EPIPE) instead of a SIGPIPE that would
    // end the process.
    const ssize_t sent = ::sendmsg(end, &header, MSG_NOSIGNAL);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) != message.size()) return fail(std::string("the message was cut short"));
      return {};
    }
    if (errno != EINTR) return fail(oserror::last());
  }
}

Result<bool> send_now(int end, std::string_view message) {
  for (;;) {
    const ssize_t sent = ::send(end, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) != message.size()) return fail(std::string("the message was cut short"));
      return true;
    }
    // A full channel is an answer, not an error: the caller may try again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(oserror::last());
  }
}

Result<std::optional<Received>> receive(int end, std::size_t most) {
  // One byte more than allowed, so a message of `most` + 1 bytes arrives whole and is caught by
  // its length; a longer one sets MSG_TRUNC.
  std::vector<char> buffer(most + 1);
  struct iovec part {
    buffer.data(), buffer.size()
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  struct msghdr header {};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got = -1;
  do got = ::recvmsg(end, &header, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got < 0) return fail(oserror::last());
  Received received;
  // Every descriptor that came is owned (and so closed) here, whatever else is wrong.
  for (struct cmsghdr* with = CMSG_FIRSTHDR(&header); with != nullptr; with = CMSG_NXTHDR(&header, with)) {
    if (with->cmsg_level != SOL_SOCKET || with->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (with->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(with) + i * sizeof(int), sizeof(int));
      fd::Fd owned(passed);
      // The first descriptor is kept; any further one is closed when `owned` leaves scope.
      if (!received.passed.ok()) received.passed = std::move(owned);
    }
  }
  // Zero bytes with no descriptor count as the other end closing, so an empty message sent without
  // one reads the same way.
  if (got == 0 && !received.passed.ok()) return std::nullopt;
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(got) > most)
    return fail(std::string("a message was longer than allowed"));
  received.message.assign(buffer.data(), static_cast<std::size_t>(got));
  return std::optional<Received>(std::move(received));
}

Result<fd::Fd> memory_file(std::string_view name) {
  const std::string label(name);
  fd::Fd file(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.ok()) return fail(oserror::failed("make", "a file in memory", oserror::last()));
  return file;
}

Result<void> seal(int file) {
  if (::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(oserror::failed("seal", "a file in memory", oserror::last()));
  return {};
}

// The order matters: once sealed, the file takes no more writes.
Result<fd::Fd> sealed_file(std::string_view name, std::string_view bytes) {
  fd::Fd file = TRY(memory_file(name));
  TRY_VOID(fd::write_all(file.get(), bytes));
  TRY_VOID(seal(file.get()));
  return file;
}

// Emptying the source leaves one owner, so the region is unmapped once.
Mapped::Mapped(Mapped&& other) noexcept
    : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapped& Mapped::operator=(Mapped&& other) noexcept {
  if (this != &other) {
    reset();
    at_ = std::exchange(other.at_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapped::~Mapped() { reset(); }

void Mapped::reset() {
  if (at_ != nullptr) ::munmap(at_, size_);
  at_ = nullptr;
  size_ = 0;
}

std::optional<Mapped> map_sealed(int file) {
  const int seals = ::fcntl(file, F_GET_SEALS);
  constexpr int kFinal = F_SEAL_WRITE | F_SEAL_SHRINK;
  // A file that does not support seals fails the query and ends here too. Without the shrink seal,
  // the file could be cut short and reading the mapping past its new end would raise SIGBUS.
  // Growth is harmless, as the mapped size is fixed below.
  if (seals < 0 || (seals & kFinal) != kFinal) return std::nullopt;
  struct stat info {};
  // An empty file is turned away because mmap refuses a length of zero.
  if (::fstat(file, &info) != 0 || info.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
  if (at == MAP_FAILED) return std::nullopt;
  Mapped mapped;
  mapped.at_ = at;
  mapped.size_ = size;
  return mapped;
}

void Contents::release() {
  mapped_.reset();
  read_ = std::string();
}

Result<Contents> take(int file) {
  Contents contents;
  // The mapping stays valid after `file` is closed, so the caller need not keep the descriptor
  // open.
  if (auto mapped = map_sealed(file)) {
    contents.mapped_ = std::move(*mapped);
    return contents;
  }
  const struct stat info = TRY(fd::status(file));
  contents.read_ = TRY(fd::read_at(file, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))));
  return contents;
}

}  // namespace noxel_core::channel
