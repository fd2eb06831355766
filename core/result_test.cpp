/*
 * Checks that a Result built from a value hands it back and refuses its error, and that one built
 * from an Error converts to false and refuses its value.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zerin_profile {
namespace {

TEST(Result, HoldsEitherAValueOrAnError) {
  const Result<std::string> value = std::string("profile");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value.value(), "profile");
  EXPECT_THROW((void)value.error(), std::bad_variant_access);

  const Result<std::string> error = Error{"no profile"};
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "no profile");
  EXPECT_THROW((void)error.value(), std::bad_variant_access);
}

}  // namespace
}  // namespace zerin_profile
