/*
 * Tests ZERIN_DCHECK in the build it is compiled for: compiled out under NDEBUG, otherwise
 * aborting with the condition's text.
 */
#include "core/debug_check.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "core/compact_profile.h"

namespace zerin_profile {
namespace {

#ifdef NDEBUG
TEST(DebugCheck, IsCompiledOutWithNdebug) {
  std::size_t evaluated = 0;
  // Evaluating the operand would make evaluated 1, so staying 0 shows it never ran.
  ZERIN_DCHECK(++evaluated == 2);
  EXPECT_EQ(evaluated, 0U);
}
#else
TEST(DebugCheckDeathTest, NamesTheFailedConditionAndAborts) {
  const std::size_t size = 3;
  EXPECT_DEATH(ZERIN_DCHECK(size < 2), "internal check failed: size < 2 \\(.*debug_check_test");
}

TEST(DebugCheckDeathTest, CatchesAStepIdOutsideTheTable) {
  const CompactProfile profile = compact_profile(ProfileReport{1, {{0, {CycleSample{}}}}});
  ASSERT_EQ(profile.steps().size(), 1U);
  // The table has one step, so id 1 is one past its end.
  EXPECT_DEATH(static_cast<void>(profile.step(1)), "internal check failed: id < steps_.size");
  EXPECT_DEATH(static_cast<void>(profile.tile(1)), "internal check failed: index < tiles_.size");
}
#endif

}  // namespace
}  // namespace zerin_profile
