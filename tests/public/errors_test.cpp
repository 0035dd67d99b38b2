// The error classes as a caller sees them: what the class hierarchy promises, checked by the
// compiler, and errors thrown inside the shared library that arrive here as their own class,
// caught by their family's base and not by the other family's.
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "qzxform/factor.h"

namespace {

static_assert(std::is_base_of<xfexcept, xfbadparams>::value &&
                  std::is_base_of<xfexcept, xfzerodivide>::value &&
                  std::is_base_of<xfexcept, xfbadnumber>::value &&
                  std::is_base_of<xfexcept, xfsrcdstdiffmt>::value &&
                  std::is_base_of<xfexcept, xfbadformat>::value,
              "the argument family");
static_assert(std::is_base_of<xfol_overflow, xfol_castoverflow>::value &&
                  std::is_base_of<xfol_overflow, xfol_unaryminusoverflow>::value &&
                  std::is_base_of<xfol_overflow, xfol_addoverflow>::value,
              "the overflow family");
static_assert(!std::is_base_of<xfexcept, xfol_overflow>::value &&
                  !std::is_base_of<xfol_overflow, xfexcept>::value,
              "two families apart");
static_assert(std::is_empty<xfexcept>::value && std::is_empty<xfol_castoverflow>::value,
              "the classes carry nothing");

// What a handler of each kind saw of one throw.
struct Caught {
  bool byClass = false;        // a handler of the expected class
  bool byOtherFamily = false;  // the other family's base (must let it pass)
};

// Runs `call`, which must throw E (of family Base), through a handler of the other family's
// base Other, then one of E, and returns what caught it; a throw of Base that is not an E fails.
template <typename E, typename Base, typename Other>
Caught Through(const std::function<void()>& call) {
  Caught c;
  try {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const Other&) {
      c.byOtherFamily = true;
    }
  } catch (const E&) {
    c.byClass = true;
  } catch (const Base&) {
    ADD_FAILURE() << "a throw of the right family but another class";
  }
  return c;
}

TEST(ErrorClasses, ThrownByTheLibraryArriveAsTheirClass) {
  const XFFACT tiny(0.0000000003, 0.0000000004);  // den 3333333333
  struct Case {
    const char* name;
    Caught got;
  };
  const Case cases[] = {
      {"equal source ends: xfzerodivide",
       Through<xfzerodivide, xfexcept, xfol_overflow>([] { XFFACT(5, 5, 0, 1); })},
      {"2 / f: xfbadnumber",
       Through<xfbadnumber, xfexcept, xfol_overflow>([&tiny] { (void)(2 / tiny); })},
      {"den above 2^31 - 1: xfol_castoverflow",
       Through<xfol_castoverflow, xfol_overflow, xfexcept>([&tiny] { (void)tiny.den(); })},
      {"a scale beyond 32 bits: xfol_castoverflow",
       Through<xfol_castoverflow, xfol_overflow, xfexcept>([] { XFFACT(3e9, 0.0); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.byClass);
    EXPECT_FALSE(c.got.byOtherFamily);
  }
}

}  // namespace
