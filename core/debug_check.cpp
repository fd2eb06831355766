/*
 * Reports a failed ZERIN_DCHECK by printing its condition, file and line to standard error, then
 * aborting.
 */
#include "core/debug_check.h"

#include <cstdio>
#include <cstdlib>

namespace zerin_profile::detail {

void debug_check_failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "internal check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

}  // namespace zerin_profile::detail
