/*
 * Draws bytes from getrandom, as they are or written in hexadecimal.
 */
#include "util/random.hpp"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>

#include "util/hash.hpp"
#include "util/oserror.hpp"

namespace noxel_core::random {

Result<std::string> random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A call may give fewer bytes than asked, so each one requests only the rest, placed after the
    // `got` bytes already there.
    ssize_t read = ::getrandom(bytes.data() + got, n - got, 0);
    if (read < 0) {
      if (errno == EINTR) continue;
      return fail(oserror::last());
    }
    got += static_cast<std::size_t>(read);
  }
  return bytes;
}

Result<std::string> random_hex(std::size_t n) { return hash::hex(TRY(random_bytes(n))); }

}  // namespace noxel_core::random
