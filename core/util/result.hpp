// Errors as values. A fallible operation returns Result<T>: either its value or the finished
// sentence that explains the failure. Sentences travel unchanged up to the person.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace noxel_core {

template <typename T>
using Result = std::expected<T, std::string>;

// A failure that collects every problem found, in order, instead of stopping at the first.
using Sentences = std::vector<std::string>;

template <typename T>
using Checked = std::expected<T, Sentences>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace noxel_core

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. TRY_VOID is the form for Result<void>.
#define NOXEL_CONCAT_INNER(a, b) a##b
#define NOXEL_CONCAT(a, b) NOXEL_CONCAT_INNER(a, b)

#define TRY(expr)                                                              \
  ({                                                                           \
    auto NOXEL_CONCAT(try_result_, __LINE__) = (expr);                         \
    if (!NOXEL_CONCAT(try_result_, __LINE__))                                  \
      return std::unexpected(std::move(NOXEL_CONCAT(try_result_, __LINE__)).error()); \
    std::move(NOXEL_CONCAT(try_result_, __LINE__)).value();                    \
  })

#define TRY_VOID(expr)                                                         \
  do {                                                                         \
    auto NOXEL_CONCAT(try_result_, __LINE__) = (expr);                         \
    if (!NOXEL_CONCAT(try_result_, __LINE__))                                  \
      return std::unexpected(std::move(NOXEL_CONCAT(try_result_, __LINE__)).error()); \
  } while (0)
