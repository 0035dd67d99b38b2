// XFFACT against an independent exact reference, over seeded random operands that stress the
// 32-bit boundaries (values near 0, +-1, +-2^15, +-2^16, +-2^31, every sign and parity) and the
// overflow fallbacks. The reference follows the exact steps in 128-bit integers to know exactly
// when a 32-bit intermediate overflows, checks exact results by what they mean (the map, lowest
// terms), and computes each fallback by its own double steps and the approximation rule.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone); the seed is
// also recorded as a test property.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "qzxform/factor.h"
#include "reference/wide_int.h"
#include "support/factor_fields.h"
#include "support/seed.h"

namespace {

using qzxf_ref::WideInt;
using qzxf_test::Fields;
using qzxf_test::FieldsOf;

// ---------------------------------------------------------------------------------------------
// Random operands.

// splitmix64: small, fast and the same on every platform, so a seed names the same inputs
// everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // The state steps by an odd constant, so it passes through all 2^64 values before it repeats.
  // The xor-shifts and odd multiplications only permute 64-bit values, and unsigned wraparound is
  // well defined, so no platform can give a different sequence.
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n > 0 (the bias of the modulus is irrelevant here).
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  // Both ends are included and lo must not exceed hi: Between(-8, 8) takes the remainder by 17, 0
  // to 16, and adds -8. With hi = lo - 1 the divisor would be 0.
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t s_;
};

// Keeps the low 32 bits as a signed value, so operands drawn just past a boundary come back at the
// other end: 2147483647 + 2 becomes -2147483647.
qzxf_long Wrap(std::int64_t v) {
  return WideInt(v).Low32();
}

// Picks one of six distributions with equal chance. Uniform 32-bit values alone would almost never
// come near 0 or a power of two, where the guarded steps change from fitting to overflowing.
qzxf_long RandomLong(Rng& rng) {
  // 46341 is the smallest integer whose square, 2147488281, exceeds 2^31 - 1, so the offsets of -2
  // to 2 added below land on both sides of that overflow.
  static const std::int64_t kCentres[] = {
      0,          1,     -1,     32768,      -32768,          65536,
      -65536,     46341, -46341, 2147483647, -2147483647 - 1, 1 << 30,
      -(1 << 30), 65535, 32767};
  switch (rng.Below(6)) {
    case 0:
      return Wrap(static_cast<std::int64_t>(rng.Next()));
    case 1:
      return static_cast<qzxf_long>(rng.Between(-8, 8));
    case 2: {
      const std::int64_t c = kCentres[rng.Below(sizeof(kCentres) / sizeof(kCentres[0]))];
      return Wrap(c + rng.Between(-2, 2));
    }
    case 3: {
      // The shift is done in 64 bits because it goes up to 31; 2^31 itself exists here and only
      // Wrap turns it into -2^31.
      const std::int64_t p = std::int64_t{1} << rng.Below(32);
      return Wrap((rng.Below(2) ? p : -p) + rng.Between(-2, 2));
    }
    case 4:
      return static_cast<qzxf_long>(rng.Between(-70000, 70000));
    default: {
      // A random magnitude: uniform bits below a random top bit.
      const std::uint32_t bits = rng.Below(32) + 1;
      // bits is 1 to 32, so the shift is 32 to 63 and never 64, which would be undefined. With
      // bits = 3 the magnitude is 0 to 7.
      const std::int64_t m = static_cast<std::int64_t>(rng.Next() >> (64 - bits));
      return Wrap(rng.Below(2) ? m : -m);
    }
  }
}

double RandomDouble(Rng& rng) {
  // The quarter steps beyond both ends of the 32-bit range are values that truncation would bring
  // back inside, yet FitsLong must refuse them. 5.0e-324 has an infinite reciprocal, which
  // exercises the cap on den.
  static const double kSpecials[] = {0.0,
                                     -0.0,
                                     1.0,
                                     -1.0,
                                     0.5,
                                     1.0 / 65536.0,
                                     65536.0,
                                     2147483647.0,
                                     2147483647.25,
                                     -2147483648.0,
                                     -2147483648.25,
                                     2147483648.0,
                                     1.0e-300,
                                     5.0e-324,
                                     3.0e-10,
                                     std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
  switch (rng.Below(5)) {
    case 0:
      return static_cast<double>(RandomLong(rng));
    case 1:
      // Scales a 32-bit integer down by 2^0 to 2^40, which is exact in double, so ties and exact
      // halves turn up often.
      return std::ldexp(static_cast<double>(RandomLong(rng)), -static_cast<int>(rng.Below(41)));
    case 2: {
      const qzxf_long d = RandomLong(rng);
      // A zero divisor is replaced so that this branch yields finite quotients; infinity and NaN
      // come from the table in the next branch.
      return static_cast<double>(RandomLong(rng)) / static_cast<double>(d == 0 ? 3 : d);
    }
    case 3:
      return kSpecials[rng.Below(sizeof(kSpecials) / sizeof(kSpecials[0]))];
    default: {
      // Dropping 11 bits leaves 53, the precision of a double, so both the conversion and the
      // division by 2^53 are exact and u stays below 1.
      const double u = static_cast<double>(rng.Next() >> 11) / 9007199254740992.0;  // [0, 1)
      const int e = static_cast<int>(rng.Between(-40, 31));
      return std::ldexp(rng.Below(2) ? u : -u, e);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Outcomes: a result or the class of the error thrown.

enum class Err { kNone, kCast, kZero, kBadNumber, kOther };

// Expect compares two of these results with ==, which compares pointers. Both sides must therefore
// come from this function, and the texts must differ from one another; a literal written at a call
// site need not match.
const char* Name(Err e) {
  switch (e) {
    case Err::kNone:
      return "no error";
    case Err::kCast:
      return "xfol_castoverflow";
    case Err::kZero:
      return "xfzerodivide";
    case Err::kBadNumber:
      return "xfbadnumber";
    default:
      return "another exception";
  }
}

// Runs f and names what it threw, each class caught by itself.
template <typename F>
Err Run(F f) {
  // The lambdas capture by reference, so f leaves its result in the caller's variables. After a
  // throw those variables keep what they held before the failed assignment, which is why callers
  // initialise them first.
  try {
    f();
  } catch (const xfol_castoverflow&) {
    return Err::kCast;
  } catch (const xfzerodivide&) {
    return Err::kZero;
  } catch (const xfbadnumber&) {
    return Err::kBadNumber;
  } catch (...) {
    // No reference computation expects kOther, so an unforeseen exception turns into a failed
    // comparison that still names the seed and the case, instead of ending the test.
    return Err::kOther;
  }
  return Err::kNone;
}

struct FactorOutcome {
  Err err;
  Fields f;
};

std::ostream& operator<<(std::ostream& os, const FactorOutcome& o) {
  if (o.err != Err::kNone) {
    return os << Name(o.err);
  }
  return os << o.f;
}

// The fields count only when both sides succeeded, so an expected error can carry empty fields. It
// also means that this comparison can't show whether a factor survived a throw; the callers check
// that separately.
bool operator==(const FactorOutcome& a, const FactorOutcome& b) {
  return a.err == b.err && (a.err != Err::kNone || a.f == b.f);
}

// A factor can hold a den up to 2^32 - 1, but reading it as a signed 32-bit value fails above this
// limit with xfol_castoverflow. The reference tests against it wherever a step has to read den.
constexpr qzxf_ulong kMaxReadableDen = 2147483647u;

// ---------------------------------------------------------------------------------------------
// The reference.

bool FitsLong(double v) {
  // Both limits are exact in double, so 2147483647.0 passes and 2147483647.25 does not. NaN and
  // the infinities are refused too.
  return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0;
}

// Lowest terms of (p, q, d), d > 0, through the wide gcd; gcd(0, 0, d) = d.
Fields Reduce(const WideInt& p, const WideInt& q, const WideInt& d) {
  // The gcd of the two pairwise gcds is the gcd of all three values. For example (4, -400, 12) has
  // g = 4 and becomes (1, -100, 3); since g divides each value, FloorDiv rounds nothing, even for
  // negatives.
  WideInt g = WideInt::Gcd(WideInt::Gcd(p, d), WideInt::Gcd(q, d));
  if (g.IsZero()) {
    g = WideInt(1);
  }
  // den is taken from the low word as unsigned because it may need all 32 bits: 2147488281 would
  // turn negative through Low32.
  return Fields{WideInt::FloorDiv(p, g).Low32(), WideInt::FloorDiv(q, g).Low32(),
                static_cast<qzxf_ulong>(WideInt::FloorDiv(d, g).lo())};
}

// The approximation of a * x + b: den from the smaller magnitude (the other one when a value is
// 0), capped at 2^32 - 1, lowered until the larger value times it fits 31 bits; numerators rounded
// half away from zero; lowest terms.
FactorOutcome RefApproximate(double a, double b) {
  // Both values are tested before any arithmetic, so everything below works on finite numbers
  // within the 32-bit range.
  if (!FitsLong(a) || !FitsLong(b)) {
    return {Err::kCast, {}};
  }
  const double ma = std::fabs(a), mb = std::fabs(b);
  const double larger = std::fmax(ma, mb);
  double m = std::fmin(ma, mb);
  if (m == 0.0) {
    m = larger;
  }
  // Reached with m still 0 only when both values are 0; without this return the last band below
  // would divide by zero.
  if (m == 0.0) {
    return {Err::kNone, {0, 0, 1}};
  }
  double d;
  // The den aims at about 16 bits of precision for the value that chose it. With m = 3, 65536 / 3
  // + 0.5 = 21845.83 truncates to 21845; above 65536 the integer part alone is precise enough and
  // den is 1.
  if (m > 65536.0) {
    d = 1.0;
  } else if (m > 1.0) {
    d = std::trunc(65536.0 / m + 0.5);
  } else if (m > 1.0 / 65536.0) {
    d = 65536.0;
  } else {
    // For m = 3e-10 this gives 3333333333.8, hence den 3333333333. The cap is applied while the
    // value is still a double, so an infinite reciprocal is handled as well.
    const double inv = 1.0 / m + 0.5;
    d = inv > 4294967295.0 ? 4294967295.0 : std::trunc(inv);
  }
  // The smaller value chose den, so the larger may now be too big. For (2, 1e9) den starts at
  // 32768 and is lowered to trunc(2147483647 / 1e9) = 2; the numerators 4 and 2000000000 then
  // reduce to (2, 1000000000, 1).
  if (d > 1.0 && larger * d > 2147483647.0) {
    d = std::fmax(1.0, std::trunc(2147483647.0 / larger));
  }
  const double pa = a * d, pb = b * d;
  // trunc drops the fraction toward zero, so the half must carry the sign of the value: -1.5 - 0.5
  // gives -2, while adding the half would give -1.
  const double p = pa < 0 ? std::trunc(pa - 0.5) : std::trunc(pa + 0.5);
  const double q = pb < 0 ? std::trunc(pb - 0.5) : std::trunc(pb + 0.5);
  return {Err::kNone,
          Reduce(WideInt(static_cast<std::int64_t>(p)), WideInt(static_cast<std::int64_t>(q)),
                 WideInt(static_cast<std::int64_t>(d)))};
}

// Geta and Getb round once, in the division. Callers first rule out a den above kMaxReadableDen,
// where the factor's own accessor throws instead of returning a value.
double Geta(const Fields& f) {
  return static_cast<double>(f.anum) / static_cast<double>(f.den);
}
double Getb(const Fields& f) {
  return static_cast<double>(f.bnum) / static_cast<double>(f.den);
}

// ---------------------------------------------------------------------------------------------
// The check context: one random case, named by the seed and its index in failure messages.

struct Counts {
  // range_fallback includes the fallbacks that threw, so the successful ones are the difference of
  // the two. The product, inverse and shift counters below are disjoint instead: a case adds to
  // either the fallback or the throws count.
  long range_exact = 0, range_fallback = 0, range_fallback_throws = 0;
  long double_ctor = 0, double_ctor_throws = 0;
  // Only the checks of a single integer coordinate are counted here, not the range or double
  // forms.
  long maps = 0, map_errors = 0;
  long prod_exact = 0, prod_fallback = 0, prod_throws = 0;
  long inv_exact = 0, inv_fallback = 0, inv_throws = 0;
  long shift_exact = 0, shift_fallback = 0, shift_throws = 0;
};

// Holds one case's generator and failure count. The tallies in counts_ belong to the caller, are
// shared by successive cases and must outlive the checker.
class Checker {
 public:
  // Each case gets a generator derived from the run's seed and its own index, not from the
  // previous case, so case n can be rerun alone with the same operands. The + 1 makes case 0
  // differ from the bare seed too.
  Checker(std::uint64_t seed, long index, Counts* counts)
      : rng_(seed ^ (0xD1B54A32D192ED03ull * static_cast<std::uint64_t>(index + 1))),
        seed_(seed),
        index_(index),
        counts_(counts) {}

  int failures() const { return failures_; }
  void RunAll();

 private:
  // what() names the check; it is only called when the check fails.
  template <typename T, typename U, typename What>
  void Expect(const T& got, const U& want, const What& what) {
    // A mismatch is recorded without stopping, so one case can report several. The types compared
    // need an == and a stream output, which is why the small wrapper structs further down exist.
    if (!(got == want)) {
      ++failures_;
      ADD_FAILURE() << what() << ": got " << got << ", want " << want << "  [QZXF_SEED=" << seed_
                    << " QZXF_CASE=" << index_ << "]";
    }
  }

  XFFACT RandomFactor();
  void CheckRanges(qzxf_long s0, qzxf_long s1, qzxf_long d0, qzxf_long d1);
  void CheckDoubles(double a, double b);
  void CheckMaps(const XFFACT& f);
  void CheckProduct(const XFFACT& l, const XFFACT& r);
  void CheckInverse(const XFFACT& f);
  void CheckShift(const XFFACT& f, qzxf_long n);
  void CheckEquality(const XFFACT& p, const XFFACT& q);

  Rng rng_;
  std::uint64_t seed_;
  long index_;
  Counts* counts_;
  int failures_ = 0;
};

std::string Describe(const Fields& f) {
  std::ostringstream os;
  os << f;
  return os.str();
}

// ---------------------------------------------------------------------------------------------
// Construction from ranges: exact when no guarded step leaves 32 bits.

void Checker::CheckRanges(qzxf_long s0, qzxf_long s1, qzxf_long d0, qzxf_long d1) {
  const auto what = [&] {
    std::ostringstream os;
    os << "XFFACT(" << s0 << ", " << s1 << ", " << d0 << ", " << d1 << ")";
    return os.str();
  };
  Fields got{};
  const Err err = Run([&] { got = FieldsOf(XFFACT(s0, s1, d0, d1)); });
  // Equal ends in either range are an error of their own, expected before any overflow is
  // considered. A constant map can therefore not be built from ranges and comes from the
  // two-double constructor.
  if (s0 == s1 || d0 == d1) {
    Expect(Name(err), Name(Err::kZero), what);
    return;
  }
  // The steps in their order: the scale difference, the two products, their difference, the
  // source difference, ordered so that the source difference is positive.
  const WideInt S0(s0), S1(s1), D0(d0), D1(d1);
  // Swapping the roles by the order of the source ends keeps z, the future den, positive. For
  // (100, 300, 0, 50): x = 50, p1 = 0, p2 = 5000, so y = -5000 and z = 200, which reduces to (1,
  // -100, 4).
  WideInt x, p1, p2, z;
  if (s0 > s1) {
    x = D0 - D1, p1 = S0 * D1, p2 = D0 * S1, z = S0 - S1;
  } else {
    x = D1 - D0, p1 = D0 * S1, p2 = S0 * D1, z = S1 - S0;
  }
  const WideInt y = p1 - p2;
  // One step that does not fit is enough to leave the exact path, even if the reduced result would
  // fit: (100000, 200000, 100000, 200000) is the identity, but p1 = 2 * 10^10 overflows.
  const bool exact =
      x.FitsInt32() && p1.FitsInt32() && p2.FitsInt32() && y.FitsInt32() && z.FitsInt32();
  if (exact) {
    ++counts_->range_exact;
    Expect(Name(err), Name(Err::kNone), what);
    if (err != Err::kNone) {
      return;
    }
    // What the result means: den >= 1, lowest terms, s0 -> d0 and s1 -> d1 exactly.
    const WideInt A(got.anum), B(got.bnum), D(static_cast<std::int64_t>(got.den));
    Expect(D >= WideInt(1), true, [&] { return what() + " den >= 1, " + Describe(got); });
    Expect(WideInt::Gcd(WideInt::Gcd(A, B), D), WideInt(1),
           [&] { return what() + " lowest terms"; });
    // Multiplying both sides by den avoids any division. Two distinct points fix the line, and
    // lowest terms with a positive den fix its fields, so these four checks together determine the
    // factor without repeating its reduction.
    Expect(A * S0 + B, D0 * D, [&] { return what() + " maps s0 to d0, " + Describe(got); });
    Expect(A * S1 + B, D1 * D, [&] { return what() + " maps s1 to d1, " + Describe(got); });
    return;
  }
  ++counts_->range_fallback;
  // The differences of 32-bit values are exact in double, but the products may need 62 bits and
  // are rounded. The steps must keep this form, because a rearranged formula could round
  // differently and no longer match the fields bit for bit.
  const double q = static_cast<double>(s0) - static_cast<double>(s1);
  const double a = (static_cast<double>(d0) - static_cast<double>(d1)) / q;
  const double b0 = static_cast<double>(s0) * static_cast<double>(d1);
  const double b1 = static_cast<double>(s1) * static_cast<double>(d0);
  const FactorOutcome want = RefApproximate(a, (b0 - b1) / q);
  if (want.err != Err::kNone) {
    ++counts_->range_fallback_throws;
  }
  Expect(FactorOutcome{err, got}, want, [&] { return what() + " (fallback)"; });
}

void Checker::CheckDoubles(double a, double b) {
  const auto what = [&] {
    std::ostringstream os;
    // 17 significant digits identify a double exactly, so the printed operands can be used to
    // reproduce a failure.
    os.precision(17);
    os << "XFFACT(" << a << ", " << b << ")";
    return os.str();
  };
  Fields got{};
  const Err err = Run([&] { got = FieldsOf(XFFACT(a, b)); });
  const FactorOutcome want = RefApproximate(a, b);
  ++(want.err == Err::kNone ? counts_->double_ctor : counts_->double_ctor_throws);
  Expect(FactorOutcome{err, got}, want, what);
}

// ---------------------------------------------------------------------------------------------
// The eight mapping members in every mode.

// floor(x) and ceil(x) as 32-bit values, or no value outside the 64-bit range.
bool RefFloorCeil(double x, bool ceil, qzxf_long* out) {
  // The limits are uneven because -2^63 converts to a 64-bit integer and 2^63 does not. Converting
  // a value outside them would be undefined, so the function returns first and leaves out
  // unwritten.
  if (!std::isfinite(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
    return false;
  }
  *out = WideInt(static_cast<std::int64_t>(ceil ? std::ceil(x) : std::floor(x))).Low32();
  return true;
}

// Each member writes its output only when it returns kNone. Callers preset the output to the
// input, and so the expected value after an error is the unchanged argument.
struct MapRef {
  Fields f;
  // Single integer coordinate: floor(f(v) + 1/2) with bit 0x10, floor(f(v + 1/2)) without.
  Err Forward(qzxf_long v, int mode, qzxf_long* out) const {
    if (f.den > kMaxReadableDen)
      return Err::kCast;
    if (f.den == 0)
      return Err::kZero;
    const WideInt A(f.anum), B(f.bnum), D(static_cast<std::int64_t>(f.den)), V(v);
    // Numerator and divisor are doubled to make the half an integer. With (4, 0, 3) and v = 1 the
    // divisor is 6: the nearest rule gives floor(11 / 6) = 1, the centre rule floor(12 / 6) = 2.
    const WideInt n = (mode & 0x10) ? WideInt(2) * (A * V + B) + D
                                    : A * (WideInt(2) * V + WideInt(1)) + WideInt(2) * B;
    *out = WideInt::FloorDiv(n, WideInt(2) * D).Low32();
    return Err::kNone;
  }
  // g(y) = (den * y - bnum) / anum, rounded the same two ways.
  Err Reverse(qzxf_long v, int mode, qzxf_long* out) const {
    // The order of the two tests matters: a constant map with an unreadable den must report the
    // den, not the missing divisor.
    if (f.den > kMaxReadableDen)
      return Err::kCast;
    if (f.anum == 0)
      return Err::kZero;
    const WideInt A(f.anum), B(f.bnum), D(static_cast<std::int64_t>(f.den)), V(v);
    // The divisor 2 * A may be negative, and FloorDiv still rounds toward minus infinity. With
    // (-2, 5, 3) and v = 4, nearest: 2 * (12 - 5) - 2 = 12, and 12 / -4 = -3, the upper neighbour
    // of -3.5.
    const WideInt n = (mode & 0x10) ? WideInt(2) * (D * V - B) + A
                                    : D * (WideInt(2) * V + WideInt(1)) - WideInt(2) * B;
    *out = WideInt::FloorDiv(n, WideInt(2) * A).Low32();
    return Err::kNone;
  }
  // The double forms, each step rounded to double.
  Err ForwardD(double v, double* out) const {
    if (f.den > kMaxReadableDen)
      return Err::kCast;
    // Product, sum and quotient each round on their own. For 3x - 1 at x = 1/3 the product rounds
    // to 1 and the result is exactly 0; a fused multiply-add would leave a tiny remainder.
    const double t = static_cast<double>(f.anum) * v;
    const double u = t + static_cast<double>(f.bnum);
    *out = u / static_cast<double>(f.den);
    return Err::kNone;
  }
  // A zero anum is not an error here: the quotient becomes an infinity or NaN, which RefFloorCeil
  // later refuses in the outward modes.
  Err ReverseD(double v, double* out) const {
    if (f.den > kMaxReadableDen)
      return Err::kCast;
    const double t = static_cast<double>(f.den) * v;
    const double u = t - static_cast<double>(f.bnum);
    *out = u / static_cast<double>(f.anum);
    return Err::kNone;
  }
  Err Range(bool reverse, QZ_RANGE r, int mode, QZ_RANGE* out) const {
    // Only these two exact values take the outward path. A mode that merely shares bits with them,
    // such as 0x31 or 0x70, maps each end as a single coordinate.
    if (mode == 0x30 || mode == 0x40) {
      double ds, de;
      const Err e = reverse ? ReverseD(r.start, &ds) : ForwardD(r.start, &ds);
      if (e != Err::kNone)
        return e;
      (reverse ? ReverseD(r.end, &de) : ForwardD(r.end, &de));
      // The swap comes before rounding so that the lower end gets the floor and the upper one the
      // ceiling: -0.5 and -2.5 become -3 and 0. The second end's error needs no test, since errors
      // depend on the factor and the first end already passed.
      const bool swap = mode == 0x40 && ds > de;
      qzxf_long s, en;
      if (!RefFloorCeil(swap ? de : ds, false, &s) || !RefFloorCeil(swap ? ds : de, true, &en)) {
        return Err::kCast;
      }
      *out = QZ_RANGE(s, en);
      return Err::kNone;
    }
    qzxf_long s, en;
    Err e = reverse ? Reverse(r.start, mode, &s) : Forward(r.start, mode, &s);
    if (e != Err::kNone)
      return e;
    e = reverse ? Reverse(r.end, mode, &en) : Forward(r.end, mode, &en);
    if (e != Err::kNone)
      return e;
    *out = QZ_RANGE(s, en);
    return Err::kNone;
  }
};

bool SameDouble(double a, double b) {
  // Lets a NaN match a NaN, which == alone would reject; 0.0 and -0.0 count as equal.
  return a == b || (a != a && b != b);
}

struct DoubleValue {
  double v;
  bool operator==(const DoubleValue& o) const { return SameDouble(v, o.v); }
};
std::ostream& operator<<(std::ostream& os, const DoubleValue& d) {
  std::ostringstream s;
  s.precision(17);
  s << d.v;
  return os << s.str();
}

// Unlike FactorOutcome, the values are compared even when both sides failed. This is what proves
// that a throwing map left its argument alone. Single coordinates use start and leave end at 0.
struct RangeValue {
  Err err;
  qzxf_long start, end;
  bool operator==(const RangeValue& o) const {
    return err == o.err && start == o.start && end == o.end;
  }
};
std::ostream& operator<<(std::ostream& os, const RangeValue& r) {
  return os << Name(r.err) << " (" << r.start << ", " << r.end << ")";
}

void Checker::CheckMaps(const XFFACT& f) {
  const MapRef ref{FieldsOf(f)};
  static const int kModes[] = {XFMODE_NEAREST, XFMODE_CENTER, XFMODE_OUTWARD,
                               XFMODE_OUTWARD_ORDERED};
  int modes[5] = {kModes[0], kModes[1], kModes[2], kModes[3], 0};
  static const int kOthers[] = {0, 0x50, 0x60, 0x70, 0x80, 0x11, 0x31, -1};
  // The fifth slot takes a listed odd mode half of the time and otherwise an arbitrary 32-bit
  // pattern. Below(8) must stay equal to the number of entries in kOthers.
  modes[4] = rng_.Below(2) ? kOthers[rng_.Below(8)] : static_cast<int>(rng_.Next());
  const auto fs = [&] { return Describe(ref.f); };
  for (int mode : modes) {
    for (int reverse = 0; reverse < 2; ++reverse) {
      const char* dir = reverse ? "RevXForm" : "XForm";
      // Single integer coordinate.
      const qzxf_long v0 = RandomLong(rng_);
      qzxf_long v = v0, want = v0;
      const Err err = Run([&] { reverse ? f.RevXForm(v, mode) : f.XForm(v, mode); });
      const Err werr = reverse ? ref.Reverse(v0, mode, &want) : ref.Forward(v0, mode, &want);
      Expect(RangeValue{err, v, 0}, RangeValue{werr, want, 0}, [&] {
        std::ostringstream os;
        os << fs() << "." << dir << "(" << v0 << ", " << mode << ")";
        return os.str();
      });
      ++counts_->maps;
      if (werr != Err::kNone)
        ++counts_->map_errors;
      // Integer range.
      const QZ_RANGE r0(RandomLong(rng_), rng_.Below(4) ? RandomLong(rng_) : v0);
      QZ_RANGE r = r0, rw = r0;
      const Err rerr = Run([&] { reverse ? f.RevXForm(r, mode) : f.XForm(r, mode); });
      const Err rwerr = ref.Range(reverse != 0, r0, mode, &rw);
      Expect(RangeValue{rerr, r.start, r.end}, RangeValue{rwerr, rw.start, rw.end}, [&] {
        std::ostringstream os;
        os << fs() << "." << dir << "((" << r0.start << ", " << r0.end << "), " << mode << ")";
        return os.str();
      });
    }
  }
  // The double forms, single and range.
  for (int reverse = 0; reverse < 2; ++reverse) {
    const double v0 = rng_.Below(2) ? static_cast<double>(RandomLong(rng_)) : RandomDouble(rng_);
    double v = v0, want = v0;
    const Err err = Run([&] { reverse ? f.RevXForm(v) : f.XForm(v); });
    const Err werr = reverse ? ref.ReverseD(v0, &want) : ref.ForwardD(v0, &want);
    const auto what = [&] {
      std::ostringstream os;
      os.precision(17);
      os << fs() << (reverse ? ".RevXForm(" : ".XForm(") << v0 << ")";
      return os.str();
    };
    Expect(Name(err), Name(werr), what);
    Expect(DoubleValue{v}, DoubleValue{want}, what);
    QZ_RANGED rd(v0, RandomDouble(rng_));
    const QZ_RANGED rd0 = rd;
    const Err derr = Run([&] { reverse ? f.RevXForm(rd) : f.XForm(rd); });
    double ws = rd0.start, we = rd0.end;
    // The second end is computed only if the first succeeded, so after an error ws and we still
    // hold the inputs and the checks below demand an unchanged range.
    if (reverse ? ref.ReverseD(rd0.start, &ws) == Err::kNone
                : ref.ForwardD(rd0.start, &ws) == Err::kNone) {
      reverse ? ref.ReverseD(rd0.end, &we) : ref.ForwardD(rd0.end, &we);
    }
    // The error expected for the single value serves for the range as well, because the double
    // forms fail on the factor's den alone, whatever the coordinate.
    Expect(Name(derr), Name(werr), [&] { return what() + " range"; });
    Expect(DoubleValue{rd.start}, DoubleValue{ws}, [&] { return what() + " range start"; });
    Expect(DoubleValue{rd.end}, DoubleValue{we}, [&] { return what() + " range end"; });
  }
}

// ---------------------------------------------------------------------------------------------
// Composition, inversion and shift: exact when every guarded step fits, else the fallback.

void Checker::CheckProduct(const XFFACT& l, const XFFACT& r) {
  const Fields lf = FieldsOf(l), rf = FieldsOf(r);
  const auto what = [&] { return Describe(lf) + " * " + Describe(rf); };
  Fields got{};
  const Err err = Run([&] { got = FieldsOf(l * r); });
  XFFACT la = l;
  const Err aerr = Run([&] { la *= r; });
  const WideInt LA(lf.anum), LB(lf.bnum), LD(static_cast<std::int64_t>(lf.den));
  const WideInt RA(rf.anum), RB(rf.bnum), RD(static_cast<std::int64_t>(rf.den));
  // From l(r(x)) = (LA * (RA * x + RB) / RD + LB) / LD. The limits below apply to these values
  // before reduction. Only the right den must be readable, so a left factor with a larger den can
  // still multiply exactly.
  const WideInt a = LA * RA, b1 = LA * RB, b2 = LB * RD, b = b2 + b1, d = LD * RD;
  // The magnitudes are taken by a guarded negation: -2^31 fails.
  const bool exact = a.FitsInt32() && b1.FitsInt32() && rf.den <= kMaxReadableDen &&
                     b2.FitsInt32() && b.FitsInt32() && d.FitsUint32() && a != WideInt(INT32_MIN) &&
                     b != WideInt(INT32_MIN);
  FactorOutcome want;
  if (exact) {
    ++counts_->prod_exact;
    want = {Err::kNone, Reduce(a, b, d)};
    if (err == Err::kNone) {
      // The same map as l(r(x)), in lowest terms with den >= 1.
      const WideInt A(got.anum), B(got.bnum), D(static_cast<std::int64_t>(got.den));
      // Two fractions are compared by cross-multiplication, so the check holds whatever common
      // factor was removed.
      Expect(A * d == a * D && B * d == b * D && D >= WideInt(1), true,
             [&] { return what() + " is l(r(x)): " + Describe(got); });
      Expect(WideInt::Gcd(WideInt::Gcd(A, B), D), WideInt(1),
             [&] { return what() + " lowest terms"; });
    }
  } else if (lf.den > kMaxReadableDen || rf.den > kMaxReadableDen) {
    want = {Err::kCast, {}};
  } else {
    // The fallback forms the offset and scale from the rounded quotients in this order.
    // RefApproximate rounds once more, so a different order of operations could change the last
    // digit of a numerator.
    const double s = Geta(lf);
    const double c = Getb(rf) * s;
    const double offset = Getb(lf) + c;
    const double scale = Geta(rf) * s;
    want = RefApproximate(scale, offset);
  }
  if (!exact)
    ++(want.err == Err::kNone ? counts_->prod_fallback : counts_->prod_throws);
  Expect(FactorOutcome{err, got}, want, what);
  // *= gives the same, and leaves the factor as it was when it throws.
  Expect(FactorOutcome{aerr, FieldsOf(la)}, want, [&] { return what() + " (*=)"; });
  if (aerr != Err::kNone) {
    Expect(FieldsOf(la), lf, [&] { return what() + " (*= unchanged)"; });
  }
}

void Checker::CheckInverse(const XFFACT& f) {
  const Fields ff = FieldsOf(f);
  const auto what = [&] { return "1 / " + Describe(ff); };
  Fields got{};
  const Err err = Run([&] { got = FieldsOf(1 / f); });
  // Any numerator other than 1 must give xfbadnumber, even for a factor with anum 0 or an
  // unreadable den, so this check runs before those cases are told apart.
  const int n = static_cast<int>(rng_.Between(-3, 3));
  if (n != 1) {
    Expect(Name(Run([&] { (void)(n / f); })), Name(Err::kBadNumber),
           [&] { return what() + " (n != 1)"; });
  }
  FactorOutcome want;
  bool exact = false;
  if (ff.anum == 0) {
    want = {Err::kZero, {}};
  } else if (ff.den > kMaxReadableDen) {
    want = {Err::kCast, {}};  // the exact step reads den, and so does the fallback
  } else if (ff.anum > 0 ? ff.bnum != INT32_MIN : ff.anum != INT32_MIN) {
    // Each sign of anum needs one risky negation: bnum when anum is positive, anum itself when it
    // is negative. A readable den can always be negated. (4, 0, 3) becomes (3, 0, 4), and (-1, 4,
    // 1) becomes (-1, 4, 1) again.
    exact = true;
    ++counts_->inv_exact;
    const WideInt A(ff.anum), B(ff.bnum), D(static_cast<std::int64_t>(ff.den));
    want = ff.anum > 0 ? FactorOutcome{Err::kNone,
                                       {ff.den > 0 ? static_cast<qzxf_long>(ff.den) : 0,
                                        (-B).Low32(), static_cast<qzxf_ulong>(ff.anum)}}
                       : FactorOutcome{Err::kNone,
                                       {(-D).Low32(), ff.bnum, static_cast<qzxf_ulong>((-A).lo())}};
    if (err == Err::kNone) {
      // It undoes f: g(f(x)) = x for every x, with den >= 1.
      const WideInt GA(got.anum), GB(got.bnum), GD(static_cast<std::int64_t>(got.den));
      // Substituting f into the result gives (GA * A * x + GA * B + GB * D) / (GD * D); it equals
      // x exactly when these two identities hold.
      Expect(GA * A == GD * D && GA * B + GB * D == WideInt(0) && GD >= WideInt(1), true,
             [&] { return what() + " undoes f: " + Describe(got); });
    }
  } else {
    const double den = static_cast<double>(ff.den);
    const double a = static_cast<double>(ff.anum);
    want = RefApproximate(den / a, -static_cast<double>(ff.bnum) / a);
  }
  if (!exact)
    ++(want.err == Err::kNone ? counts_->inv_fallback : counts_->inv_throws);
  Expect(FactorOutcome{err, got}, want, what);
}

void Checker::CheckShift(const XFFACT& f, qzxf_long n) {
  const Fields ff = FieldsOf(f);
  const auto what = [&] {
    std::ostringstream os;
    os << Describe(ff) << ".shift(" << n << ")";
    return os.str();
  };
  XFFACT g = f;
  int result = -1;
  const Err err = Run([&] { result = g.shift(n); });
  // The new map is f(x - n), so bnum loses anum * n. den is not read on this path, so a factor
  // with an unreadable den still shifts exactly.
  const WideInt t = WideInt(ff.anum) * WideInt(n);
  const WideInt b = WideInt(ff.bnum) - t;
  FactorOutcome want;
  int want_result = -1;
  if (t.FitsInt32() && b.FitsInt32()) {
    ++counts_->shift_exact;
    // No reduction is needed: subtracting a multiple of anum from bnum leaves the gcd of the three
    // fields as it was.
    want = {Err::kNone, {ff.anum, b.Low32(), ff.den}};
    want_result = 1;
  } else {
    if (ff.den > kMaxReadableDen) {
      want = {Err::kCast, {}};
    } else {
      const double s = Geta(ff);
      want = RefApproximate(s, Getb(ff) - static_cast<double>(n) * s);
    }
    ++(want.err == Err::kNone ? counts_->shift_fallback : counts_->shift_throws);
    // shift returns 1 for an exact result and 0 for an approximated one; -1 is the preset that
    // remains when it throws.
    want_result = want.err == Err::kNone ? 0 : -1;
  }
  Expect(FactorOutcome{err, FieldsOf(g)}, want, what);
  Expect(result, want_result, [&] { return what() + " result"; });
  if (err != Err::kNone) {
    Expect(FieldsOf(g), ff, [&] { return what() + " unchanged"; });
  }
}

void Checker::CheckEquality(const XFFACT& p, const XFFACT& q) {
  const Fields pf = FieldsOf(p), qf = FieldsOf(q);
  const auto what = [&] { return Describe(pf) + " == " + Describe(qf); };
  int eq = -1, ne = -1;
  const Err err = Run([&] { eq = (p == q); });
  const Err nerr = Run([&] { ne = (p != q); });
  Err werr = Err::kNone;
  int want = 0;
  // The dens are read only when both numerators agree, so factors that differ earlier compare as
  // unequal even if their dens are unreadable.
  if (pf.anum == qf.anum && pf.bnum == qf.bnum) {
    if (pf.den > kMaxReadableDen || qf.den > kMaxReadableDen) {
      werr = Err::kCast;
    } else {
      want = pf.den == qf.den ? 1 : 0;
    }
  }
  // When an error is expected, the preset -1 is replaced by 0 on both sides and only the error
  // class decides.
  Expect(RangeValue{err, werr == Err::kNone ? eq : 0, 0}, RangeValue{werr, want, 0}, what);
  Expect(RangeValue{nerr, werr == Err::kNone ? ne : 0, 0},
         RangeValue{werr, werr == Err::kNone ? 1 - want : 0, 0}, [&] { return what() + " (!=)"; });
}

// ---------------------------------------------------------------------------------------------
// Factors to work on: from random ranges and doubles, from chosen fields near the boundaries,
// from products, and a few that only the approximations produce.

qzxf_long RandomNonMin(Rng& rng) {
  // Gives values that can be negated without overflow, as the chosen-field construction in
  // RandomFactor requires.
  const qzxf_long v = RandomLong(rng);
  return v == INT32_MIN ? INT32_MIN + 1 : v;
}

// Draws until a construction succeeds; equal ends and out-of-range values are simply discarded.
// Half of the draws, 5 to 9, fall to the default branch with chosen fields.
XFFACT Checker::RandomFactor() {
  for (;;) {
    XFFACT f;
    const std::uint32_t how = rng_.Below(10);
    const Err err = Run([&] {
      switch (how) {
        case 0:
        case 1:
          f = XFFACT(RandomLong(rng_), RandomLong(rng_), RandomLong(rng_), RandomLong(rng_));
          break;
        case 2:
          f = XFFACT(RandomDouble(rng_), RandomDouble(rng_));
          break;
        case 3:
          f = XFFACT(RandomLong(rng_), RandomLong(rng_), RandomLong(rng_), RandomLong(rng_)) *
              XFFACT(RandomLong(rng_), RandomLong(rng_), RandomLong(rng_), RandomLong(rng_));
          break;
        case 4: {
          static const XFFACT kSpecial[] = {
              XFFACT(0, 46341, 0, 1) * XFFACT(0, 46341, 0, 1),  // den 2147488281
              XFFACT(0.0000000003, 0.0000000004),               // den 3333333333
              1 / XFFACT(0, 1, 0, INT32_MIN),                   // den 2^31
              XFFACT(0, 1, 0, INT32_MIN),
              XFFACT(1.0, -2147483648.0),
              XFFACT(0.0, 5.0),
              XFFACT(0.0, 0.0),
              XFFACT(0, 1, INT32_MIN, INT32_MIN + 1),
              XFFACT(-1, INT32_MAX - 1, 0, 1),  // den 2^31 - 1
              XFFACT(0, 4, 4, 0),
              XFFACT(),
          };
          f = kSpecial[rng_.Below(sizeof(kSpecial) / sizeof(kSpecial[0]))];
          break;
        }
        default: {
          // (A x + B) / D for chosen fields, built as ((1, 0, D) * (1, B, 1)) * (A, 0, 1); the
          // exact steps hold for any A, B above -2^31 and D >= 1.
          qzxf_long d = RandomLong(rng_);
          // -2^31 has no positive counterpart in 32 bits, so it is mapped to 2^31 - 1 before the
          // sign is removed.
          d = d == INT32_MIN ? INT32_MAX : (d < 0 ? -d : d);
          if (d == 0)
            d = 1;
          const qzxf_long b = RandomNonMin(rng_);
          const qzxf_long a = RandomNonMin(rng_);
          const XFFACT scale_d(0, d, 0, 1);
          // Both forms are the map x + b. The usual one needs b + 1, which overflows at 2^31 - 1,
          // so there the points -1 and 0 go to b - 1 and b.
          const XFFACT offset = b == INT32_MAX ? XFFACT(-1, 0, b - 1, b) : XFFACT(0, 1, b, b + 1);
          const XFFACT scale_a = a == 0 ? XFFACT(0.0, 0.0) : XFFACT(0, 1, 0, a);
          // The first product is (x + b) / d, and putting a * x inside it gives (a * x + b) / d,
          // reduced: a = 4, b = 2, d = 6 arrives as (2, 1, 3).
          f = (scale_d * offset) * scale_a;
          break;
        }
      }
    });
    if (err == Err::kNone) {
      return f;
    }
  }
}

// A second end at a chosen distance from the first: small, or near +-2^31 so that the difference
// itself sits on the overflow boundary.
qzxf_long Partner(Rng& rng, qzxf_long v) {
  static const std::int64_t kSteps[] = {1, -1, 2, 3, INT32_MAX, INT32_MIN, -INT32_MAX, 65536};
  const std::int64_t step = kSteps[rng.Below(sizeof(kSteps) / sizeof(kSteps[0]))];
  // The extra -1 to 1 puts the difference just below, on or just above the boundary. A step of 1
  // with -1 returns v itself, so equal ends occur as well.
  return Wrap(std::int64_t{v} + step + rng.Between(-1, 1));
}

// The checks share one generator, so adding, removing or reordering a draw changes the operands of
// everything after it, and a recorded seed and case no longer name the same inputs.
void Checker::RunAll() {
  const qzxf_long s0 = RandomLong(rng_), d0 = RandomLong(rng_);
  const qzxf_long s1 = rng_.Below(4) ? RandomLong(rng_) : Partner(rng_, s0);
  const qzxf_long d1 = rng_.Below(4) ? RandomLong(rng_) : Partner(rng_, d0);
  CheckRanges(s0, s1, d0, d1);
  CheckDoubles(RandomDouble(rng_), RandomDouble(rng_));
  const XFFACT l = RandomFactor();
  const XFFACT r = RandomFactor();
  CheckMaps(l);
  CheckProduct(l, r);
  // Squares a factor, so both operands have the same fields.
  CheckProduct(r, r);
  CheckInverse(l);
  CheckShift(l, RandomLong(rng_));
  // Two random factors are rarely equal, so one time in four l is compared with itself to reach
  // the comparison of the dens.
  CheckEquality(l, rng_.Below(4) ? r : l);
}

// ---------------------------------------------------------------------------------------------

TEST(WideIntReference, AgreesWithKnownValues) {
  // Checks the wide integers against values known by hand, since a mistake there would distort the
  // expected results of the random test.
  const WideInt two62 = WideInt(std::int64_t{1} << 62);
  EXPECT_EQ((two62 * two62).hi(), std::uint64_t{1} << 60);  // 2^124
  EXPECT_EQ((two62 * two62).lo(), 0u);
  EXPECT_EQ((WideInt(-3) * WideInt(5)).ToInt64(), -15);
  // The product is 2^63, one more than a signed 64-bit integer holds, so it is compared as text.
  EXPECT_EQ((WideInt(INT64_MIN) * WideInt(-1)).ToString(), "9223372036854775808");
  EXPECT_EQ(WideInt::FloorDiv(WideInt(-7), WideInt(2)), WideInt(-4));
  // The quotient is -3.5, and the floor is -4 where the built-in division would give -3. The
  // reverse maps depend on this for a negative anum.
  EXPECT_EQ(WideInt::FloorDiv(WideInt(7), WideInt(-2)), WideInt(-4));
  EXPECT_EQ(WideInt::FloorDiv(WideInt(-7), WideInt(-2)), WideInt(3));
  EXPECT_EQ(WideInt::FloorDiv(WideInt(-8), WideInt(2)), WideInt(-4));
  EXPECT_EQ(WideInt::FloorDiv(two62 * two62 + WideInt(1), two62), two62);
  EXPECT_EQ(WideInt::FloorDiv(-(two62 * two62) - WideInt(1), two62), -two62 - WideInt(1));
  EXPECT_EQ(WideInt::Gcd(WideInt(0), WideInt(0)), WideInt(0));
  EXPECT_EQ(WideInt::Gcd(WideInt(-12), WideInt(18)), WideInt(6));
  EXPECT_EQ(WideInt(4294967295LL).Low32(), -1);
  EXPECT_EQ(WideInt(-2147483649LL).Low32(), INT32_MAX);
  EXPECT_TRUE(WideInt(INT32_MIN).FitsInt32());
  EXPECT_FALSE(WideInt(-2147483649LL).FitsInt32());
  EXPECT_TRUE(WideInt(-1) < WideInt(0));
  EXPECT_TRUE(-two62 * two62 < WideInt(INT64_MIN));
}

TEST(FactorRandom, MatchesTheExactReference) {
  const std::uint64_t seed = qzxf_test::RunSeed();
  const long only = qzxf_test::OnlyCase();
  // A negative value from OnlyCase means that no single case was chosen and the whole range runs.
  const bool one_case = only >= 0;
  const long cases = 50000;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE(testing::Message() << "QZXF_SEED=" << seed);

  Counts counts;
  int failures = 0;
  // Stops once 20 failures have gathered, so that a general fault does not flood the log with
  // 50000 cases. The limit is tested between cases, so the last one still reports all of its
  // mismatches.
  for (long i = one_case ? only : 0; i < (one_case ? only + 1 : cases) && failures < 20; ++i) {
    Checker c(seed, i, &counts);
    c.RunAll();
    failures += c.failures();
  }
  std::printf(
      "ranges: %ld exact, %ld fallback (%ld throw); doubles: %ld, %ld throw; maps: %ld (%ld "
      "errors)\nproducts: %ld exact, %ld fallback, %ld throw; inverses: %ld exact, %ld fallback, "
      "%ld throw; shifts: %ld exact, %ld fallback, %ld throw\n",
      counts.range_exact, counts.range_fallback, counts.range_fallback_throws, counts.double_ctor,
      counts.double_ctor_throws, counts.maps, counts.map_errors, counts.prod_exact,
      counts.prod_fallback, counts.prod_throws, counts.inv_exact, counts.inv_fallback,
      counts.inv_throws, counts.shift_exact, counts.shift_fallback, counts.shift_throws);
  // A single case can't reach each path, so the coverage checks apply only to a full run.
  if (!one_case) {
    // The operands must reach every path, or the comparison proves little.
    EXPECT_GT(counts.range_exact, 0);
    // Subtracts the throws because range_fallback counts them too; what remains are the fallbacks
    // that produced a factor.
    EXPECT_GT(counts.range_fallback - counts.range_fallback_throws, 0);
    EXPECT_GT(counts.range_fallback_throws, 0);
    EXPECT_GT(counts.prod_fallback, 0);
    EXPECT_GT(counts.prod_throws, 0);
    EXPECT_GT(counts.inv_fallback, 0);
    EXPECT_GT(counts.shift_fallback, 0);
    EXPECT_GT(counts.shift_throws, 0);
  }
}

}  // namespace
