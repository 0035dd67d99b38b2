// The error classes as a caller sees them: what the class hierarchy promises, checked by the
// compiler, and errors thrown inside the shared library that arrive here as their own class,
// caught by their family's base and not by the other family's. Then the table of faults: what
// each face reports for each class, thrown inside the library where a call can throw it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "qzxform/factor.h"
#include "qzxform/faults.h"
#include "qzxform/image.h"
#include "qzxform_c.h"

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

static_assert(std::is_base_of<std::runtime_error, qzxf::TileError>::value,
              "a tile fault is caught where tile faults always were");

// What FaultOf says of what `call` throws.
qzxf::Fault FaultOfCall(const std::function<void()>& call, std::string* message) {
  try {
    call();
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    const qzxf::Fault f = qzxf::FaultOf(e);
    *message = f.message;  // before e goes
    return f;
  }
  ADD_FAILURE() << "no exception";
  return qzxf::Fault{QZXF_OK, nullptr, "", false};
}

TEST(FaultTable, EachFaultHasItsStatusClassAndMessage) {
  unsigned char px[4] = {};
  const XFFACT tiny(0.0000000003, 0.0000000004);  // den 3333333333
  struct NullTiles : qzxf::TileSource {
    qzxf::Tile AcquireTile(int, int, int) override { return qzxf::Tile{}; }
  } nullTiles;
  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    const char* pythonClass;  // null: not the library's
    const char* message;      // null: the exception's own
    bool namesTheCause;
  };
  const Case cases[] = {
      {"an argument check",
       [&] { qzxf::Stretch(qzxf::Image::Packed(px, 2, 2, 1), qzxf::Image::Packed(px, 0, 2, 1)); },
       QZXF_ERR_INVALID_ARGUMENT, "ArgumentError",
       "destination size 0x2 is empty: width and "
       "height must be at least 1",
       true},
      {"a tile fault",
       [&] {
         qzxf::Image tiled(2, 2, 1);
         tiled.AddTiledPlane(2, 2, nullTiles);
         qzxf::Stretch(tiled, qzxf::Image::Packed(px, 2, 2, 1));
       },
       QZXF_ERR_CALLBACK, "TileError",
       "tile source: tile (0, 0) of plane 0 has a null pixel pointer", true},
      {"a cancelled stretch",
       [&] {
         qzxf::StretchOptions o;
         o.progress = [](double) { return false; };
         qzxf::Stretch(qzxf::Image::Packed(px, 2, 2, 1), qzxf::Image::Packed(px + 1, 1, 2, 1), o);
       },
       QZXF_ERR_CANCELLED, "RuntimeError", "cancelled by the progress callback", false},
      {"no memory", [] { throw std::bad_alloc(); }, QZXF_ERR_NO_MEMORY, "MemoryError",
       "out of memory", false},
      {"xfzerodivide", [] { XFFACT(5, 5, 0, 1); }, QZXF_ERR_ZERO_DIVIDE, "ZeroDivideError", nullptr,
       false},
      {"xfbadnumber", [&] { (void)(2 / tiny); }, QZXF_ERR_INVALID_ARGUMENT, "BadNumberError",
       nullptr, false},
      {"xfbadparams", [] { throw xfbadparams(); }, QZXF_ERR_INVALID_ARGUMENT, "BadParamsError",
       nullptr, false},
      {"xfsrcdstdiffmt", [] { throw xfsrcdstdiffmt(); }, QZXF_ERR_DIFFERENT_FORMATS,
       "FormatMismatchError", nullptr, false},
      {"xfbadformat", [] { throw xfbadformat(); }, QZXF_ERR_INVALID_ARGUMENT, "BadFormatError",
       nullptr, false},
      {"xfexcept", [] { throw xfexcept(); }, QZXF_ERR_INVALID_ARGUMENT, "ArgumentError", nullptr,
       false},
      {"xfol_castoverflow", [&] { (void)tiny.den(); }, QZXF_ERR_OVERFLOW, "CastOverflowError",
       nullptr, false},
      {"xfol_unaryminusoverflow", [] { throw xfol_unaryminusoverflow(); }, QZXF_ERR_OVERFLOW,
       "NegationOverflowError", nullptr, false},
      {"xfol_addoverflow", [] { throw xfol_addoverflow(); }, QZXF_ERR_OVERFLOW, "AddOverflowError",
       nullptr, false},
      {"xfol_overflow", [] { throw xfol_overflow(); }, QZXF_ERR_OVERFLOW, "IntegerOverflowError",
       nullptr, false},
      {"a caller's own exception", [] { throw std::runtime_error("the caller's"); },
       QZXF_ERR_INTERNAL, nullptr, "the caller's", false},
      {"not a std::exception", [] { throw 7; }, QZXF_ERR_INTERNAL, nullptr,
       "an unexpected exception", false},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    const qzxf::Fault f = FaultOfCall(c.call, &message);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.pythonClass == nullptr, c.pythonClass == nullptr);
    if (f.pythonClass != nullptr && c.pythonClass != nullptr) {
      EXPECT_STREQ(f.pythonClass, c.pythonClass);
    }
    EXPECT_EQ(f.namesTheCause, c.namesTheCause);
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_FALSE(message.empty());
    texts.push_back(message);
  }
  // The empty classes' texts tell them apart.
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_NE(texts[i], texts[j]) << cases[i].name << " and " << cases[j].name;
}

}  // namespace
