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

namespace {

// Thrown inside the shared library and caught here, by class, through each family's handlers.
TEST(ErrorClasses, ThrownByTheLibraryAndCaughtByClass) {
  bool by_base = false;
  try {
    XFFACT(5, 5, 0, 1);
  } catch (const xfexcept&) {
    by_base = true;
  }
  EXPECT_TRUE(by_base);

  // An xfexcept handler lets the overflow family pass; the xfol_overflow handler takes it.
  const XFFACT tiny(0.0000000003, 0.0000000004);  // den 3333333333
  int caught = 0;
  try {
    try {
      (void)tiny.den();
    } catch (const xfexcept&) {
      caught = 1;
    }
  } catch (const xfol_overflow&) {
    caught = 2;
  }
  EXPECT_EQ(caught, 2);

  // And the other way round: an xfol_overflow handler lets xfbadnumber pass.
  caught = 0;
  try {
    try {
      (void)(2 / tiny);
    } catch (const xfol_overflow&) {
      caught = 1;
    }
  } catch (const xfbadnumber&) {
    caught = 2;
  }
  EXPECT_EQ(caught, 2);
}

}  // namespace
