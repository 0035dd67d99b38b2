/* The C factor against exact integer arithmetic, on seeded random factors and coordinates:
   construction from ranges, mapping a coordinate and a range in every mode both ways, composition,
   inversion and shifting. Where the exact 32-bit steps fit, the result must be the exact one,
   worked out here in 64-bit integers; where they overflow, it must be the documented
   approximation, qzxf_factor_from_double of the scale and offset computed in doubles. */
#include "capi/check.h"
#include "qzxform_c.h"

/* Random input goes to a library function and, separately, through 64-bit arithmetic that predicts
   the status and the fields, and CHECK compares the two. In construction, composition and
   shifting, fits32 on the intermediate values decides whether the prediction is an exact fraction
   or comes from approx. random_factor supplies the mapping and algebra cases, partly by way of the
   construction call that from_ranges tests. The groups draw from one random stream, which main
   seeds before the first of them, and failures add up in a shared counter that becomes the exit
   code. */
#define I32_MIN (-2147483647 - 1)
#define I32_MAX 2147483647

static int fits32(int64_t v) {
  return v >= I32_MIN && v <= I32_MAX;
}

/* Keeps the low 32 bits as a two's complement value, without converting an out-of-range number to
   a signed type. For 4294967295, u is above I32_MAX, so the result is 2147483647 + I32_MIN = -1. */
static int32_t low32(int64_t v) {
  const uint32_t u = (uint32_t)(uint64_t)v;
  return u <= (uint32_t)I32_MAX ? (int32_t)u : (int32_t)(u - 2147483648u) + I32_MIN;
}

/* Euclid's algorithm. gcd(0, v) is v, so a zero numerator does not hinder reduction, and gcd(0, 0)
   gives 1 so that the result can always be a divisor. */
static uint64_t gcd(uint64_t u, uint64_t v) {
  while (v != 0) {
    const uint64_t r = u % v;
    u = v;
    v = r;
  }
  return u == 0 ? 1 : u;
}

/* Negates in unsigned arithmetic, because the most negative int64_t has no positive counterpart. */
static uint64_t mag(int64_t v) {
  return v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
}

/* C division truncates toward zero, so a negative inexact quotient is one too high: -7 / 2 gives
   -3, and the floor is -4. */
static int64_t floor_div(int64_t a, int64_t b) { /* b > 0 */
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

/* floor((2t + e) / (2q)) for q > 0 and |e| < 2^33, without forming 2t. */
static int64_t floor_half(int64_t t, int64_t e, int64_t q) {
  /* Taking out the whole quotient first leaves 0 <= r < q, so only the small remainder is doubled.
     With t = 7, e = 2, q = 2: qt = 3, r = 1, and 3 + floor(4 / 4) = 4. */
  const int64_t qt = floor_div(t, q), r = t - qt * q;
  return qt + floor_div(2 * r + e, 2 * q);
}

/* Compares fields and not ratios, so 1/2 and 2/4 differ; the checks therefore also pin down how
   far a result is reduced. */
static int same(qzxf_factor a, qzxf_factor b) {
  return a.anum == b.anum && a.bnum == b.bnum && a.den == b.den;
}

static double real(int64_t v) {
  return (double)v;
}

/* The documented approximation of scale * x + offset, as a status and a factor. */
static int approx(double scale, double offset, qzxf_factor* out) {
  return qzxf_factor_from_double(out, scale, offset);
}

/* Mixes magnitudes so that both the exact and the approximated paths are reached. Products of two
   values from the 70000 band fall on either side of the 32-bit limit: 46340 squared fits, 46341
   squared does not. */
static int32_t random_coordinate(void) {
  switch (rnd_in(0, 3)) {
    case 0:
      return (int32_t)rnd_in(-1000, 1000);
    case 1:
      return (int32_t)rnd_in(-70000, 70000);
    case 2:
      return (int32_t)rnd_in(-(1 << 20), 1 << 20);
    default:
      return (int32_t)rnd_in(I32_MIN, I32_MAX);
  }
}

/* ---- Construction ------------------------------------------------------------------------ */

static void from_ranges(int count) {
  int n;
  for (n = 0; n < count; ++n) {
    const int64_t s0 = random_coordinate(), s1 = random_coordinate();
    const int64_t d0 = random_coordinate(), d1 = random_coordinate();
    qzxf_factor f = {0, 0, 0}, want;
    int status = qzxf_factor_from_ranges(&f, (int32_t)s0, (int32_t)s1, (int32_t)d0, (int32_t)d1);
    int64_t x, y1, y2, z;
    /* Equal source ends leave no slope, and equal target ends would give a constant map; both must
       be refused. */
    if (s0 == s1 || d0 == d1) {
      CHECK(status == QZXF_ERR_ZERO_DIVIDE, "(%lld, %lld, %lld, %lld): status %d", (long long)s0,
            (long long)s1, (long long)d0, (long long)d1, status);
      continue;
    }
    /* The order of the source ends picks the signs so that the denominator z is positive. For
       (100, 300, 0, 50): x = 50, y1 - y2 = 0 - 5000, z = 200, and dividing by g = 50 gives (1,
       -100, 4). */
    x = s0 > s1 ? d0 - d1 : d1 - d0;
    y1 = s0 > s1 ? s0 * d1 : d0 * s1;
    y2 = s0 > s1 ? d0 * s1 : s0 * d1;
    z = s0 > s1 ? s0 - s1 : s1 - s0;
    /* The two products are tested as well as their difference: they can overflow 32 bits even when
       the difference fits, and such a case must be approximated. */
    if (fits32(x) && fits32(y1) && fits32(y2) && fits32(y1 - y2) && fits32(z)) {
      const uint64_t g = gcd(gcd(mag(x), (uint64_t)z), gcd(mag(y1 - y2), (uint64_t)z));
      CHECK(status == QZXF_OK && f.anum == x / (int64_t)g && f.bnum == (y1 - y2) / (int64_t)g &&
                f.den == (uint64_t)z / g,
            "(%lld, %lld, %lld, %lld): status %d, (%ld, %ld, %lu)", (long long)s0, (long long)s1,
            (long long)d0, (long long)d1, status, (long)f.anum, (long)f.bnum, (unsigned long)f.den);
      /* And it is the map asked for: s0 -> d0, s1 -> d1. */
      CHECK((int64_t)f.anum * s0 + f.bnum == d0 * (int64_t)f.den &&
                (int64_t)f.anum * s1 + f.bnum == d1 * (int64_t)f.den,
            "(%lld, %lld, %lld, %lld) does not map its ends", (long long)s0, (long long)s1,
            (long long)d0, (long long)d1);
    } else {
      /* q may be negative here; the quotients carry the sign. The fields are compared exactly, so
         the order of these double operations is part of the expectation. */
      const double q = real(s0 - s1);
      const int want_status =
          approx(real(d0 - d1) / q, (real(s0) * real(d1) - real(s1) * real(d0)) / q, &want);
      CHECK(status == want_status && (status != QZXF_OK || same(f, want)),
            "(%lld, %lld, %lld, %lld), approximated: status %d (%ld, %ld, %lu), wanted %d",
            (long long)s0, (long long)s1, (long long)d0, (long long)d1, status, (long)f.anum,
            (long)f.bnum, (unsigned long)f.den, want_status);
    }
  }
}

/* A factor as the functions below receive it: from ranges, or fields set by hand. */
static qzxf_factor random_factor(void) {
  qzxf_factor f;
  if (rnd_in(0, 1)) {
    /* Draws again until the ranges are accepted. An approximated tiny scale can still leave anum
       at 0, so users of the factor must handle that. */
    while (qzxf_factor_from_ranges(&f, random_coordinate(), random_coordinate(),
                                   random_coordinate(), random_coordinate()) != QZXF_OK) {
    }
  } else {
    /* Fields set by hand are not reduced, so the functions also meet fractions with common
       divisors. A zero anum is replaced below, which leaves constant maps to the other branch. */
    f.anum = rnd_in(0, 1) ? (int32_t)rnd_in(-1000, 1000) : random_coordinate();
    f.bnum = random_coordinate();
    f.den = (uint32_t)(rnd_in(0, 1) ? rnd_in(1, 1000) : rnd_in(1, I32_MAX));
    if (f.anum == 0)
      f.anum = 1;
  }
  return f;
}

/* ---- Mapping ----------------------------------------------------------------------------- */

static int64_t forward(qzxf_factor f, int64_t v, int nearest) {
  /* Nearest is floor(f(v) + 1/2), and otherwise the result is floor(f(v + 1/2)), the cell that
     holds the mapped centre. For (1, 0, 2) and v = 3, nearest gives floor(8 / 4) = 2 and centre
     gives floor(7 / 4) = 1. */
  const int64_t t = (int64_t)f.anum * v + f.bnum;
  return floor_half(t, nearest ? (int64_t)f.den : (int64_t)f.anum, (int64_t)f.den);
}

static int64_t backward(qzxf_factor f, int64_t v, int nearest) {
  /* Solves for x in (anum * x + bnum) / den = v. Numerator and divisor are both multiplied by the
     sign, since floor_half needs a positive divisor; anum must not be 0. */
  const int64_t sign = f.anum < 0 ? -1 : 1, a = sign * (int64_t)f.anum;
  const int64_t u = sign * ((int64_t)f.den * v - f.bnum);
  return floor_half(u, nearest ? a : sign * (int64_t)f.den, a);
}

/* The exact outward range of [t0 / q, t1 / q] (q > 0); ordered swaps reversed ends. */
static qzxf_range outward(int64_t t0, int64_t t1, int64_t q, int ordered) {
  qzxf_range r;
  if (ordered && t0 > t1) {
    const int64_t t = t0;
    t0 = t1;
    t1 = t;
  }
  /* The start is rounded down and the end up, the ceiling being a negated floor of the negated
     value. With t0 = -1, t1 = 5, q = 2, the range [-0.5, 2.5] becomes (-1, 3). */
  r.start = low32(floor_div(t0, q));
  r.end = low32(-floor_div(-t1, q));
  return r;
}

/* Runs one factor and one pair of values through the four modes, first as a single coordinate and
   then as a range, each forward and back. */
static void mapping(int count) {
  static const int modes[] = {QZXF_NEAREST, QZXF_CENTER, QZXF_OUTWARD, QZXF_OUTWARD_ORDERED};
  int n, m;
  for (n = 0; n < count; ++n) {
    const qzxf_factor f = random_factor();
    const int64_t sign = f.anum < 0 ? -1 : 1;
    int64_t v = random_coordinate(), w = random_coordinate();
    if (rnd_in(0, 1)) { /* keep the real forms exact sometimes: |anum * v| + |bnum| < 2^52 */
      v = rnd_in(-(1 << 20), 1 << 20);
      w = rnd_in(-(1 << 20), 1 << 20);
    }
    for (m = 0; m < 4; ++m) {
      /* A single coordinate has no outward side: QZXF_OUTWARD is expected to round as nearest, and
         QZXF_OUTWARD_ORDERED as centre. */
      const int mode = modes[m], nearest = mode == QZXF_NEAREST || mode == QZXF_OUTWARD;
      int32_t c = (int32_t)v, b = (int32_t)v;
      qzxf_range r, rb;
      int sc = qzxf_factor_map(&f, &c, mode), sb = qzxf_factor_map_back(&f, &b, mode);
      /* A result beyond 32 bits is expected to wrap to its low bits, not to be clamped. */
      CHECK(sc == QZXF_OK && c == low32(forward(f, v, nearest)),
            "(%ld, %ld, %lu) mode %#x: map %lld gives %ld, wanted %ld", (long)f.anum, (long)f.bnum,
            (unsigned long)f.den, mode, (long long)v, (long)c, (long)low32(forward(f, v, nearest)));
      if (f.anum == 0) { /* a constant map, approximated from a tiny scale: no inverse */
        /* A refused call must also leave the coordinate as it was. The range checks are then
           skipped, as their backward forms would divide by zero. */
        CHECK(sb == QZXF_ERR_ZERO_DIVIDE && b == (int32_t)v, "(0, %ld, %lu): map back %lld",
              (long)f.bnum, (unsigned long)f.den, (long long)v);
        continue;
      }
      CHECK(sb == QZXF_OK && b == low32(backward(f, v, nearest)),
            "(%ld, %ld, %lu) mode %#x: map back %lld gives %ld, wanted %ld", (long)f.anum,
            (long)f.bnum, (unsigned long)f.den, mode, (long long)v, (long)b,
            (long)low32(backward(f, v, nearest)));

      r.start = rb.start = (int32_t)v;
      r.end = rb.end = (int32_t)w;
      sc = qzxf_factor_map_range(&f, &r, mode);
      sb = qzxf_factor_map_range_back(&f, &rb, mode);
      /* These modes map each end on its own, so a reversed range is not put in order. */
      if (mode == QZXF_NEAREST || mode == QZXF_CENTER) {
        CHECK(sc == QZXF_OK && r.start == low32(forward(f, v, nearest)) &&
                  r.end == low32(forward(f, w, nearest)),
              "(%ld, %ld, %lu) mode %#x: range (%lld, %lld)", (long)f.anum, (long)f.bnum,
              (unsigned long)f.den, mode, (long long)v, (long long)w);
        CHECK(sb == QZXF_OK && rb.start == low32(backward(f, v, nearest)) &&
                  rb.end == low32(backward(f, w, nearest)),
              "(%ld, %ld, %lu) mode %#x: range back (%lld, %lld)", (long)f.anum, (long)f.bnum,
              (unsigned long)f.den, mode, (long long)v, (long long)w);
      } else {
        const int64_t t0 = (int64_t)f.anum * v + f.bnum, t1 = (int64_t)f.anum * w + f.bnum;
        const int64_t u0 = sign * ((int64_t)f.den * v - f.bnum);
        const int64_t u1 = sign * ((int64_t)f.den * w - f.bnum);
        const int64_t limit = (int64_t)1 << 52;
        const int ordered = mode == QZXF_OUTWARD_ORDERED;
        /* Outward ranges are compared only while products and sums stay below 2^52, where doubles
           hold integers exactly. The product is tested separately because bnum can bring a larger
           one back under the limit. */
        if (mag(t0) < (uint64_t)limit && mag(t1) < (uint64_t)limit &&
            mag((int64_t)f.anum * v) < (uint64_t)limit &&
            mag((int64_t)f.anum * w) < (uint64_t)limit) {
          const qzxf_range want = outward(t0, t1, f.den, ordered);
          CHECK(sc == QZXF_OK && r.start == want.start && r.end == want.end,
                "(%ld, %ld, %lu) mode %#x: range (%lld, %lld) gives (%ld, %ld), wanted (%ld, %ld)",
                (long)f.anum, (long)f.bnum, (unsigned long)f.den, mode, (long long)v, (long long)w,
                (long)r.start, (long)r.end, (long)want.start, (long)want.end);
        }
        /* The way back multiplies by den instead of anum, so it needs its own limit test; either
           direction may be checked without the other. */
        if (mag(u0) < (uint64_t)limit && mag(u1) < (uint64_t)limit &&
            mag((int64_t)f.den * v) < (uint64_t)limit &&
            mag((int64_t)f.den * w) < (uint64_t)limit) {
          const qzxf_range want = outward(u0, u1, sign * f.anum, ordered);
          CHECK(sb == QZXF_OK && rb.start == want.start && rb.end == want.end,
                "(%ld, %ld, %lu) mode %#x: range back (%lld, %lld) gives (%ld, %ld), wanted "
                "(%ld, %ld)",
                (long)f.anum, (long)f.bnum, (unsigned long)f.den, mode, (long long)v, (long long)w,
                (long)rb.start, (long)rb.end, (long)want.start, (long)want.end);
        }
      }
    }
  }
}

/* ---- Algebra ----------------------------------------------------------------------------- */

static double scale_of(qzxf_factor f) {
  return (double)f.anum / (double)f.den;
}
static double offset_of(qzxf_factor f) {
  return (double)f.bnum / (double)f.den;
}

/* Checks reading, composing, inverting and shifting on the same random factor l. The shift works
   in place on the copy s, and exact starts at -1 so that a flag left unwritten fails either
   comparison. */
static void algebra(int count) {
  int n;
  for (n = 0; n < count; ++n) {
    const qzxf_factor l = random_factor(), r = random_factor();
    const int64_t shift = random_coordinate();
    qzxf_factor out, want, s = l;
    int status, want_status, exact = -1;
    double ls, rs;
    /* Either output pointer may be NULL, and the doubles must equal the plain quotients with no
       tolerance. */
    CHECK(qzxf_factor_get(&l, &ls, NULL) == QZXF_OK && ls == scale_of(l) &&
              qzxf_factor_get(&r, NULL, &rs) == QZXF_OK && rs == offset_of(r),
          "get of (%ld, %ld, %lu)", (long)l.anum, (long)l.bnum, (unsigned long)l.den);

    /* Composition: exact where every guarded step fits 32 bits. */
    {
      /* The product applies r first and then l: l.anum * (r.anum * x + r.bnum) / r.den + l.bnum,
         all over l.den. (4, 0, 3) with itself gives a = 16, b = 0, d = 9, already reduced. */
      const int64_t a = (int64_t)l.anum * r.anum, b1 = (int64_t)l.anum * r.bnum;
      const int64_t b2 = (int64_t)l.bnum * r.den, b = b1 + b2;
      const uint64_t d = (uint64_t)l.den * r.den;
      status = qzxf_factor_compose(&out, &l, &r);
      /* The denominator is unsigned and may use all 32 bits. I32_MIN passes fits32 but is excluded
         for a and b, so those cases expect the approximation. */
      if (fits32(a) && fits32(b1) && fits32(b2) && fits32(b) && d <= 0xFFFFFFFFu && a != I32_MIN &&
          b != I32_MIN) {
        const uint64_t g = gcd(gcd(mag(a), d), gcd(mag(b), d));
        want.anum = (int32_t)(a / (int64_t)g);
        want.bnum = (int32_t)(b / (int64_t)g);
        want.den = (uint32_t)(d / g);
        want_status = QZXF_OK;
      } else {
        const double sl = scale_of(l), c = offset_of(r) * sl;
        want_status = approx(scale_of(r) * sl, offset_of(l) + c, &want);
      }
      CHECK(status == want_status && (status != QZXF_OK || same(out, want)),
            "(%ld, %ld, %lu) * (%ld, %ld, %lu): status %d (%ld, %ld, %lu), wanted %d "
            "(%ld, %ld, %lu)",
            (long)l.anum, (long)l.bnum, (unsigned long)l.den, (long)r.anum, (long)r.bnum,
            (unsigned long)r.den, status, (long)out.anum, (long)out.bnum, (unsigned long)out.den,
            want_status, (long)want.anum, (long)want.bnum, (unsigned long)want.den);
    }

    /* Inversion. */
    status = qzxf_factor_invert(&out, &l);
    /* Inverting swaps anum and den and negates the offset: (1, -100, 4) becomes (4, 100, 1).
       Nothing is reduced, and I32_MIN is kept out because its negation does not fit. */
    if (l.anum > 0 && l.bnum != I32_MIN) {
      want.anum = (int32_t)l.den;
      want.bnum = -l.bnum;
      want.den = (uint32_t)l.anum;
      want_status = QZXF_OK;
    } else if (l.anum < 0 && l.anum != I32_MIN) {
      /* With a negative anum the whole fraction is negated to keep the denominator positive, which
         leaves bnum unchanged, so even I32_MIN is fine there. */
      want.anum = -(int32_t)l.den;
      want.bnum = l.bnum;
      want.den = (uint32_t)-l.anum;
      want_status = QZXF_OK;
    } else if (l.anum == 0) {
      want_status = QZXF_ERR_ZERO_DIVIDE; /* a constant map has no inverse */
    } else {
      /* What remains is an I32_MIN that would have to be negated, in anum or, with a positive
         anum, in bnum. */
      want_status = approx((double)l.den / l.anum, -(double)l.bnum / l.anum, &want);
    }
    CHECK(status == want_status && (status != QZXF_OK || same(out, want)),
          "1 / (%ld, %ld, %lu): status %d (%ld, %ld, %lu)", (long)l.anum, (long)l.bnum,
          (unsigned long)l.den, status, (long)out.anum, (long)out.bnum, (unsigned long)out.den);

    /* Shift by n: x -> f(x - n). */
    status = qzxf_factor_shift(&s, (int32_t)shift, &exact);
    /* Only the offset changes, and the fraction is not reduced again: (2, 0, 4) shifted by 1 must
       be (2, -2, 4). The product has to fit by itself, not just the final offset. */
    if (fits32((int64_t)l.anum * shift) && fits32(l.bnum - (int64_t)l.anum * shift)) {
      want = l;
      want.bnum = (int32_t)(l.bnum - (int64_t)l.anum * shift);
      CHECK(status == QZXF_OK && exact == 1 && same(s, want), "(%ld, %ld, %lu) shift %lld",
            (long)l.anum, (long)l.bnum, (unsigned long)l.den, (long long)shift);
    } else {
      const double sl = scale_of(l);
      want_status = approx(sl, offset_of(l) - real(shift) * sl, &want);
      /* An approximated shift must report exact as 0, and a failed one must leave the factor
         untouched. */
      CHECK(status == want_status && (status != QZXF_OK || (exact == 0 && same(s, want))) &&
                (status == QZXF_OK || same(s, l)),
            "(%ld, %ld, %lu) shift %lld, approximated: status %d, exact %d", (long)l.anum,
            (long)l.bnum, (unsigned long)l.den, (long long)shift, status, exact);
    }
  }
}

/* The functions that write a factor may write one of their operands. */
static void aliasing(void) {
  qzxf_factor a, b, want;
  qzxf_factor_from_ranges(&a, 0, 3, 0, 4);
  qzxf_factor_from_ranges(&b, 100, 300, 0, 50);
  /* The expected value is written to a separate factor first, so an operand overwritten too early
     in the in-place call would show as a difference. This b has an offset, which inversion must
     carry over. */
  qzxf_factor_compose(&want, &a, &a);
  CHECK(qzxf_factor_compose(&a, &a, &a) == QZXF_OK && same(a, want), "a = a * a");
  qzxf_factor_invert(&want, &b);
  CHECK(qzxf_factor_invert(&b, &b) == QZXF_OK && same(b, want), "b = 1 / b");
}

int main(void) {
  /* Seeding comes before any draw. Changing the order or the counts below changes which cases a
     given seed produces in the later groups. */
  seed_from_env("factor_c_test");
  from_ranges(20000);
  mapping(20000);
  algebra(20000);
  aliasing();
  return finish("factor_c_test");
}
