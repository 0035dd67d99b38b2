// A small signed 128-bit integer for the tests' exact references: two's complement held in two
// uint64_t words, with sum, difference, product, comparison and floor division. It is written
// from scratch on 64-bit words only (no __int128, no library helper), so it also builds for
// 32-bit targets. Products of up to three 32-bit values and sums of them are exact in it.
#ifndef QZXFORM_TESTS_REFERENCE_WIDE_INT_H_
#define QZXFORM_TESTS_REFERENCE_WIDE_INT_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace qzxf_ref {

class WideInt {
 public:
  WideInt() : hi_(0), lo_(0) {}
  WideInt(std::int64_t v)  // implicit: plain integers mix in freely
      : hi_(v < 0 ? ~std::uint64_t{0} : 0), lo_(static_cast<std::uint64_t>(v)) {}
  static WideInt FromWords(std::uint64_t hi, std::uint64_t lo) {
    WideInt w;
    w.hi_ = hi;
    w.lo_ = lo;
    return w;
  }
  static WideInt FromUnsigned(std::uint64_t v) { return FromWords(0, v); }

  bool IsNegative() const { return (hi_ >> 63) != 0; }
  bool IsZero() const { return hi_ == 0 && lo_ == 0; }
  std::uint64_t hi() const { return hi_; }
  std::uint64_t lo() const { return lo_; }

  friend WideInt operator+(const WideInt& a, const WideInt& b) {
    const std::uint64_t lo = a.lo_ + b.lo_;
    const std::uint64_t carry = lo < a.lo_ ? 1 : 0;
    return FromWords(a.hi_ + b.hi_ + carry, lo);
  }
  WideInt operator-() const { return FromWords(~hi_, ~lo_) + WideInt(1); }
  friend WideInt operator-(const WideInt& a, const WideInt& b) { return a + (-b); }

  // The low 128 bits of the product; exact whenever the true product fits.
  friend WideInt operator*(const WideInt& a, const WideInt& b) {
    // a.lo * b.lo in full, from 32-bit halves.
    const std::uint64_t a0 = a.lo_ & 0xFFFFFFFFu, a1 = a.lo_ >> 32;
    const std::uint64_t b0 = b.lo_ & 0xFFFFFFFFu, b1 = b.lo_ >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    const std::uint64_t lo = (p00 & 0xFFFFFFFFu) | (mid << 32);
    const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return FromWords(hi + a.hi_ * b.lo_ + a.lo_ * b.hi_, lo);
  }

  friend bool operator==(const WideInt& a, const WideInt& b) {
    return a.hi_ == b.hi_ && a.lo_ == b.lo_;
  }
  friend bool operator!=(const WideInt& a, const WideInt& b) { return !(a == b); }
  friend bool operator<(const WideInt& a, const WideInt& b) {
    const bool an = a.IsNegative(), bn = b.IsNegative();
    if (an != bn) {
      return an;
    }
    return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_;
  }
  friend bool operator>(const WideInt& a, const WideInt& b) { return b < a; }
  friend bool operator<=(const WideInt& a, const WideInt& b) { return !(b < a); }
  friend bool operator>=(const WideInt& a, const WideInt& b) { return !(a < b); }

  // The magnitude as an unsigned 128-bit value in the same two words (-2^127 excluded).
  WideInt Abs() const { return IsNegative() ? -*this : *this; }

  bool FitsInt32() const { return *this >= WideInt(INT32_MIN) && *this <= WideInt(INT32_MAX); }
  bool FitsUint32() const { return hi_ == 0 && lo_ <= 0xFFFFFFFFu; }
  // The low 32 bits as a signed value, by arithmetic on unsigned words.
  std::int32_t Low32() const {
    const std::uint32_t u = static_cast<std::uint32_t>(lo_ & 0xFFFFFFFFu);
    return u <= 0x7FFFFFFFu ? static_cast<std::int32_t>(u)
                            : -static_cast<std::int32_t>(0xFFFFFFFFu - u) - 1;
  }
  // The value when it fits 64 bits signed (callers check with FitsInt64).
  bool FitsInt64() const {
    return (hi_ == 0 && (lo_ >> 63) == 0) || (hi_ == ~std::uint64_t{0} && (lo_ >> 63) == 1);
  }
  std::int64_t ToInt64() const {
    return (lo_ >> 63) == 0 ? static_cast<std::int64_t>(lo_) : -static_cast<std::int64_t>(~lo_) - 1;
  }

  // Unsigned division of magnitudes n / d (d non-zero), quotient and remainder, bit by bit.
  static void DivModUnsigned(const WideInt& n, const WideInt& d, WideInt* q, WideInt* r) {
    if (n.hi_ == 0 && d.hi_ == 0) {
      *q = FromUnsigned(n.lo_ / d.lo_);
      *r = FromUnsigned(n.lo_ % d.lo_);
      return;
    }
    WideInt quot, rem;
    for (int bit = 127; bit >= 0; --bit) {
      // rem = rem * 2 + bit of n
      rem = FromWords((rem.hi_ << 1) | (rem.lo_ >> 63), (rem.lo_ << 1) | n.Bit(bit));
      if (!UnsignedLess(rem, d)) {
        rem = rem - d;
        quot = quot.WithBit(bit);
      }
    }
    *q = quot;
    *r = rem;
  }

  // floor(n / d) for any signs, d non-zero.
  static WideInt FloorDiv(const WideInt& n, const WideInt& d) {
    WideInt q, r;
    DivModUnsigned(n.Abs(), d.Abs(), &q, &r);
    if (n.IsNegative() != d.IsNegative()) {
      q = -q;
      if (!r.IsZero()) {
        q = q - WideInt(1);
      }
    }
    return q;
  }

  // gcd of the magnitudes, gcd(0, 0) = 0.
  static WideInt Gcd(WideInt a, WideInt b) {
    a = a.Abs();
    b = b.Abs();
    while (!b.IsZero()) {
      WideInt q, r;
      DivModUnsigned(a, b, &q, &r);
      a = b;
      b = r;
    }
    return a;
  }

  std::string ToString() const {
    if (IsZero()) {
      return "0";
    }
    std::string s;
    WideInt m = Abs();
    while (!m.IsZero()) {
      WideInt q, r;
      DivModUnsigned(m, WideInt(10), &q, &r);
      s.insert(s.begin(), static_cast<char>('0' + r.lo_));
      m = q;
    }
    return IsNegative() ? "-" + s : s;
  }

 private:
  std::uint64_t Bit(int i) const { return i >= 64 ? (hi_ >> (i - 64)) & 1 : (lo_ >> i) & 1; }
  WideInt WithBit(int i) const {
    return i >= 64 ? FromWords(hi_ | (std::uint64_t{1} << (i - 64)), lo_)
                   : FromWords(hi_, lo_ | (std::uint64_t{1} << i));
  }
  static bool UnsignedLess(const WideInt& a, const WideInt& b) {
    return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_;
  }

  std::uint64_t hi_;
  std::uint64_t lo_;
};

inline std::ostream& operator<<(std::ostream& os, const WideInt& w) {
  return os << w.ToString();
}

}  // namespace qzxf_ref

#endif  // QZXFORM_TESTS_REFERENCE_WIDE_INT_H_
