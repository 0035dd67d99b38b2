// fuzz/factor_fuzz.cpp
//
// libFuzzer target for the exact coordinate maps, XFFACT and QZXFORM, called through the shared
// library as a caller would. The input is decoded into a sequence of operations on a few factor
// and transform slots: construction from ranges, rectangles, doubles or by default; all eight
// mapping members of a factor in every mode and all point and rectangle members of a transform
// under any option word; composition (both forms), inversion with any numerator, shifts and
// comparisons, on arbitrary 32-bit operands biased towards the overflow boundaries.
//
// Each operation is also carried out by a reference model written here from the documented
// rules: exact results as rationals (the integer mappings as floor(f(v) + 1/2) and
// floor(f(v + 1/2)) in the 128-bit integers of tests/reference, never by the library's own
// half-step trick), overflow decided by the guarded steps, and the fallback approximations
// computed step by step in double. The library must
// produce the model's fields, values and error class exactly, and leave what it did not write
// unchanged; the allowed errors are xfzerodivide (range ends equal; den 0 or anum 0 in an integer
// mapping; the inverse of anum 0), xfbadnumber (a numerator other than 1) and xfol_castoverflow
// (a den above 2^31 - 1 read; a scale or offset outside the 32-bit range; an outward range end
// that is not a finite 64-bit value). Any other outcome aborts with the operation trace.

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qzxform/factor.h"
#include "qzxform/transform.h"
#include "reference/wide_int.h"

namespace {

using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;
using qzxf_ref::WideInt;

constexpr i32 kMin32 = std::numeric_limits<i32>::min();
constexpr i32 kMax32 = std::numeric_limits<i32>::max();

// --- Trace and failure ----------------------------------------------------------------------

// The last operations, printed when a check fails.
constexpr int kTraceLines = 24;
// A ring of the last 24 trace lines: entry n is written to slot n % 24, so entry 24 overwrites
// entry 0. A line longer than 255 characters is cut to fit.
char g_trace[kTraceLines][256];
// Counts the entries traced since the current input began, so it gives both the next ring slot and
// the number that Fail prints. TransformMix traces two entries in one pass of the main loop, so it
// can run ahead of the loop's own count.
int g_traceCount = 0;

// Callers trace an operation before they run it, so the operation that fails is the newest line in
// the report.
void Trace(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(g_trace[g_traceCount % kTraceLines], sizeof g_trace[0], fmt, args);
  va_end(args);
  ++g_traceCount;
}

[[noreturn]] void Fail(const char* fmt, ...) {
  std::fprintf(stderr, "factor_fuzz: mismatch after %d operations (last ones first):\n",
               g_traceCount);
  // Walks back from the newest entry. After 30 traces the first slot printed is 29 % 24 = 5, then
  // 4, and so on for 24 lines; with fewer traces the second condition stops before slots this
  // input has not filled.
  for (int i = 0; i < kTraceLines && i < g_traceCount; ++i) {
    std::fprintf(stderr, "  %s\n", g_trace[(g_traceCount - 1 - i) % kTraceLines]);
  }
  va_list args;
  va_start(args, fmt);
  std::fprintf(stderr, "  => ");
  std::vfprintf(stderr, fmt, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  // Aborting makes libFuzzer treat the input as a crash and keep it for replay.
  std::abort();
}

// --- Input decoding -------------------------------------------------------------------------

// Reads the fuzzer's bytes from the front; past the end every read yields zeros.
class Input {
 public:
  // Keeps pointers into the caller's buffer without copying it, so the buffer must outlive this
  // object.
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ >= end_; }
  // Done is tested only between operations, so an operation that starts on the last byte still
  // completes, with zeros for whatever it reads after it.
  std::uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  u32 U32() {
    u32 v = 0;
    // The first byte read becomes the highest one: 00 00 00 05 gives 5.
    for (int i = 0; i < 4; ++i) {
      v = (v << 8) | Byte();
    }
    return v;
  }
  u64 U64() { return (static_cast<u64>(U32()) << 32) | U32(); }

  // A 32-bit operand, mostly near the values where the guarded arithmetic changes its mind.
  i32 Operand() {
    // Many of these sit on either side of a product limit: 46340 squared is 2147395600 and fits a
    // signed 32-bit value, 46341 squared is 2147488281 and does not. For unsigned products, 65535
    // * 65537 is exactly 2^32 - 1 and fits, while 65536 squared overflows.
    static const i32 kEdges[] = {0,
                                 1,
                                 -1,
                                 2,
                                 -2,
                                 3,
                                 -3,
                                 4,
                                 kMax32,
                                 kMin32,
                                 kMax32 - 1,
                                 kMin32 + 1,
                                 32767,
                                 32768,
                                 -32768,
                                 -32769,
                                 65535,
                                 65536,
                                 -65536,
                                 65537,
                                 46340,
                                 46341,
                                 -46341,
                                 40000,
                                 50000,
                                 60000,
                                 100000,
                                 100001,
                                 1 << 30,
                                 -(1 << 30),
                                 (1 << 30) + 1,
                                 1 << 16 | 1};
    // The low three bits choose the kind of operand, and the top bit doubles as the sign for
    // powers of two in case 5.
    const std::uint8_t kind = Byte();
    switch (kind % 8) {
      case 0:
      case 1:
        return static_cast<i32>(U32());
      case 2:
        // Small values from -16 to 15. The division truncates towards zero, so the bytes from -7
        // to 7 give 0.
        return static_cast<i32>(static_cast<std::int8_t>(Byte())) / 8;
      case 3:
        return kEdges[Byte() % (sizeof kEdges / sizeof kEdges[0])];
      case 4: {
        const i32 e = kEdges[Byte() % (sizeof kEdges / sizeof kEdges[0])];
        const i32 delta = static_cast<std::int8_t>(Byte()) / 16;
        // Adds an offset of -8 to 7 in unsigned arithmetic, so an edge such as kMax32 wraps round
        // to the negative end instead of overflowing a signed type.
        return static_cast<i32>(static_cast<u32>(e) + static_cast<u32>(delta));
      }
      case 5: {
        // A power of two from 2^0 to 2^31 with an offset of -4 to 3, again in unsigned arithmetic.
        // Exponent 16 with an offset byte of 32 gives 65537; exponent 31 without an offset reads
        // as kMin32 once converted.
        const u32 pow = 1u << (Byte() % 32);
        const u32 v = pow + static_cast<u32>(static_cast<std::int8_t>(Byte()) / 32);
        return static_cast<i32>((kind & 0x80) ? 0u - v : v);
      }
      default:
        // Uses up four input bytes but keeps only the low sixteen bits, sign-extended, so these
        // operands lie between -32768 and 32767.
        return static_cast<i32>(static_cast<std::int16_t>(U32() & 0xFFFF));
    }
  }

  // A double for the double constructor and the double mapping forms: raw bits (infinities and
  // NaNs included), ratios of operands, fractions of 65536, tiny values and edges of the 32-bit
  // range.
  double Real() {
    // The values near 65536 and 1/65536 straddle the branches in which FromDouble picks a den, and
    // those near 2^31 straddle its range test. Very small ones such as 1e-300 drive the den to its
    // upper clamp, while 3e-10 on its own gives a den of 3333333333, which is stored but cannot be
    // read back through den().
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    0.5,
                                    1.5,
                                    2147483647.0,
                                    -2147483648.0,
                                    2147483647.5,
                                    2147483648.0,
                                    -2147483648.5,
                                    -2147483649.0,
                                    65536.0,
                                    65536.5,
                                    65535.5,
                                    1.0 / 65536.0,
                                    1.0 / 65537.0,
                                    3e-10,
                                    4e-10,
                                    1e-300,
                                    4.9e-324,
                                    1e300,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    switch (Byte() % 7) {
      case 0: {
        // Copying the bits with memcpy reaches NaNs, infinities and subnormals that arithmetic on
        // operands would rarely produce.
        const u64 bits = U64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      case 1:
        return static_cast<double>(Operand());
      case 2: {
        // A zero divisor is replaced by 1.0, so this case yields the other operand itself and
        // leaves the infinities to the raw bits and the edge table.
        const i32 d = Operand();
        return static_cast<double>(Operand()) / (d == 0 ? 1.0 : static_cast<double>(d));
      }
      case 3:
        return static_cast<double>(static_cast<i32>(U32())) / 65536.0;
      case 4:
        return static_cast<double>(static_cast<std::int16_t>(U32() & 0xFFFF)) *
               std::ldexp(1.0, -(Byte() % 64));
      default:
        return kEdges[Byte() % (sizeof kEdges / sizeof kEdges[0])];
    }
  }

  // A mapping mode: the four named ones, the neighbours that only bit 0x10 tells apart, or any.
  int Mode() {
    // The integer mappings look only at bit 0x10, while a range mapping compares the whole mode
    // with 0x30 and 0x40. So 0x31 and 0x130 share bits with 0x30 but must take the integer path,
    // and they show up a library that masks the mode where it should compare it.
    static const int kModes[] = {0x10, 0x20, 0x30, 0x40, 0x00, 0x50,  0x60,
                                 0x70, 0x80, 0x90, 0x31, 0x41, 0x130, -1};
    const std::uint8_t k = Byte();
    if (k < 0xF0) {
      return kModes[k % (sizeof kModes / sizeof kModes[0])];
    }
    return static_cast<int>(U32());
  }

  // An option word of a transform.
  int Option() {
    // The values 0 to 0xBF already contain all sixteen pairs of two-bit axis modes and each
    // setting of the bits 0x70 that override them. The remaining bytes ask for a full random word,
    // which also sets high bits that must have no effect.
    const std::uint8_t k = Byte();
    if (k < 0xC0) {
      return k;
    }
    return static_cast<int>(U32());
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// --- Reference model ------------------------------------------------------------------------

enum class Err { kNone, kZeroDivide, kBadNumber, kCastOverflow, kOther };

const char* ErrName(Err e) {
  switch (e) {
    case Err::kNone:
      return "no error";
    case Err::kZeroDivide:
      return "xfzerodivide";
    case Err::kBadNumber:
      return "xfbadnumber";
    case Err::kCastOverflow:
      return "xfol_castoverflow";
    case Err::kOther:
      break;
  }
  return "another exception";
}

// Runs a library call and names the error it threw.
template <typename F>
Err Call(F&& f) {
  // Anything outside the three documented exception types becomes kOther. The model does not
  // produce that value, so such an exception ends in a mismatch.
  try {
    f();
    return Err::kNone;
  } catch (const xfzerodivide&) {
    return Err::kZeroDivide;
  } catch (const xfbadnumber&) {
    return Err::kBadNumber;
  } catch (const xfol_castoverflow&) {
    return Err::kCastOverflow;
  } catch (...) {
    return Err::kOther;
  }
}

// Only the class of the error is compared, not its message. The comparison works both ways: an
// error the model expects but the library does not throw fails too.
void ExpectErr(Err got, Err want, const char* what) {
  if (got != want) {
    Fail("%s: library gave %s, reference %s", what, ErrName(got), ErrName(want));
  }
}

// A factor's three fields, as the model holds them.
struct Fact {
  // Stands for f(x) = (a * x + b) / d. The sign is carried by a and b, and d may use the full
  // unsigned range, although ReadDen refuses to hand out values above 2^31 - 1.
  i32 a;
  i32 b;
  u32 d;
};

// Thrown inside the model where a guarded step of the library overflows.
struct Overflow {};
// Thrown inside the model where the library must report an error to its caller.
struct ModelError {
  // FromRanges, Compose, Invert and Shift catch only Overflow, so a ModelError thrown inside them,
  // even from their fallback code, passes straight through to Model.
  Err err;
};

// The arithmetic is done in 64 bits, where a sum, difference or product of two 32-bit values is
// exact, and only then tested. This keeps the overflow decision apart from whatever method the
// library uses.
i32 Fit(i64 v) {
  if (v < kMin32 || v > kMax32) {
    throw Overflow();
  }
  return static_cast<i32>(v);
}
i32 Add(i32 x, i32 y) {
  return Fit(static_cast<i64>(x) + y);
}
i32 Sub(i32 x, i32 y) {
  return Fit(static_cast<i64>(x) - y);
}
i32 Mul(i32 x, i32 y) {
  return Fit(static_cast<i64>(x) * y);
}
// kMin32 is the one input that fails, because 2147483648 has no signed 32-bit form.
i32 Neg(i32 x) {
  return Fit(-static_cast<i64>(x));
}
// The limit here is the unsigned one, so a den product such as 50000 * 50000 = 2500000000 passes
// although Mul would reject it.
u32 UMul(u32 x, u32 y) {
  const u64 r = static_cast<u64>(x) * y;
  if (r > 0xFFFFFFFFu) {
    throw Overflow();
  }
  return static_cast<u32>(r);
}
// The guarded conversion of a den to the signed type.
i32 ToSigned(u32 u) {
  if (u > static_cast<u32>(kMax32)) {
    throw Overflow();
  }
  return static_cast<i32>(u);
}
// A den read for the caller: above 2^31 - 1 the library reports xfol_castoverflow.
i32 ReadDen(const Fact& f) {
  if (f.d > static_cast<u32>(kMax32)) {
    throw ModelError{Err::kCastOverflow};
  }
  return static_cast<i32>(f.d);
}

// Negates in unsigned arithmetic, so kMin32 gives 2147483648 without signed overflow.
u32 Mag(i32 v) {
  return v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
}
// Euclid's algorithm: Gcd(480, 640) goes through (640, 480) and (480, 160) to (160, 0) and returns
// 160. Gcd(x, 0) is x, and two zeros give 1 so that callers can always divide by the result.
u32 Gcd(u32 u, u32 v) {
  if (u == 0 && v == 0) {
    return 1;
  }
  while (v != 0) {
    const u32 t = u % v;
    u = v;
    v = t;
  }
  return u;
}

// Reduces modulo 2^32 through the unsigned types: 2^32 + 5 gives 5 and -1 stays -1.
i32 Low32(i64 v) {
  return static_cast<i32>(static_cast<u32>(static_cast<u64>(v)));
}

// A single division of two exactly converted integers, so the result is rounded once and
// CheckFactor can compare it with geta() bit for bit. An unreadable den throws before the
// division.
double Geta(const Fact& f) {
  return static_cast<double>(f.a) / static_cast<double>(ReadDen(f));
}
double Getb(const Fact& f) {
  return static_cast<double>(f.b) / static_cast<double>(ReadDen(f));
}

// The approximation of a * x + b from doubles, as documented, including the zero and
// out-of-range rules.
Fact FromDouble(double a, double b) {
  // Rejects NaN and infinities as well as values past the ends: -2147483648.0 is accepted,
  // 2147483647.5 is not.
  auto fits = [](double v) { return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0; };
  if (!fits(a) || !fits(b)) {
    throw ModelError{Err::kCastOverflow};
  }
  const double ma = a > 0 ? a : -a;
  const double mb = b > 0 ? b : -b;
  // m is the smaller magnitude and decides how fine the den must be; big is the larger one and
  // decides whether the numerators still fit.
  double m = ma > mb ? mb : ma;
  const double big = ma > mb ? ma : mb;
  if (a == 0.0 && b == 0.0) {
    return Fact{0, 0, 1};
  }
  // A zero coefficient needs no precision. Left in m it would push the den to its maximum, so the
  // other coefficient is used instead.
  if (a == 0.0 || b == 0.0) {
    m = big;
  }
  double dd;
  if (m > 65536.0) {
    dd = 1.0;
  } else if (m > 1.0) {
    // Keeps the numerator of the smaller coefficient near 65536: for m = 1.5 the den is
    // trunc(43691.17) = 43691, and 1.5 * 43691 rounds to 65537.
    dd = 65536.0 / m + 0.5;
  } else if (m > 1.0 / 65536.0) {
    // With a = 0.75 and b = 0 the den is 65536 and the numerator 49152; dividing by their common
    // 16384 gives (3, 0, 4).
    dd = 65536.0;
  } else {
    dd = 1.0 / m + 0.5;
  }
  // Clamps before the cast, because converting a double outside the range of the unsigned type is
  // undefined. m = 1e-300 would otherwise ask for a den of about 1e300.
  if (dd > 4294967295.0) {
    dd = 4294967295.0;
  }
  u32 d = static_cast<u32>(dd);
  // The den suits the smaller coefficient, so the larger numerator may not fit. For 0.5 and 100000
  // the den 65536 would need 6553600000, so it drops to trunc(2147483647 / 100000) = 21474. When
  // big is 2147483648 the quotient truncates to 0, and the den is held at 1.
  if (d > 1 && big * static_cast<double>(d) > 2147483647.0) {
    const double lowered = std::trunc(2147483647.0 / big);
    d = lowered < 1.0 ? 1u : static_cast<u32>(lowered);
  }
  auto round = [](double v) {
    // Rounds halves away from zero, since the cast truncates: 2.5 becomes 3 and -2.5 becomes -3.
    // The bounds are exclusive and one step wider than the type because truncation brings
    // 2147483647.5 back into range.
    const double r = v < 0 ? v - 0.5 : v + 0.5;
    if (!(r > -2147483649.0 && r < 2147483648.0)) {
      Fail("model: rounded numerator %.17g outside the 32-bit range", r);
    }
    return static_cast<i32>(r);
  };
  const i32 p = round(a * static_cast<double>(d));
  const i32 q = round(b * static_cast<double>(d));
  // The divisor is common to all three numbers, so the map stays the same. The divisions below
  // widen the numerators to 64 bits first; otherwise a negative numerator would be converted to
  // unsigned by the unsigned divisor.
  const u32 g = Gcd(Gcd(Mag(p), d), Gcd(Mag(q), d));
  return Fact{static_cast<i32>(static_cast<i64>(p) / g), static_cast<i32>(static_cast<i64>(q) / g),
              d / g};
}

// The map taking s0 to d0 and s1 to d1.
Fact FromRanges(i32 s0, i32 s1, i32 d0, i32 d1) {
  // Equal source ends would mean a division by zero. Equal destination ends would give a scale of
  // 0, and they are refused in the same way.
  if (s0 == s1 || d0 == d1) {
    throw ModelError{Err::kZeroDivide};
  }
  try {
    i32 x, y, z;
    // The ends are subtracted in the order that makes z positive, so it can serve as the den. For
    // (0, 640) onto (0, 480) this gives x = 480, y = 0 and z = 640, which reduce by 160 to (3, 0,
    // 4).
    if (s0 > s1) {
      x = Sub(d0, d1);
      y = Sub(Mul(s0, d1), Mul(d0, s1));
      z = Sub(s0, s1);
    } else {
      x = Sub(d1, d0);
      y = Sub(Mul(d0, s1), Mul(s0, d1));
      z = Sub(s1, s0);
    }
    const u32 g = Gcd(Gcd(Mag(x), static_cast<u32>(z)), Gcd(Mag(y), static_cast<u32>(z)));
    const Fact f{static_cast<i32>(x / static_cast<i64>(g)),
                 static_cast<i32>(y / static_cast<i64>(g)), static_cast<u32>(z) / g};
    // Independent of the steps above: the exact factor maps both ends exactly, in lowest terms.
    if (static_cast<i64>(f.a) * s0 + f.b != static_cast<i64>(d0) * f.d ||
        static_cast<i64>(f.a) * s1 + f.b != static_cast<i64>(d1) * f.d || f.d < 1 ||
        Gcd(Gcd(Mag(f.a), f.d), Gcd(Mag(f.b), f.d)) != 1) {
      Fail("model: exact factor (%d, %d, %u) does not map (%d, %d) onto (%d, %d)", f.a, f.b, f.d,
           s0, s1, d0, d1);
    }
    return f;
  } catch (const Overflow&) {
    // Reached when a step overflows, even if the reduced factor would have fitted: mapping
    // (100000, 200000) onto itself overflows in the products, and FromDouble then recovers (1, 0,
    // 1). The differences are exact because they are taken in 64 bits; the products and quotients
    // follow a fixed order so that the rounding agrees with the library.
    const double q = static_cast<double>(static_cast<i64>(s0) - s1);
    const double a = static_cast<double>(static_cast<i64>(d0) - d1) / q;
    const double p0 = static_cast<double>(s0) * static_cast<double>(d1);
    const double p1 = static_cast<double>(s1) * static_cast<double>(d0);
    return FromDouble(a, (p0 - p1) / q);
  }
}

// The rounding rules written directly as rationals in 128 bits: nearest is floor(f(v) + 1/2),
// a tie going up; centre is floor(f(v + 1/2)). Only the low 32 bits of the result are kept.
i32 MapInt(const Fact& f, i32 v, int mode) {
  // The den is read before it is tested, so a den that cannot be read is reported as
  // xfol_castoverflow.
  const i32 den = ReadDen(f);
  if (den == 0) {
    throw ModelError{Err::kZeroDivide};
  }
  const WideInt a(f.a), b(f.b), d(den), x(v);
  // Both forms are numerators over 2 * den, which avoids fractions. With f = 3x / 4 and v = 2,
  // nearest gives (12 + 4) / 8 = 2, the tie at 1.5 going up, while centre gives 15 / 8, whose
  // floor is 1. Floor matters below zero: for v = -2 the results are -1 and -2.
  const WideInt num = (mode & 0x10) ? WideInt(2) * (a * x + b) + d  // f(v) + 1/2
                                    : a * (WideInt(2) * x + WideInt(1)) + WideInt(2) * b;
  return WideInt::FloorDiv(num, WideInt(2) * d).Low32();
}

// The same for g(v) = (den v - b) / a.
i32 RevMapInt(const Fact& f, i32 v, int mode) {
  const i32 den = ReadDen(f);
  // Tested after the den has been read, so a factor with both an unreadable den and anum 0 reports
  // xfol_castoverflow.
  if (f.a == 0) {
    throw ModelError{Err::kZeroDivide};
  }
  const WideInt a(f.a), b(f.b), d(den), x(v);
  const WideInt num = (mode & 0x10) ? WideInt(2) * (d * x - b) + a  // g(v) + 1/2
                                    : d * (WideInt(2) * x + WideInt(1)) - WideInt(2) * b;
  // The divisor takes the sign of anum and may be negative; the result must still be the floor of
  // the true quotient. With f = 3x / 4 and v = 76 in nearest mode, 611 / 6 gives 101, the value
  // that maps to 76.
  return WideInt::FloorDiv(num, WideInt(2) * a).Low32();
}

// The steps are separate and in a fixed order because the result is compared bit for bit;
// rearranging them could change the last bit. No mode applies to doubles.
double MapDouble(const Fact& f, double v) {
  const double den = static_cast<double>(ReadDen(f));
  const double t = static_cast<double>(f.a) * v;
  const double u = t + static_cast<double>(f.b);
  return u / den;
}

// Unlike RevMapInt, this does not refuse anum 0: the floating-point division then yields an
// infinity or a NaN, and the library must return the same without an error.
double RevMapDouble(const Fact& f, double v) {
  const double den = static_cast<double>(ReadDen(f));
  const double t = den * v;
  const double u = t - static_cast<double>(f.b);
  return u / static_cast<double>(f.a);
}

// The two readings of floor and ceil of a mapped range end: the low 32 bits of the exact floor
// (or ceil), and the documented one that adjusts the low 32 bits of the truncated value by
// comparing them with the double. They differ only for values outside the 32-bit range, where
// the result is not defined beyond "32 bits of it"; either is accepted there.
struct Rounded {
  i32 exact;
  i32 literal;
};
Rounded FloorCeil(double v, bool up) {
  // Excludes what a signed 64-bit value cannot hold, since the cast below would be undefined for
  // it. The lower bound -2^63 is allowed, while 2^63 itself is not.
  if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
    throw ModelError{Err::kCastOverflow};
  }
  const i64 t = static_cast<i64>(v);
  const double fl = std::floor(v);
  const double ce = std::ceil(v);
  Rounded r;
  const double exact = up ? ce : fl;
  // exact lies in [-2^63, 2^63] and is integral; 2^63 itself only as a ceil, whose low bits are 0.
  r.exact = exact >= 9223372036854775808.0 ? 0 : Low32(static_cast<i64>(exact));
  const i32 w = Low32(t);
  u32 lit = static_cast<u32>(w);
  // The cast truncated towards zero, so a negative fraction ends up too high: -2.5 gives -2, which
  // is above -2.5 and is lowered to -3. Past 32 bits the comparison uses the cut-down value, so a
  // ceil of exactly 2^32 gives 0 in the exact reading and 1 in this one.
  if (!up && static_cast<double>(w) > v) {
    lit -= 1;
  }
  if (up && static_cast<double>(w) < v) {
    lit += 1;
  }
  r.literal = static_cast<i32>(lit);
  return r;
}

// An integer range mapped in a mode; the double path only for exactly 0x30 and 0x40.
struct RangeResult {
  Rounded start;
  Rounded end;
};
RangeResult MapRange(const Fact& f, i32 s, i32 e, int mode, bool rev) {
  RangeResult out;
  if (mode == 0x30 || mode == 0x40) {
    // Modes 0x30 and 0x40 use the double mapping, so a reverse map through anum 0 reports no zero
    // divide here. It fails in FloorCeil with xfol_castoverflow instead, because the value is not
    // finite.
    const double ds = rev ? RevMapDouble(f, s) : MapDouble(f, s);
    const double de = rev ? RevMapDouble(f, e) : MapDouble(f, e);
    // Both ends are tested before either is stored.
    if (mode == 0x40 && ds > de) {
      // Mode 0x40 puts a flipped range back in order before widening it outwards: f(x) = -x takes
      // (1, 5) to -1 and -5, and the result is (-5, -1).
      out.start = FloorCeil(de, false);
      out.end = FloorCeil(ds, true);
    } else {
      // In mode 0x30 the ends keep their places even when the map reverses them, so the start is
      // still floored and the end still raised.
      out.start = FloorCeil(ds, false);
      out.end = FloorCeil(de, true);
    }
    return out;
  }
  const i32 ms = rev ? RevMapInt(f, s, mode) : MapInt(f, s, mode);
  const i32 me = rev ? RevMapInt(f, e, mode) : MapInt(f, e, mode);
  // An integer mapping has a single defined result, so both readings are the same and
  // ExpectRounded demands an exact match.
  out.start = Rounded{ms, ms};
  out.end = Rounded{me, me};
  return out;
}

// l(r(x)): exact where every guarded step fits, else from doubles.
Fact Compose(const Fact& l, const Fact& r) {
  try {
    // Substituting r into l gives (l.a * r.a * x + l.a * r.b + l.b * r.d) / (l.d * r.d). With l =
    // 3x / 4 and r = (2x + 1) / 3 the raw numbers are 6, 3 and 12, which reduce by 3 to (2, 1, 4).
    const i32 A = Mul(l.a, r.a);
    const i32 B1 = Mul(l.a, r.b);
    const i32 t = ToSigned(r.d);
    const i32 B2 = Mul(l.b, t);
    const i32 B = Add(B2, B1);
    // Only the den of r has to fit the signed type. A den of l above 2^31 - 1 can therefore pass
    // through the exact path, for example when r.d is 1, whereas the same den in r forces the
    // fallback, where reading it throws.
    const u32 D = UMul(l.d, r.d);
    // The guarded negation sends a product of exactly kMin32 to the fallback, although the value
    // itself fits.
    const u32 absA = A > 0 ? static_cast<u32>(A) : static_cast<u32>(Neg(A));
    const u32 absB = B > 0 ? static_cast<u32>(B) : static_cast<u32>(Neg(B));
    const u32 g = Gcd(Gcd(absA, D), Gcd(absB, D));
    return Fact{static_cast<i32>(A / static_cast<i64>(g)),
                static_cast<i32>(B / static_cast<i64>(g)), D / g};
  } catch (const Overflow&) {
    // The inner scale multiplies both terms, and the sums and products keep this order so that
    // FromDouble receives the same bits as in the library.
    const double s = Geta(l);
    const double c = Getb(r) * s;
    const double offset = Getb(l) + c;
    const double scale = Geta(r) * s;
    return FromDouble(scale, offset);
  }
}

Fact Invert(int n, const Fact& f) {
  if (n != 1) {
    throw ModelError{Err::kBadNumber};
  }
  if (f.a == 0) {
    throw ModelError{Err::kZeroDivide};
  }
  try {
    // Solving y = (a * x + b) / d for x gives (d * y - b) / a. The sign moves to the numerators so
    // that the new den is positive. The same three numbers are reused, so lowest terms are kept:
    // (3, 0, 4) becomes (4, 0, 3).
    if (f.a > 0) {
      return Fact{ToSigned(f.d), Sub(0, f.b), static_cast<u32>(f.a)};
    }
    return Fact{Neg(ToSigned(f.d)), f.b, static_cast<u32>(Sub(0, f.a))};
  } catch (const Overflow&) {
    // If the den was what overflowed, reading it again throws and the caller sees
    // xfol_castoverflow. When kMin32 could not be negated, the approximation goes ahead.
    const double den = static_cast<double>(ReadDen(f));
    const double scale = den / static_cast<double>(f.a);
    const double offset = -static_cast<double>(f.b) / static_cast<double>(f.a);
    return FromDouble(scale, offset);
  }
}

// x -> f(x - n); *exact says which path was taken.
Fact Shift(const Fact& f, i32 n, int* exact) {
  try {
    // f(x - n) equals (a * x + b - a * n) / d, so only the offset changes. The den is not read on
    // this path, which lets a factor with an unreadable den be shifted; the fallback reads it
    // through Geta and throws.
    const i32 t = Mul(f.a, n);
    const Fact out{f.a, Sub(f.b, t), f.d};
    *exact = 1;
    return out;
  } catch (const Overflow&) {
    const double s = Geta(f);
    const double offset = Getb(f) - static_cast<double>(n) * s;
    const Fact out = FromDouble(s, offset);
    *exact = 0;
    return out;
  }
}

// The dens are read only when both numerators agree, so an unreadable den causes an error only in
// that case. Fields are compared, not values of the map.
int Equal(const Fact& p, const Fact& q) {
  if (p.a != q.a || p.b != q.b) {
    return 0;
  }
  return ReadDen(p) == ReadDen(q) ? 1 : 0;
}

// Runs a model computation, turning its reported error into an Err.
template <typename F>
Err Model(F&& f) {
  // Whatever the computation stored before it threw stays stored, and the transform checks rely on
  // that to predict partly finished operations. Overflow is not caught here, so the function that
  // uses the guarded steps must handle it.
  try {
    f();
    return Err::kNone;
  } catch (const ModelError& e) {
    return e.err;
  }
}

// --- Comparing the library with the model ---------------------------------------------------

bool SameDouble(double x, double y) {
  // Any NaN matches any other, since its sign and payload are not part of the result. Otherwise
  // the bits must agree, so 0.0 and -0.0 count as different.
  if (std::isnan(x) && std::isnan(y)) {
    return true;
  }
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Reads the library's fields through its public members. The numerators can be compared whatever
// the den is, and they are checked first.
void CheckFactor(const XFFACT& lib, const Fact& ref, const char* what) {
  if (lib.anum() != ref.a || lib.bnum() != ref.b) {
    Fail("%s: library has anum %d bnum %d, reference (%d, %d, %u)", what,
         static_cast<int>(lib.anum()), static_cast<int>(lib.bnum()), ref.a, ref.b, ref.d);
  }
  qzxf_ulong den = 0;
  double a = 0, b = 0;
  const Err e1 = Call([&] { den = lib.den(); });
  const Err e2 = Call([&] { a = lib.geta(); });
  const Err e3 = Call([&] { b = lib.getb(); });
  // A den this large cannot be read from the library, so the check is that all three readers
  // refuse it; its actual value stays uncompared at this point.
  if (ref.d > static_cast<u32>(kMax32)) {
    ExpectErr(e1, Err::kCastOverflow, "den() of a den above 2^31 - 1");
    ExpectErr(e2, Err::kCastOverflow, "geta() of a den above 2^31 - 1");
    ExpectErr(e3, Err::kCastOverflow, "getb() of a den above 2^31 - 1");
    return;
  }
  ExpectErr(e1, Err::kNone, "den()");
  ExpectErr(e2, Err::kNone, "geta()");
  ExpectErr(e3, Err::kNone, "getb()");
  if (den != ref.d) {
    Fail("%s: library has den %u, reference (%d, %d, %u)", what, static_cast<unsigned>(den), ref.a,
         ref.b, ref.d);
  }
  if (!SameDouble(a, Geta(ref)) || !SameDouble(b, Getb(ref))) {
    Fail("%s: geta/getb %.17g %.17g, reference %.17g %.17g", what, a, b, Geta(ref), Getb(ref));
  }
}

// --- Slots ----------------------------------------------------------------------------------

constexpr int kFactors = 4;
// Slot numbers are taken modulo these small counts, so destination and operands often coincide,
// which exercises calls such as f1 = f1 * f1.
constexpr int kTransforms = 3;

struct Trans {
  Fact x;
  Fact y;
};

// Holds each library object beside its model. Between operations ref[i] must describe lib[i], and
// tref[i] must describe tlib[i]; an operation that changes one side has to change the other in the
// same way.
struct State {
  XFFACT lib[kFactors];
  Fact ref[kFactors];
  QZXFORM tlib[kTransforms];
  Trans tref[kTransforms];

  // The library slots rely on their default constructors, and the model must mirror them: a
  // default factor is (1, 1, 1), that is x + 1, while a default transform is the identity on both
  // axes.
  State() {
    for (int i = 0; i < kFactors; ++i) {
      ref[i] = Fact{1, 1, 1};
    }
    for (int i = 0; i < kTransforms; ++i) {
      tref[i] = Trans{Fact{1, 0, 1}, Fact{1, 0, 1}};
    }
  }
  // Compares the whole state, not just the slot last used, so a write that strays into another
  // slot or changes an operand is noticed.
  void Check() const {
    for (int i = 0; i < kFactors; ++i) {
      CheckFactor(lib[i], ref[i], "factor slot");
    }
    for (int i = 0; i < kTransforms; ++i) {
      CheckFactor(tlib[i].GetXFactor(), tref[i].x, "transform slot, x factor");
      CheckFactor(tlib[i].GetYFactor(), tref[i].y, "transform slot, y factor");
    }
  }
};

// Any of the bits 0x70 sets one mode for both axes. Without them, bits 0 and 1 choose the x mode
// and bits 2 and 3 the y mode: option 0x06 gives 0x30 for x and 0x20 for y.
void ExtractOptions(int option, int* xmode, int* ymode) {
  if (option & 0x70) {
    *xmode = *ymode = option & 0x70;
  } else {
    *xmode = 0x10 * (1 + (option & 3));
    *ymode = 0x10 * (1 + ((option >> 2) & 3));
  }
}

void ExpectRounded(i32 got, const Rounded& want, const char* what) {
  if (got != want.exact && got != want.literal) {
    Fail("%s: library gave %d, reference %d", what, got, want.exact);
  }
}

// --- Factor operations ----------------------------------------------------------------------

void FactorFromRanges(State& s, Input& in) {
  // The pattern the slot operations share: decode, trace, run the model, run the library, compare
  // errors, then update the model. When construction throws, the assignment does not take place,
  // so the old factor must remain and the model slot is left alone.
  const int k = in.Byte() % kFactors;
  const i32 s0 = in.Operand(), s1 = in.Operand(), d0 = in.Operand(), d1 = in.Operand();
  Trace("f%d = XFFACT(%d, %d, %d, %d)", k, s0, s1, d0, d1);
  Fact want{};
  const Err we = Model([&] { want = FromRanges(s0, s1, d0, d1); });
  const Err ge = Call([&] { s.lib[k] = XFFACT(s0, s1, d0, d1); });
  ExpectErr(ge, we, "XFFACT(s0, s1, d0, d1)");
  if (we == Err::kNone) {
    s.ref[k] = want;
  }
}

void FactorFromDoubles(State& s, Input& in) {
  const int k = in.Byte() % kFactors;
  const double a = in.Real(), b = in.Real();
  Trace("f%d = XFFACT(%.17g, %.17g)", k, a, b);
  Fact want{};
  const Err we = Model([&] { want = FromDouble(a, b); });
  const Err ge = Call([&] { s.lib[k] = XFFACT(a, b); });
  ExpectErr(ge, we, "XFFACT(double, double)");
  if (we == Err::kNone) {
    s.ref[k] = want;
  }
}

void FactorMapInt(State& s, Input& in) {
  const int k = in.Byte() % kFactors;
  const bool rev = in.Byte() & 1;
  const int mode = in.Mode();
  const i32 v0 = in.Operand();
  Trace("f%d.%s(long %d, mode 0x%x)", k, rev ? "RevXForm" : "XForm", v0, mode);
  i32 want = 0;
  const Err we =
      Model([&] { want = rev ? RevMapInt(s.ref[k], v0, mode) : MapInt(s.ref[k], v0, mode); });
  qzxf_long v = v0;
  const Err ge = Call([&] {
    if (rev) {
      s.lib[k].RevXForm(v, mode);
    } else {
      s.lib[k].XForm(v, mode);
    }
  });
  ExpectErr(ge, we, "integer XForm/RevXForm");
  // The library maps v in place, and a failing call must leave it at its original value.
  const i32 expect = we == Err::kNone ? want : v0;
  if (v != expect) {
    Fail("integer %s of %d in mode 0x%x: library %d, reference %d", rev ? "RevXForm" : "XForm", v0,
         mode, static_cast<int>(v), expect);
  }
}

void FactorMapDouble(State& s, Input& in) {
  const int k = in.Byte() % kFactors;
  const bool rev = in.Byte() & 1;
  const bool range = in.Byte() & 1;
  // Both values are read even when only one is mapped, so the form chosen does not shift the
  // meaning of the input bytes that follow.
  const double v0 = in.Real(), v1 = in.Real();
  Trace("f%d.%s(double%s %.17g, %.17g)", k, rev ? "RevXForm" : "XForm", range ? " range" : "", v0,
        v1);
  double w0 = v0, w1 = v1;
  // The only error here comes from reading the den, which both mappings share. Computing the
  // second value in the single-value form therefore cannot add an error that the library would not
  // report.
  const Err we = Model([&] {
    w0 = rev ? RevMapDouble(s.ref[k], v0) : MapDouble(s.ref[k], v0);
    w1 = rev ? RevMapDouble(s.ref[k], v1) : MapDouble(s.ref[k], v1);
  });
  if (we != Err::kNone) {
    w0 = v0;
    w1 = v1;
  }
  if (range) {
    QZ_RANGED r(v0, v1);
    const Err ge = Call([&] {
      if (rev) {
        s.lib[k].RevXForm(r);
      } else {
        s.lib[k].XForm(r);
      }
    });
    ExpectErr(ge, we, "QZ_RANGED XForm/RevXForm");
    if (!SameDouble(r.start, w0) || !SameDouble(r.end, w1)) {
      Fail("QZ_RANGED map: library (%.17g, %.17g), reference (%.17g, %.17g)", r.start, r.end, w0,
           w1);
    }
  } else {
    double v = v0;
    const Err ge = Call([&] {
      if (rev) {
        s.lib[k].RevXForm(v);
      } else {
        s.lib[k].XForm(v);
      }
    });
    ExpectErr(ge, we, "double XForm/RevXForm");
    if (!SameDouble(v, w0)) {
      Fail("double map of %.17g: library %.17g, reference %.17g", v0, v, w0);
    }
  }
}

void FactorMapRange(State& s, Input& in) {
  const int k = in.Byte() % kFactors;
  const bool rev = in.Byte() & 1;
  const int mode = in.Mode();
  const i32 s0 = in.Operand(), e0 = in.Operand();
  Trace("f%d.%s(QZ_RANGE %d, %d, mode 0x%x)", k, rev ? "RevXForm" : "XForm", s0, e0, mode);
  RangeResult want{};
  const Err we = Model([&] { want = MapRange(s.ref[k], s0, e0, mode, rev); });
  QZ_RANGE r(s0, e0);
  const Err ge = Call([&] {
    if (rev) {
      s.lib[k].RevXForm(r, mode);
    } else {
      s.lib[k].XForm(r, mode);
    }
  });
  ExpectErr(ge, we, "QZ_RANGE XForm/RevXForm");
  // A failing range map must leave both ends as they were, even if the first end could have been
  // mapped.
  if (we != Err::kNone) {
    if (r.start != s0 || r.end != e0) {
      Fail("QZ_RANGE changed by a failing map: (%d, %d) became (%d, %d)", s0, e0,
           static_cast<int>(r.start), static_cast<int>(r.end));
    }
    return;
  }
  ExpectRounded(r.start, want.start, "QZ_RANGE start");
  ExpectRounded(r.end, want.end, "QZ_RANGE end");
}

void FactorCompose(State& s, Input& in) {
  const int dst = in.Byte() % kFactors;
  const int l = in.Byte() % kFactors;
  const int r = in.Byte() % kFactors;
  const bool inPlace = in.Byte() & 1;
  Fact want{};
  if (inPlace) {
    Trace("f%d *= f%d", l, r);
    // The result is built apart from the slots and stored only on success, so the model gives the
    // right answer when l and r are the same slot and keeps the old factor after an error.
    const Err we = Model([&] { want = Compose(s.ref[l], s.ref[r]); });
    const Err ge = Call([&] { s.lib[l] *= s.lib[r]; });
    ExpectErr(ge, we, "XFFACT operator*=");
    if (we == Err::kNone) {
      s.ref[l] = want;
    }
  } else {
    Trace("f%d = f%d * f%d", dst, l, r);
    const Err we = Model([&] { want = Compose(s.ref[l], s.ref[r]); });
    const Err ge = Call([&] { s.lib[dst] = s.lib[l] * s.lib[r]; });
    ExpectErr(ge, we, "XFFACT operator*");
    if (we == Err::kNone) {
      s.ref[dst] = want;
    }
  }
}

void FactorInvert(State& s, Input& in) {
  const int dst = in.Byte() % kFactors;
  const int src = in.Byte() % kFactors;
  const std::uint8_t nk = in.Byte();
  // Most bytes choose the valid numerator 1. The range 0xE0 to 0xEF gives -1 to 2, and the rest
  // take a full random word, so the refusal of other numerators is tested without crowding out
  // real inversions.
  const int n =
      nk < 0xE0 ? 1 : (nk < 0xF0 ? static_cast<int>(nk & 3) - 1 : static_cast<int>(in.U32()));
  Trace("f%d = %d / f%d", dst, n, src);
  Fact want{};
  const Err we = Model([&] { want = Invert(n, s.ref[src]); });
  const Err ge = Call([&] { s.lib[dst] = n / s.lib[src]; });
  ExpectErr(ge, we, "XFFACT operator/");
  if (we == Err::kNone) {
    s.ref[dst] = want;
  }
}

void FactorShift(State& s, Input& in) {
  const int k = in.Byte() % kFactors;
  const i32 n = in.Operand();
  Trace("f%d.shift(%d)", k, n);
  Fact want{};
  int wantExact = -1;
  const Err we = Model([&] { want = Shift(s.ref[k], n, &wantExact); });
  int got = -1;
  const Err ge = Call([&] { got = s.lib[k].shift(n); });
  ExpectErr(ge, we, "XFFACT shift");
  if (we == Err::kNone) {
    // The return value tells the caller whether the shift was exact (1) or approximated (0), so it
    // is checked separately from the fields.
    if (got != wantExact) {
      Fail("shift(%d) returned %d, reference %d", n, got, wantExact);
    }
    s.ref[k] = want;
  }
}

void FactorCompare(State& s, Input& in) {
  const int p = in.Byte() % kFactors;
  const int q = in.Byte() % kFactors;
  Trace("f%d == f%d", p, q);
  int want = -1;
  const Err we = Model([&] { want = Equal(s.ref[p], s.ref[q]); });
  int eq = -1, ne = -1;
  const Err ge1 = Call([&] { eq = (s.lib[p] == s.lib[q]); });
  const Err ge2 = Call([&] { ne = (s.lib[p] != s.lib[q]); });
  ExpectErr(ge1, we, "XFFACT operator==");
  ExpectErr(ge2, we, "XFFACT operator!=");
  // The inequality must be the exact complement, and it must raise the same errors as the
  // equality.
  if (we == Err::kNone && (eq != want || ne != 1 - want)) {
    Fail("== gave %d and != gave %d, reference ==: %d", eq, ne, want);
  }
}

void FactorCopy(State& s, Input& in) {
  const int dst = in.Byte() % kFactors;
  const int src = in.Byte() % kFactors;
  const std::uint8_t kind = in.Byte() % 3;
  if (kind == 0) {
    Trace("f%d = f%d", dst, src);
    s.lib[dst] = s.lib[src];
    s.ref[dst] = s.ref[src];
  } else if (kind == 1) {
    Trace("f%d = XFFACT()", dst);
    s.lib[dst] = XFFACT();
    s.ref[dst] = Fact{1, 1, 1};
  } else {
    // A factor allocated through the library's allocation base.
    Trace("f%d = *new XFFACT(f%d)", dst, src);
    XFFACT* heap = new XFFACT(s.lib[src]);
    s.lib[dst] = *heap;
    delete heap;
    s.ref[dst] = s.ref[src];
  }
}

// --- Transform operations -------------------------------------------------------------------

tagRECT Rect(Input& in) {
  // Each side is read in its own statement, which fixes the order of the input bytes. Nothing
  // sorts the sides, so empty and reversed rectangles come up as well.
  tagRECT r;
  r.left = in.Operand();
  r.top = in.Operand();
  r.right = in.Operand();
  r.bottom = in.Operand();
  return r;
}

void TransformBuild(State& s, Input& in) {
  const int k = in.Byte() % kTransforms;
  if (in.Byte() & 1) {
    Trace("t%d = QZXFORM()", k);
    s.tlib[k] = QZXFORM();
    s.tref[k] = Trans{Fact{1, 0, 1}, Fact{1, 0, 1}};
    return;
  }
  const tagRECT src = Rect(in), dst = Rect(in);
  Trace("t%d = QZXFORM({%d,%d,%d,%d}, {%d,%d,%d,%d})", k, src.left, src.top, src.right, src.bottom,
        dst.left, dst.top, dst.right, dst.bottom);
  Trans want{};
  // The x axis is built first, so if the axes fail with different errors, the one from x is
  // expected.
  const Err we = Model([&] {
    want.x = FromRanges(src.left, src.right, dst.left, dst.right);
    want.y = FromRanges(src.top, src.bottom, dst.top, dst.bottom);
  });
  const Err ge = Call([&] { s.tlib[k] = QZXFORM(src, dst); });
  ExpectErr(ge, we, "QZXFORM(src, dst)");
  if (we == Err::kNone) {
    s.tref[k] = want;
  }
}

void TransformPoint(State& s, Input& in) {
  const int k = in.Byte() % kTransforms;
  const bool rev = in.Byte() & 1;
  const int option = in.Option();
  const i32 x0 = in.Operand(), y0 = in.Operand();
  Trace("t%d.%s(point %d, %d, option 0x%x)", k, rev ? "RevXForm" : "XForm", x0, y0, option);
  int xm, ym;
  ExtractOptions(option, &xm, &ym);
  const Trans& t = s.tref[k];
  i32 wx = x0, wy = y0;
  // The expected values start as the inputs and are replaced one at a time, so a failure in x
  // leaves both unchanged and a failure in y alone leaves only x mapped.
  const Err we = Model([&] {
    wx = rev ? RevMapInt(t.x, x0, xm) : MapInt(t.x, x0, xm);
    wy = rev ? RevMapInt(t.y, y0, ym) : MapInt(t.y, y0, ym);
  });
  tagPOINT p;
  p.x = x0;
  p.y = y0;
  const Err ge = Call([&] {
    if (rev) {
      s.tlib[k].RevXForm(p, option);
    } else {
      s.tlib[k].XForm(p, option);
    }
  });
  ExpectErr(ge, we, "QZXFORM point map");
  // x is written before y is mapped; wx already holds x's result if only y failed.
  if (p.x != wx || p.y != wy) {
    Fail("point map of (%d, %d): library (%d, %d), reference (%d, %d)", x0, y0,
         static_cast<int>(p.x), static_cast<int>(p.y), wx, wy);
  }
}

void TransformPointD(State& s, Input& in) {
  const int k = in.Byte() % kTransforms;
  const bool rev = in.Byte() & 1;
  const double x0 = in.Real(), y0 = in.Real();
  Trace("t%d.%s(QZ_POINTD %.17g, %.17g)", k, rev ? "RevXForm" : "XForm", x0, y0);
  const Trans& t = s.tref[k];
  double wx = x0, wy = y0;
  // As in the integer point map, x is finished before y is tried, and the expected point keeps a
  // mapped x when only the den of y is unreadable.
  const Err we = Model([&] {
    wx = rev ? RevMapDouble(t.x, x0) : MapDouble(t.x, x0);
    wy = rev ? RevMapDouble(t.y, y0) : MapDouble(t.y, y0);
  });
  QZ_POINTD p;
  p.x = x0;
  p.y = y0;
  const Err ge = Call([&] {
    if (rev) {
      s.tlib[k].RevXForm(p);
    } else {
      s.tlib[k].XForm(p);
    }
  });
  ExpectErr(ge, we, "QZXFORM QZ_POINTD map");
  if (!SameDouble(p.x, wx) || !SameDouble(p.y, wy)) {
    Fail("QZ_POINTD map: library (%.17g, %.17g), reference (%.17g, %.17g)", p.x, p.y, wx, wy);
  }
}

void TransformRect(State& s, Input& in) {
  const int k = in.Byte() % kTransforms;
  const bool rev = in.Byte() & 1;
  const int option = in.Option();
  const tagRECT r0 = Rect(in);
  Trace("t%d.%s(rect {%d,%d,%d,%d}, option 0x%x)", k, rev ? "RevXForm" : "XForm", r0.left, r0.top,
        r0.right, r0.bottom, option);
  int xm, ym;
  ExtractOptions(option, &xm, &ym);
  const Trans& t = s.tref[k];
  RangeResult wx{}, wy{};
  // Both axes are worked out before anything is compared, because a rectangle changes as a whole
  // or not at all, unlike a point. An error in x takes precedence over one in y.
  const Err we = Model([&] {
    wx = MapRange(t.x, r0.left, r0.right, xm, rev);
    wy = MapRange(t.y, r0.top, r0.bottom, ym, rev);
  });
  tagRECT r = r0;
  const Err ge = Call([&] {
    if (rev) {
      s.tlib[k].RevXForm(r, option);
    } else {
      s.tlib[k].XForm(r, option);
    }
  });
  ExpectErr(ge, we, "QZXFORM rectangle map");
  if (we != Err::kNone) {
    if (std::memcmp(&r, &r0, sizeof r) != 0) {
      Fail("a failing rectangle map changed the rectangle");
    }
    return;
  }
  ExpectRounded(r.left, wx.start, "rect left");
  ExpectRounded(r.right, wx.end, "rect right");
  ExpectRounded(r.top, wy.start, "rect top");
  ExpectRounded(r.bottom, wy.end, "rect bottom");
}

void TransformRectD(State& s, Input& in) {
  const int k = in.Byte() % kTransforms;
  const bool rev = in.Byte() & 1;
  QZ_RECTD r0;
  r0.left = in.Real();
  r0.top = in.Real();
  r0.right = in.Real();
  r0.bottom = in.Real();
  Trace("t%d.%s(QZ_RECTD %.17g, %.17g, %.17g, %.17g)", k, rev ? "RevXForm" : "XForm", r0.left,
        r0.top, r0.right, r0.bottom);
  const Trans& t = s.tref[k];
  QZ_RECTD w = r0;
  const Err we = Model([&] {
    auto map = [&](const Fact& f, double v) { return rev ? RevMapDouble(f, v) : MapDouble(f, v); };
    // The four sides are gathered in a temporary and copied to w only at the end, so w still
    // equals the input if any of them throws. The check below then demands an unchanged rectangle.
    QZ_RECTD m;
    m.left = map(t.x, r0.left);
    m.right = map(t.x, r0.right);
    m.top = map(t.y, r0.top);
    m.bottom = map(t.y, r0.bottom);
    w = m;
  });
  QZ_RECTD r = r0;
  const Err ge = Call([&] {
    if (rev) {
      s.tlib[k].RevXForm(r);
    } else {
      s.tlib[k].XForm(r);
    }
  });
  ExpectErr(ge, we, "QZXFORM QZ_RECTD map");
  if (!SameDouble(r.left, w.left) || !SameDouble(r.top, w.top) || !SameDouble(r.right, w.right) ||
      !SameDouble(r.bottom, w.bottom)) {
    Fail("QZ_RECTD map differs from the reference");
  }
}

void TransformCompose(State& s, Input& in) {
  const int dst = in.Byte() % kTransforms;
  const int a = in.Byte() % kTransforms;
  const int b = in.Byte() % kTransforms;
  if (in.Byte() & 1) {
    Trace("t%d *= t%d", a, b);
    // A copy, so the right operand stays fixed while t is being changed when a and b are the same
    // slot.
    const Trans other = s.tref[b];
    Trans& t = s.tref[a];
    // x first; a failing y product leaves x changed.
    Fact nx{}, ny{};
    const Err we = Model([&] {
      nx = Compose(t.x, other.x);
      t.x = nx;
      ny = Compose(t.y, other.y);
      t.y = ny;
    });
    // There is no rollback after an error: the model keeps the state its own steps reached, and
    // the next Check requires the library to have stopped at the same point.
    const Err ge = Call([&] { s.tlib[a] *= s.tlib[b]; });
    ExpectErr(ge, we, "QZXFORM operator*=");
  } else {
    Trace("t%d = t%d * t%d", dst, a, b);
    Trans want{};
    // Here y is computed before x, the reverse of the in-place form, which decides the error
    // expected when both products fail. Nothing is stored unless both succeed.
    const Err we = Model([&] {
      want.y = Compose(s.tref[a].y, s.tref[b].y);
      want.x = Compose(s.tref[a].x, s.tref[b].x);
    });
    const Err ge = Call([&] { s.tlib[dst] = s.tlib[a] * s.tlib[b]; });
    ExpectErr(ge, we, "QZXFORM operator*");
    if (we == Err::kNone) {
      s.tref[dst] = want;
    }
  }
}

void TransformInvert(State& s, Input& in) {
  const int dst = in.Byte() % kTransforms;
  const int src = in.Byte() % kTransforms;
  const std::uint8_t nk = in.Byte();
  const int n = nk < 0xE0 ? 1 : static_cast<int>(nk & 3) - 1;
  Trace("t%d = %d / t%d", dst, n, src);
  Trans want{};
  // As in the product, y comes first, so its error is the one expected if the two axes would fail
  // differently.
  const Err we = Model([&] {
    want.y = Invert(n, s.tref[src].y);
    want.x = Invert(n, s.tref[src].x);
  });
  const Err ge = Call([&] { s.tlib[dst] = n / s.tlib[src]; });
  ExpectErr(ge, we, "QZXFORM operator/");
  if (we == Err::kNone) {
    s.tref[dst] = want;
  }
}

void TransformShift(State& s, Input& in) {
  const int k = in.Byte() % kTransforms;
  const int which = in.Byte() % 3;
  // Both distances are read even if one axis is shifted, which keeps the layout of the input the
  // same for the three variants.
  const i32 dx = in.Operand(), dy = in.Operand();
  Trans& t = s.tref[k];
  int want = -1, got = -1;
  Err we, ge;
  if (which == 0) {
    Trace("t%d.shiftx(%d)", k, dx);
    we = Model([&] {
      int e;
      t.x = Shift(t.x, dx, &e);
      want = e;
    });
    ge = Call([&] { got = s.tlib[k].shiftx(dx); });
  } else if (which == 1) {
    Trace("t%d.shifty(%d)", k, dy);
    we = Model([&] {
      int e;
      t.y = Shift(t.y, dy, &e);
      want = e;
    });
    ge = Call([&] { got = s.tlib[k].shifty(dy); });
  } else {
    Trace("t%d.shift(%d, %d)", k, dx, dy);
    // x is stored before y is tried, so a failing y shift leaves x moved. The combined result is 1
    // only if both shifts were exact; one approximated axis makes it 0.
    we = Model([&] {
      int ex, ey;
      t.x = Shift(t.x, dx, &ex);
      t.y = Shift(t.y, dy, &ey);
      want = (ex == 1 && ey == 1) ? 1 : 0;
    });
    ge = Call([&] { got = s.tlib[k].shift(dx, dy); });
  }
  ExpectErr(ge, we, "QZXFORM shift");
  if (we == Err::kNone && got != want) {
    Fail("transform shift returned %d, reference %d", got, want);
  }
}

void TransformCompare(State& s, Input& in) {
  const int a = in.Byte() % kTransforms;
  const int b = in.Byte() % kTransforms;
  Trace("t%d == t%d", a, b);
  int want = -1;
  // The y factors are compared only if the x factors are equal, so an unreadable den in y raises
  // no error once x differs.
  const Err we =
      Model([&] { want = Equal(s.tref[a].x, s.tref[b].x) ? Equal(s.tref[a].y, s.tref[b].y) : 0; });
  int eq = -1, ne = -1;
  const Err ge1 = Call([&] { eq = (s.tlib[a] == s.tlib[b]); });
  const Err ge2 = Call([&] { ne = (s.tlib[a] != s.tlib[b]); });
  ExpectErr(ge1, we, "QZXFORM operator==");
  ExpectErr(ge2, we, "QZXFORM operator!=");
  if (we == Err::kNone && (eq != want || ne != 1 - want)) {
    Fail("transform == gave %d and != gave %d, reference ==: %d", eq, ne, want);
  }
}

void TransformMix(State& s, Input& in) {
  // Moves factors between the two kinds of slot: a transform built from rectangles made of a
  // factor's own images, or copied whole.
  const int k = in.Byte() % kTransforms;
  const int src = in.Byte() % kTransforms;
  Trace("t%d = t%d", k, src);
  // Source and destination may be the same slot, which makes this a self-assignment that must
  // change nothing.
  s.tlib[k] = s.tlib[src];
  s.tref[k] = s.tref[src];
  const int f = in.Byte() % kFactors;
  if (in.Byte() & 1) {
    Trace("f%d = t%d.GetXFactor()", f, k);
    // Passes a transform's factor on to the factor slots, where the later shifts, products and
    // comparisons can work on it.
    s.lib[f] = s.tlib[k].GetXFactor();
    s.ref[f] = s.tref[k].x;
  } else {
    Trace("f%d = t%d.GetYFactor()", f, k);
    s.lib[f] = s.tlib[k].GetYFactor();
    s.ref[f] = s.tref[k].y;
  }
}

}  // namespace

// Entry point that libFuzzer calls once per input. The state is built afresh each time, so the
// result depends only on the bytes given and a failing input can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_traceCount = 0;
  Input in(data, size);
  State s;
  // Confirms that the default-constructed objects match the model before any operation runs;
  // otherwise a wrong default would be blamed on the first operation.
  s.Check();
  int ops = 0;
  // Stops at 256 operations, which bounds the time that one long input can take.
  while (!in.Done() && ops++ < 256) {
    // One byte picks the operation. Construction from ranges, integer mapping and range mapping
    // each own two of the twenty values, so they come up about twice as often as the operations
    // with one.
    switch (in.Byte() % 20) {
      case 0:
      case 1:
        FactorFromRanges(s, in);
        break;
      case 2:
        FactorFromDoubles(s, in);
        break;
      case 3:
      case 4:
        FactorMapInt(s, in);
        break;
      case 5:
        FactorMapDouble(s, in);
        break;
      case 6:
      case 7:
        FactorMapRange(s, in);
        break;
      case 8:
        FactorCompose(s, in);
        break;
      case 9:
        FactorInvert(s, in);
        break;
      case 10:
        FactorShift(s, in);
        break;
      case 11:
        FactorCompare(s, in);
        break;
      case 12:
        FactorCopy(s, in);
        break;
      case 13:
        TransformBuild(s, in);
        break;
      case 14:
        TransformPoint(s, in);
        break;
      case 15:
        TransformRect(s, in);
        break;
      case 16:
        if (in.Byte() & 1) {
          TransformPointD(s, in);
        } else {
          TransformRectD(s, in);
        }
        break;
      case 17:
        TransformCompose(s, in);
        break;
      case 18:
        if (in.Byte() & 1) {
          TransformInvert(s, in);
        } else {
          TransformCompare(s, in);
        }
        break;
      default:
        if (in.Byte() & 1) {
          TransformShift(s, in);
        } else {
          TransformMix(s, in);
        }
        break;
    }
    // Checking after each operation, rather than once at the end, makes a failure point at the
    // newest trace line.
    s.Check();
  }
  return 0;
}
