"""qzxform.Factor against exact rational arithmetic (fractions.Fraction): construction, mapping
of integers in every rounding mode and of floats both ways, ranges, composition, inversion,
shift and equality; and the library's errors as Python exceptions."""

import math
from fractions import Fraction

import pytest

import qzxform
from qzxform import Factor, Rounding

MODES = list(Rounding)


def value(f):
    """The factor's map as exact fractions (scale, offset)."""
    return Fraction(f.anum, f.den), Fraction(f.bnum, f.den)


def lowest_terms(f):
    return f.den >= 1 and math.gcd(math.gcd(f.anum, f.bnum), f.den) == 1


def exact_map(scale, offset, x, mode):
    """A single coordinate: nearest (a tie goes up) where bit 0x10 is set (NEAREST, OUTWARD),
    else the cell's centre mapped and floored (CENTER, OUTWARD_ORDERED)."""
    if mode & 0x10:
        return math.floor(scale * x + offset + Fraction(1, 2))
    return math.floor(scale * (x + Fraction(1, 2)) + offset)


def random_factor(rng, bound=2**15):
    while True:
        s0, s1, d0, d1 = (int(v) for v in rng.integers(-bound, bound, size=4))
        if s0 != s1 and d0 != d1:
            return (s0, s1), (d0, d1)


def test_built_from_two_ranges_exactly(rng):
    for _ in range(2000):
        src, dst = random_factor(rng)
        f = Factor(src, dst)
        scale = Fraction(dst[1] - dst[0], src[1] - src[0])
        assert value(f) == (scale, dst[0] - src[0] * scale), (src, dst)
        assert lowest_terms(f)
        assert f.scale == f.anum / f.den and f.offset == f.bnum / f.den


def test_integers_map_exactly_both_ways_in_every_mode(rng):
    for _ in range(600):
        src, dst = random_factor(rng, 2**12 if rng.integers(2) else 2**15)
        f = Factor(src, dst)
        scale, offset = value(f)
        inv_scale, inv_offset = 1 / scale, -offset / scale
        for x in (int(v) for v in rng.integers(-2**15, 2**15, size=8)):
            for mode in MODES:
                assert f.forward(x, mode) == exact_map(scale, offset, x, mode), (src, dst, x, mode)
                assert f.backward(x, mode) == exact_map(inv_scale, inv_offset, x, mode), (src, dst, x, mode)


def test_floats_map_in_double_arithmetic(rng):
    for _ in range(500):
        f = Factor(*random_factor(rng))
        x = float(rng.normal() * 1e4)
        assert f.forward(x) == (f.anum * x + f.bnum) / f.den
        assert f.backward(x) == (f.den * x - f.bnum) / f.anum
        assert f.forward_range((x, -x)) == (f.forward(x), f.forward(-x))
        assert f.backward_range((x, 2 * x)) == (f.backward(x), f.backward(2 * x))


def test_ranges_in_every_mode(rng):
    for _ in range(600):
        f = Factor(*random_factor(rng))
        scale, offset = value(f)
        a, b = (int(v) for v in rng.integers(-2**14, 2**14, size=2))
        for forward in (True, False):
            s, o = (scale, offset) if forward else (1 / scale, -offset / scale)
            mapped = f.forward_range if forward else f.backward_range
            for mode in MODES:
                got = mapped((a, b), mode)
                if mode in (Rounding.OUTWARD, Rounding.OUTWARD_ORDERED):
                    ea, eb = s * a + o, s * b + o
                    if mode == Rounding.OUTWARD_ORDERED and ea > eb:
                        ea, eb = eb, ea
                    want = (math.floor(ea), math.ceil(eb))
                else:
                    want = (exact_map(s, o, a, mode), exact_map(s, o, b, mode))
                assert got == want, (f, a, b, forward, mode)


def test_composition_inversion_and_shift(rng):
    for _ in range(1000):
        l, r = Factor(*random_factor(rng, 2**6)), Factor(*random_factor(rng, 2**6))
        (la, lb), (ra, rb) = value(l), value(r)
        p = l * r
        assert value(p) == (la * ra, la * rb + lb) and lowest_terms(p)
        q = Factor((0, 1), (0, 1))
        q *= l
        q *= r
        assert q == p
        inv = l.inverse()
        assert value(inv) == (1 / la, -lb / la) and lowest_terms(inv) and inv == 1 / l
        assert l * inv == Factor((0, 1), (0, 1))
        n = int(rng.integers(-2**10, 2**10))
        s = Factor((0, 1), (0, 1)) * l
        assert s.shift(n) is True
        assert value(s) == (la, lb - la * n)
        k = int(rng.integers(2, 5))
        src, dst = random_factor(rng, 2**10)
        far = (src[0] + k * (src[1] - src[0]), dst[0] + k * (dst[1] - dst[0]))
        assert Factor(src, dst) == Factor((src[0], far[0]), (dst[0], far[1]))  # the same map
        other = dst[1] + 1 if dst[1] + 1 != dst[0] else dst[1] + 2
        assert (Factor(src, dst) != Factor(src, (dst[0], other))) is True


def test_overflowing_operations_approximate_the_same_map():
    # 39993 * 280000 does not fit 32 bits: the composition is approximated from doubles.
    q = Factor((0, 40000), (7, 40000))
    exact = value(q)[0] ** 2, value(q)[0] * value(q)[1] + value(q)[1]
    p = q * q
    assert abs(Fraction(p.anum, p.den) - exact[0]) < Fraction(1, 2**14)
    assert abs(Fraction(p.bnum, p.den) - exact[1]) < Fraction(1, 2**10)
    g = Factor((0, 100001), (0, 100000))
    assert g.shift(30000) is False  # 100000 * 30000 overflows
    assert abs(g.offset + 30000 * 100000 / 100001) < 1e-3


def test_from_scale_rounds_to_the_chosen_denominator(rng):
    for _ in range(1000):
        a = float(rng.uniform(-1000, 1000))
        b = float(rng.uniform(-1000, 1000))
        f = Factor.from_scale(a, b)
        assert lowest_terms(f)
        # Each numerator is the nearest integer to value * d for some d that den divides.
        assert abs(Fraction(f.anum, f.den) - Fraction(a)) <= Fraction(1, 2 * f.den)
        assert abs(Fraction(f.bnum, f.den) - Fraction(b)) <= Fraction(1, 2 * f.den)


def test_results_beyond_32_bits_raise_instead_of_wrapping():
    f = Factor((0, 1), (0, 65536))
    assert f.forward(32767, Rounding.NEAREST) == 32767 * 65536
    with pytest.raises(OverflowError, match="image of x 32768"):
        f.forward(32768, Rounding.NEAREST)
    with pytest.raises(OverflowError, match="range"):
        f.forward_range((0, 40000), Rounding.OUTWARD)
    with pytest.raises(OverflowError, match="x 2147483648 lies outside"):
        f.forward(2**31, Rounding.NEAREST)
    # Beyond 64 bits too, where the conversion to a C integer gives up rather than wraps.
    for x in (2**70, -2**70):
        with pytest.raises(OverflowError, match=f"x {x} lies outside"):
            f.forward(x, Rounding.NEAREST)


def test_library_errors_are_python_exceptions():
    f = Factor((0, 3), (0, 4))
    with pytest.raises(qzxform.ZeroDivideError, match=r"source range \(5, 5\) has equal ends") as e:
        Factor((5, 5), (0, 1))
    assert isinstance(e.value, ZeroDivisionError) and isinstance(e.value, qzxform.Error)
    with pytest.raises(ZeroDivisionError, match="destination range"):
        Factor((0, 1), (7, 7))
    with pytest.raises(qzxform.BadNumberError, match="numerator must be 1") as e:
        2 / f
    assert isinstance(e.value, ValueError)
    tiny = Factor.from_scale(0.0000000003, 0.0000000004)  # den 3333333333
    with pytest.raises(qzxform.CastOverflowError) as e:
        tiny.den
    assert isinstance(e.value, OverflowError) and isinstance(e.value, qzxform.IntegerOverflowError)
    with pytest.raises(qzxform.CastOverflowError):
        tiny.forward(1, Rounding.NEAREST)
    assert "above 2147483647" in repr(tiny)
    with pytest.raises(qzxform.CastOverflowError):
        Factor.from_scale(float("inf"), 0.0)
    constant = Factor.from_scale(0.0, 5.0)
    with pytest.raises(qzxform.ZeroDivideError):
        constant.backward(1, Rounding.NEAREST)
    with pytest.raises(qzxform.ZeroDivideError):
        constant.inverse()


F = Factor((0, 3), (0, 4))
BAD = [
    (lambda: Factor((0, 1, 2), (0, 1)), ValueError, "source must have two entries"),
    (lambda: Factor(3, (0, 1)), TypeError, "source must be a tuple"),
    (lambda: Factor((0, 1), (0, 1.5)), TypeError, "destination[1] must be an integer"),
    (lambda: Factor((0, 2**31), (0, 1)), OverflowError, "source[1] 2147483648"),
    (lambda: Factor.from_scale("1", 0.0), TypeError, "scale must be a float"),
    (lambda: F.forward(1), TypeError, "rounding is needed"),
    (lambda: F.forward(1.0, Rounding.NEAREST), TypeError, "rounding applies to integer"),
    (lambda: F.forward(1, 5), ValueError, "rounding 5 is none of"),
    (lambda: F.forward(1, "NEAREST"), TypeError, "rounding must be an integer"),
    (lambda: F.forward("1", Rounding.NEAREST), TypeError, "x must be an int or a float"),
    (lambda: F.backward(True, Rounding.NEAREST), TypeError, "x must be an int or a float, not bool"),
    (lambda: F.forward_range((1, 2.0), Rounding.NEAREST), TypeError, "two ints or two floats"),
    (lambda: F.forward_range(1, Rounding.NEAREST), TypeError, "range must be a tuple"),
    (lambda: F.shift(1.5), TypeError, "n must be an integer"),
    (lambda: F * 2, TypeError, "unsupported operand"),
    (lambda: 1.0 / F, TypeError, "unsupported operand"),
    (lambda: hash(F), TypeError, "unhashable"),
]


@pytest.mark.parametrize("call,error,text", BAD, ids=[b[2] for b in BAD])
def test_bad_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)
