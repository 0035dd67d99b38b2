// qzxform.Factor, the exact one-dimensional map f(x) = (anum * x + bnum) / den, with its rounding
// modes (qzxform.Rounding) and the library's errors as Python exception classes, raised as the
// library's table of faults (qzxform/faults.h) says.
//
// Integer coordinates are mapped exactly by the library; a result that does not fit 32 bits,
// which the library would cut to its low 32 bits, raises OverflowError here instead (found by
// comparing with the mapping in doubles, which cannot be 2 away unless the result was cut).
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "bindings.h"
#include "qzxform/factor.h"
#include "qzxform/faults.h"

namespace qzxf_py {

namespace {

// The exception classes, made once at import.
struct Errors {
  // NewError leaves one owned reference behind each class pointer from here to tile, and nothing
  // releases it, so a class stays valid even if Python code deletes its name from the module. The
  // module pointer below is borrowed.
  PyObject* error;
  PyObject* argument;
  PyObject* badParams;
  PyObject* zeroDivide;
  PyObject* badNumber;
  PyObject* formatMismatch;
  PyObject* badFormat;
  PyObject* overflow;
  PyObject* castOverflow;
  PyObject* negationOverflow;
  PyObject* addOverflow;
  PyObject* tile;
  PyObject* module;  // where the classes are found by name
};
// Null until AddErrors fills it at import. It sits at namespace scope because pybind11 takes an
// exception translator as a plain function pointer, which cannot capture, so the translator
// reaches the module through this object.
Errors errors;

// The module's class of that name, or the built-in one (MemoryError, RuntimeError).
PyObject* ClassNamed(const char* name) {
  // The dictionaries and the class found in them are borrowed references, so the caller must not
  // release the result.
  PyObject* dict = PyModule_GetDict(errors.module);
  // The lookup happens at the time of the raise and the module comes first, so a name present in
  // both places gives the module's class. A name that is missing gives null without leaving a
  // Python error set.
  PyObject* cls = dict != nullptr ? PyDict_GetItemString(dict, name) : nullptr;
  if (cls == nullptr)
    cls = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  // A name found in neither place still has to raise something, because the translator passes this
  // result straight to PyErr_SetString.
  return cls != nullptr ? cls : PyExc_RuntimeError;
}

// Creates a class deriving from bases, in that order, adds it to the module and returns it. The
// bases must exist already, which fixes the order of the calls in AddErrors.
PyObject* NewError(py::module_& m, const char* name, std::initializer_list<PyObject*> bases,
                   const char* doc) {
  py::tuple b(bases.size());
  std::size_t i = 0;
  for (PyObject* base : bases)
    b[i++] = py::reinterpret_borrow<py::object>(base);
  // CPython requires the dotted form here: the part before the last dot becomes the class's
  // __module__ and the rest its name.
  const std::string full = std::string("qzxform.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, b.ptr(), nullptr);
  if (cls == nullptr)
    throw py::error_already_set();
  // Borrowing adds a reference for the module to hold, so the one that PyErr_NewExceptionWithDoc
  // returned remains with the pointer handed back to the caller.
  m.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

// Builds the class tree from the root down, since each call uses pointers stored by earlier ones,
// then registers the translator that raises these classes.
void AddErrors(py::module_& m) {
  Errors& e = errors;
  e.error = NewError(m, "Error", {PyExc_Exception}, "Base of the library's errors.");
  // The second base lets callers who know nothing of this module catch the error: an
  // ArgumentError, and whatever derives from it, is caught by both "except qzxform.Error" and
  // "except ValueError".
  e.argument = NewError(m, "ArgumentError", {e.error, PyExc_ValueError},
                        "An argument that the library cannot work with (C++ xfexcept).");
  e.badParams = NewError(m, "BadParamsError", {e.argument},
                         "A cursor lacks its plane or block (C++ xfbadparams).");
  // Caught as a ValueError through ArgumentError and also as a ZeroDivisionError.
  e.zeroDivide = NewError(m, "ZeroDivideError", {e.argument, PyExc_ZeroDivisionError},
                          "A range with equal ends, or a map with no divisor (C++ xfzerodivide).");
  e.badNumber = NewError(m, "BadNumberError", {e.argument},
                         "An inversion whose numerator is not 1 (C++ xfbadnumber).");
  e.formatMismatch = NewError(m, "FormatMismatchError", {e.argument},
                              "Source and destination formats differ (C++ xfsrcdstdiffmt).");
  e.badFormat = NewError(m, "BadFormatError", {e.argument},
                         "A row format that is not valid (C++ xfbadformat).");
  // Its three subclasses below inherit OverflowError from here, so they need to name only this one
  // base.
  e.overflow = NewError(m, "IntegerOverflowError", {e.error, PyExc_OverflowError},
                        "A 32-bit overflow (C++ xfol_overflow).");
  e.castOverflow = NewError(m, "CastOverflowError", {e.overflow},
                            "A value that does not fit the integer it becomes, such as a den "
                            "above 2147483647 (C++ xfol_castoverflow).");
  e.negationOverflow = NewError(m, "NegationOverflowError", {e.overflow},
                                "The negation of -2147483648 (C++ xfol_unaryminusoverflow).");
  e.addOverflow = NewError(m, "AddOverflowError", {e.overflow},
                           "A sum, difference or product beyond 32 bits (C++ xfol_addoverflow).");

  // Derives from Error directly and not from ArgumentError, so "except ValueError" does not catch
  // it while "except RuntimeError" does.
  e.tile = NewError(m, "TileError", {e.error, PyExc_RuntimeError},
                    "A tile that a tile source handed out and that cannot be used (C++ "
                    "qzxf::TileError).");
  // ClassNamed reads this pointer, so it is set before the translator that calls ClassNamed is
  // registered.
  errors.module = m.ptr();

  // The library's one table of faults says which class each of its exceptions becomes; what is
  // not the library's (pybind11's own, the module's) goes on to pybind11's translators.
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p)
      return;
    // A null pythonClass marks an exception that is not in the library's table. Throwing it again
    // out of the translator is how pybind11 is told to try the next one; returning normally would
    // count as handled, with no Python error set.
    const qzxf::Fault fault = qzxf::FaultOf(p);
    if (fault.pythonClass == nullptr)
      std::rethrow_exception(p);
    PyErr_SetString(ClassNamed(fault.pythonClass), fault.message);
  });
}

// ToInteger has already refused anything outside [-2147483648, 2147483647] with OverflowError, so
// the cast does not change the value.
qzxf_long ToLong(const py::handle& v, const char* name) {
  return static_cast<qzxf_long>(ToInteger(v, name, INT32_MIN, INT32_MAX));
}

// Two entries (start, end) of a range.
std::pair<py::object, py::object> ToPair(const py::handle& v, const char* name) {
  // Other sequences are refused on purpose of type, since a two-character string would otherwise
  // pass the length check below as a pair.
  if (!PyTuple_Check(v.ptr()) && !PyList_Check(v.ptr()))
    throw py::type_error(std::string(name) + " must be a tuple (start, end), not " + TypeName(v));
  const py::sequence s = py::reinterpret_borrow<py::sequence>(v);
  if (s.size() != 2)
    throw py::value_error(std::string(name) + " must have two entries (start, end), not " +
                          std::to_string(s.size()));
  // Each entry is returned as an owned object, so it stays alive even if the caller's list changes
  // afterwards. The types of the entries are left for the caller to check.
  return {s[0], s[1]};
}

// bool is a subclass of int and has __index__, so it must be excluded by name. True then fails
// IsFloat as well, and Map answers it with a TypeError.
bool IsInteger(const py::handle& v) {
  return PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr());
}

// numpy.float64 derives from Python's float and passes the first test; numpy.float32 does not, and
// needs the isinstance test against numpy.floating.
bool IsFloat(const py::handle& v) {
  if (PyFloat_Check(v.ptr()))
    return true;
  // Looked up on the first value that is not a Python float and then kept: release() gives up
  // ownership without dropping the reference, so the cached pointer stays valid.
  static PyObject* floating = nullptr;
  if (floating == nullptr)
    floating = py::object(py::module_::import("numpy").attr("floating")).release().ptr();
  return PyObject_IsInstance(v.ptr(), floating) == 1;
}

// The mode of an integer mapping: one of the four Rounding values.
int ToMode(const py::handle& rounding) {
  if (rounding.is_none())
    throw py::type_error(
        "rounding is needed to map integer coordinates (Rounding.NEAREST, "
        "CENTER, OUTWARD or OUTWARD_ORDERED)");
  // IntEnum members are ints, so Rounding.NEAREST and a plain 16 both pass. ValueError is asked
  // for in place of the default OverflowError, so that 1000 fails with the same kind of error as
  // 17, which is within the bounds but is no mode.
  const int mode = static_cast<int>(ToInteger(rounding, "rounding", 0, 255, PyExc_ValueError));
  if (mode != XFMODE_NEAREST && mode != XFMODE_CENTER && mode != XFMODE_OUTWARD &&
      mode != XFMODE_OUTWARD_ORDERED)
    throw py::value_error("rounding " + std::to_string(mode) +
                          " is none of Rounding.NEAREST (16), CENTER (32), OUTWARD (48) and "
                          "OUTWARD_ORDERED (64)");
  return mode;
}

void NoRounding(const py::handle& rounding) {
  if (!rounding.is_none())
    throw py::type_error(
        "rounding applies to integer coordinates; floats are mapped in double "
        "arithmetic without rounding");
}

// The exact value, in doubles, that an integer result v was rounded from: the mapping of `from`
// (plus 1/2 for the centre rule). Reads den, so it is called only after the library's own
// mapping, which has thrown for a den it cannot read.
double Approx(const XFFACT& f, bool forward, double from) {
  // The type of the argument picks the overload: a double is mapped in place in floating point,
  // while the integer overload used by MapInteger also takes a mode. Only this function's own copy
  // of from changes.
  if (forward)
    f.XForm(from);
  else
    f.RevXForm(from);
  return from;
}

// Here from is the input coordinate, not its image. The error is the built-in OverflowError, set
// directly and carried through C++ by error_already_set.
[[noreturn]] void ResultOverflow(const char* what, qzxf_long from) {
  PyErr_SetString(PyExc_OverflowError, (std::string("the image of ") + what + " " +
                                        std::to_string(from) + " lies outside the 32-bit range")
                                           .c_str());
  throw py::error_already_set();
}

// Maps one integer by the single-coordinate rule of mode (bit 0x10: nearest, else centre).
qzxf_long MapInteger(const XFFACT& f, bool forward, qzxf_long v, int mode, const char* what) {
  // The library maps r in place, so v keeps the input for the check and for the message.
  qzxf_long r = v;
  if (forward)
    f.XForm(r, mode);
  else
    f.RevXForm(r, mode);
  // Takes f(x) = 3x and v = 1000000000: the image 3000000000 cut to 32 bits is -1294967296, which
  // is 4294967296 away from approx, so it is refused. With v = 5 in CENTER mode, approx is 3 * 5.5
  // = 16.5 and r is 16, well within the limit. OUTWARD (48) has bit 0x10 and adds nothing;
  // OUTWARD_ORDERED (64) lacks it and adds the half.
  const double approx = Approx(f, forward, static_cast<double>(v) + ((mode & 0x10) ? 0.0 : 0.5));
  // Written as a negated "<=" so that a NaN, for which each comparison is false, is also refused.
  if (!(std::fabs(static_cast<double>(r) - approx) <= 2.0))
    ResultOverflow(what, v);
  return r;
}

// The type of x selects the arithmetic and the type of the result: an integer needs a rounding
// mode and gives an int, a float must come without one and gives a float.
py::object Map(const XFFACT& f, bool forward, const py::handle& x, const py::handle& rounding) {
  if (IsInteger(x)) {
    // Checked before x is converted, so a missing rounding is reported even when x itself is out
    // of range.
    const int mode = ToMode(rounding);
    return py::int_(MapInteger(f, forward, ToLong(x, "x"), mode, "x"));
  }
  if (IsFloat(x)) {
    NoRounding(rounding);
    double v = py::cast<double>(x);
    if (forward)
      f.XForm(v);
    else
      f.RevXForm(v);
    return py::float_(v);
  }
  throw py::type_error("x must be an int or a float, not " + TypeName(x));
}

// Both ends must be of the same kind: (0, 1.5) matches neither branch and ends in the TypeError at
// the bottom, as does a pair holding a bool.
py::tuple MapRange(const XFFACT& f, bool forward, const py::handle& range,
                   const py::handle& rounding) {
  const auto ends = ToPair(range, "range");
  if (IsInteger(ends.first) && IsInteger(ends.second)) {
    const int mode = ToMode(rounding);
    const qzxf_long s = ToLong(ends.first, "range[0]"), e = ToLong(ends.second, "range[1]");
    QZ_RANGE r(s, e);
    if (forward)
      f.XForm(r, mode);
    else
      f.RevXForm(r, mode);
    if (mode == XFMODE_OUTWARD || mode == XFMODE_OUTWARD_ORDERED) {
      // The ends were mapped as reals and rounded outward; either may have been swapped.
      const double a = Approx(f, forward, s), b = Approx(f, forward, e);
      // With f(x) = -x and the range (0, 10), the images are 0 and -10, and OUTWARD_ORDERED
      // returns (-10, 0). Comparing the start with its own image 0 would wrongly refuse it, so
      // each end is tested against the whole span, here [-10, 0] widened by 2 on both sides.
      const double lo = a < b ? a : b, hi = a < b ? b : a;
      if (!(r.start >= lo - 2.0 && r.start <= hi + 2.0))
        ResultOverflow("range[0]", s);
      if (!(r.end >= lo - 2.0 && r.end <= hi + 2.0))
        ResultOverflow("range[1]", e);
    } else {
      // Only NEAREST and CENTER reach this branch. They keep the ends in place, so each is
      // compared with its own image, under the same half-cell rule as in MapInteger. Adding half
      // also turns s and e into doubles, so the sum cannot overflow.
      const double half = (mode & 0x10) ? 0.0 : 0.5;
      if (!(std::fabs(r.start - Approx(f, forward, s + half)) <= 2.0))
        ResultOverflow("range[0]", s);
      if (!(std::fabs(r.end - Approx(f, forward, e + half)) <= 2.0))
        ResultOverflow("range[1]", e);
    }
    return py::make_tuple(r.start, r.end);
  }
  if (IsFloat(ends.first) && IsFloat(ends.second)) {
    NoRounding(rounding);
    // Floats are not cut to 32 bits, so this branch has no overflow check.
    QZ_RANGED r(py::cast<double>(ends.first), py::cast<double>(ends.second));
    if (forward)
      f.XForm(r);
    else
      f.RevXForm(r);
    return py::make_tuple(r.start, r.end);
  }
  throw py::type_error("range must hold two ints or two floats, not " + TypeName(ends.first) +
                       " and " + TypeName(ends.second));
}

std::string Repr(const XFFACT& f) {
  std::string den;
  try {
    // den() throws when the value does not fit its integer type. Catching that here lets such a
    // factor still be printed, as "den=above 2147483647", although reading its den property fails.
    den = std::to_string(f.den());
  } catch (const xfol_castoverflow&) {
    den = "above 2147483647";
  }
  return "Factor(anum=" + std::to_string(f.anum()) + ", bnum=" + std::to_string(f.bnum()) +
         ", den=" + den + ")";
}

XFFACT FromRanges(const py::object& source, const py::object& destination) {
  // The shape of both pairs is checked before any entry is converted, so a destination of the
  // wrong length is reported ahead of a bad number in source.
  const auto s = ToPair(source, "source"), d = ToPair(destination, "destination");
  const qzxf_long s0 = ToLong(s.first, "source[0]"), s1 = ToLong(s.second, "source[1]");
  const qzxf_long d0 = ToLong(d.first, "destination[0]"), d1 = ToLong(d.second, "destination[1]");
  // Tested before the constructor runs so that the message can name the range and its values; if
  // both ranges have equal ends, source is the one named. Equal destination ends would make anum
  // 0, and the inverse map divides by anum.
  if (s0 == s1 || d0 == d1) {
    const bool src = s0 == s1;
    PyErr_SetString(errors.zeroDivide, (std::string(src ? "source" : "destination") + " range (" +
                                        std::to_string(src ? s0 : d0) + ", " +
                                        std::to_string(src ? s1 : d1) + ") has equal ends")
                                           .c_str());
    throw py::error_already_set();
  }
  // For example, (10, 20) onto (0, 5) is f(x) = (x - 10) / 2, held as anum 1, bnum -10, den 2.
  return XFFACT(s0, s1, d0, d1);
}

// Integers are accepted as well as floats, so from_scale(2, 0) works, but a bool is refused by
// both tests.
double ToDouble(const py::handle& v, const char* name) {
  if (!IsFloat(v) && !IsInteger(v))
    throw py::type_error(std::string(name) + " must be a float, not " + TypeName(v));
  return py::cast<double>(v);
}

}  // namespace

void AddFactor(py::module_& m) {
  // Comes first so that the classes and the translator exist before any Factor can be made;
  // FromRanges uses errors.zeroDivide directly.
  AddErrors(m);

  // IntEnum's functional form takes (name, value) pairs, and a list keeps the members in this
  // order. The module argument sets the enum's __module__, by which pickle finds the class again.
  py::list modes;
  modes.append(py::make_tuple("NEAREST", XFMODE_NEAREST));
  modes.append(py::make_tuple("CENTER", XFMODE_CENTER));
  modes.append(py::make_tuple("OUTWARD", XFMODE_OUTWARD));
  modes.append(py::make_tuple("OUTWARD_ORDERED", XFMODE_OUTWARD_ORDERED));
  py::object rounding =
      py::module_::import("enum").attr("IntEnum")("Rounding", modes, py::arg("module") = "qzxform");
  rounding.attr("__doc__") =
      "How an integer coordinate is rounded. NEAREST: the mapped value rounded to the nearest "
      "integer, a tie going up. CENTER: the coordinate names the cell [v, v + 1), whose centre is "
      "mapped and floored. OUTWARD and OUTWARD_ORDERED map a range's ends as reals and round the "
      "start down and the end up (ORDERED swaps reversed ends); a single coordinate is mapped by "
      "NEAREST and CENTER respectively.";
  m.attr("Rounding") = rounding;

  // The arguments are converted and checked here, so pybind11 sees objects; help() shows the
  // types that the stubs give.
  py::options options;
  // The setting lasts until options is destroyed at the end of this function, and it must be made
  // before the definitions below for their docstrings to be used as written.
  options.disable_function_signatures();
  py::class_<XFFACT>(m, "Factor", R"(The exact affine map f(x) = (anum * x + bnum) / den.

Factor(source, destination) maps the range source = (s0, s1) onto destination = (d0, d1): s0 to
d0 and s1 to d1. It is held in lowest terms with den >= 1, so equal maps have equal fields.)")
      .def(py::init(&FromRanges), py::arg("source"), py::arg("destination"),
           "__init__(self, source: Tuple[int, int], destination: Tuple[int, int]) -> None\n\n"
           "The exact map of the range source = (s0, s1) onto destination = (d0, d1).")
      .def_static(
          "from_scale",
          [](const py::object& scale, const py::object& offset) {
            return XFFACT(ToDouble(scale, "scale"), ToDouble(offset, "offset"));
          },
          py::arg("scale"), py::arg("offset"),
          "from_scale(scale: float, offset: float) -> Factor\n\n"
          "The approximation of x -> scale * x + offset with a den chosen from the magnitudes.")
      .def_property_readonly("anum", &XFFACT::anum)
      .def_property_readonly("bnum", &XFFACT::bnum)
      .def_property_readonly("den", &XFFACT::den)
      .def_property_readonly("scale", &XFFACT::geta)
      .def_property_readonly("offset", &XFFACT::getb)
      .def(
          "forward",
          [](const XFFACT& f, const py::object& x, const py::object& r) {
            return Map(f, true, x, r);
          },
          py::arg("x"), py::arg("rounding") = py::none(),
          "forward(self, x: int | float, rounding: Optional[Rounding] = None) -> int | float\n\n"
          "f(x): an int rounded as `rounding` says, or a float in double arithmetic.")
      .def(
          "backward",
          [](const XFFACT& f, const py::object& x, const py::object& r) {
            return Map(f, false, x, r);
          },
          py::arg("x"), py::arg("rounding") = py::none(),
          "backward(self, x: int | float, rounding: Optional[Rounding] = None) -> int | float\n\n"
          "The inverse map g(y) = (den * y - bnum) / anum, as forward rounds.")
      .def(
          "forward_range",
          [](const XFFACT& f, const py::object& range, const py::object& r) {
            return MapRange(f, true, range, r);
          },
          py::arg("range"), py::arg("rounding") = py::none(),
          "forward_range(self, range: Tuple[int | float, int | float], rounding: "
          "Optional[Rounding] = None) -> Tuple[int | float, int | float]\n\n"
          "Both ends of range = (start, end) mapped by f, as the rounding mode says.")
      .def(
          "backward_range",
          [](const XFFACT& f, const py::object& range, const py::object& r) {
            return MapRange(f, false, range, r);
          },
          py::arg("range"), py::arg("rounding") = py::none(),
          "backward_range(self, range: Tuple[int | float, int | float], rounding: "
          "Optional[Rounding] = None) -> Tuple[int | float, int | float]\n\n"
          "Both ends of range = (start, end) mapped by the inverse map.")
      .def(
          "inverse", [](const XFFACT& f) { return 1 / f; },
          "inverse(self) -> Factor\n\nThe inverse map, 1 / f.")
      .def(
          "shift", [](XFFACT& f, const py::object& n) { return f.shift(ToLong(n, "n")) == 1; },
          py::arg("n"),
          "shift(self, n: int) -> bool\n\n"
          "In place: the factor becomes x -> f(x - n). True when exact, False when approximated.")
      .def(
          "__mul__", [](const XFFACT& l, const XFFACT& r) { return l * r; }, py::is_operator(),
          "__mul__(self, other: Factor) -> Factor\n\nThe composition x -> self(other(x)).")
      .def(
          "__imul__", [](XFFACT& l, const XFFACT& r) -> XFFACT& { return l *= r, l; },
          py::is_operator())
      .def(
          "__rtruediv__",
          [](const XFFACT& f, const py::object& n) -> py::object {
            // NotImplemented, unlike an exception, leaves the decision to Python, which raises its
            // usual TypeError for the operand types.
            if (!IsInteger(n))
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // The bounds only ensure that the numerator fits an int; whether its value is
            // acceptable is left to the library's division operator.
            return py::cast(static_cast<int>(ToInteger(n, "numerator", INT32_MIN, INT32_MAX)) / f);
          },
          py::is_operator())
      .def(
          "__eq__",
          [](const XFFACT& p, const py::object& q) -> py::object {
            // With NotImplemented, Python tries the other operand and then falls back to identity,
            // so comparing a Factor with 3 gives False instead of an error. The test also ensures
            // that the cast below has an XFFACT to refer to.
            if (!py::isinstance<XFFACT>(q))
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // Equality goes by value, while shift and *= change a Factor in place. A hash could
            // not stay consistent with that, so __hash__ is set to None at the end of the class
            // and a Factor cannot be a dict key.
            return py::bool_(p == q.cast<const XFFACT&>());
          },
          py::is_operator())
      .def(
          "__ne__",
          [](const XFFACT& p, const py::object& q) -> py::object {
            if (!py::isinstance<XFFACT>(q))
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(p != q.cast<const XFFACT&>());
          },
          py::is_operator())
      .def("__copy__", [](const XFFACT& f) { return XFFACT(f); })
      .def(
          "__deepcopy__", [](const XFFACT& f, const py::object&) { return XFFACT(f); },
          py::arg("memo"))
      .def("__repr__", &Repr)
      .attr("__hash__") = py::none();
}

}  // namespace qzxf_py
