// Randomness from the system's source (getrandom(2)), for tokens, boundaries and identifiers that
// must not be guessed.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace noxel_core::random {

// Exactly `n` random bytes. Interrupted and short reads are retried; fails with the system's error
// text ("Function not implemented (os error 38)") when the source cannot give them.
Result<std::string> random_bytes(std::size_t n);

// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t n);

}  // namespace noxel_core::random
