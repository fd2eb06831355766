// Checks of internal preconditions, made in debug builds only.
//
// The hot loops index dense tables by id (a step id into the step table and
// the facts worked out per step, a tile index into the profile, a barrier id
// into the barrier table) without a bounds check, because every id comes from
// a table the same code built. ZERIN_DCHECK states such a precondition where
// the index is taken: in a build without NDEBUG (Debug, and the sanitizer
// build) a false condition prints the condition, file and line to standard
// error and aborts; with NDEBUG (the release builds) the check compiles to
// nothing and its condition is never evaluated. It is for the library's own
// invariants only: bad input is refused with an error, never checked here.
#pragma once

namespace zerin_profile::detail {

// Prints "internal check failed: <condition> (<file>:<line>)" to standard
// error and aborts.
[[noreturn]] void debug_check_failed(const char* condition, const char* file, int line) noexcept;

}  // namespace zerin_profile::detail

#ifdef NDEBUG
// The operand stays in the program for the compiler to check, but unevaluated.
#define ZERIN_DCHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define ZERIN_DCHECK(condition) \
  (static_cast<bool>(condition) \
       ? static_cast<void>(0)   \
       : ::zerin_profile::detail::debug_check_failed(#condition, __FILE__, __LINE__))
#endif
