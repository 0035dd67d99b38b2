// The error classes as a caller sees them: thrown inside the shared library, caught by class in
// this program, and the two families kept apart.
#include <gtest/gtest.h>

#include <type_traits>

#include "qzxform/factor.h"

namespace {

TEST(ErrorClasses, AreEmptyAndFormTwoFamilies) {
  EXPECT_TRUE((std::is_base_of<xfexcept, xfbadparams>::value));
  EXPECT_TRUE((std::is_base_of<xfexcept, xfzerodivide>::value));
  EXPECT_TRUE((std::is_base_of<xfexcept, xfbadnumber>::value));
  EXPECT_TRUE((std::is_base_of<xfexcept, xfsrcdstdiffmt>::value));
  EXPECT_TRUE((std::is_base_of<xfexcept, xfbadformat>::value));
  EXPECT_TRUE((std::is_base_of<xfol_overflow, xfol_castoverflow>::value));
  EXPECT_TRUE((std::is_base_of<xfol_overflow, xfol_unaryminusoverflow>::value));
  EXPECT_TRUE((std::is_base_of<xfol_overflow, xfol_addoverflow>::value));
  EXPECT_FALSE((std::is_base_of<xfexcept, xfol_overflow>::value));
  EXPECT_FALSE((std::is_base_of<xfol_overflow, xfexcept>::value));
  EXPECT_TRUE(std::is_empty<xfexcept>::value);
  EXPECT_TRUE(std::is_empty<xfol_castoverflow>::value);
}

}  // namespace
