// qzxform.stretch and qzxform.stretch_window (the window of a whole stretch, which qzxform.dask
// computes each piece of an output chunk with) for NumPy arrays, array-likes and PIL images, and
// the rule of which source pixels a window reads.
//
// An array of (rows, columns, ...) is an image whose pixel is the trailing axes, moved as bytes.
// It is read or written in place whenever the library's image can say where its pixels are: the
// pixels of a row any positive step apart (the plane's pixel pitch: one channel of interleaved
// pixels, a column step), rows any stride apart, negative too, as long as they do not interleave.
// A pixel whose bytes are packed in order is one plane; one whose elements lie apart (reversed
// channels, a[..., ::-1]; a step inside the pixel; channels stored plane after plane) is one
// plane per element, up to kMostElementPlanes. A destination whose columns run backwards is
// written in place too, as the mirrored stretch of the forward columns, which is its flip
// exactly. Any other view (a source's backward columns, a transposed or Fortran-ordered array,
// pixels of more elements) is copied into a packed array first, or, for `out`, stretched into a
// packed array that is then copied into it, both by NumPy's own copy. A source sharing memory
// with `out` is copied first. A PIL image goes through qzxform._pil, another source that is not an
// ndarray through numpy.asarray.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "qzxform/image.h"
#include "qzxform/stretch.h"
#include "qzxform/transform.h"

namespace qzxf_py {

namespace {

// The array with each element seen as its raw bytes (a void dtype of the item's size), so that
// NumPy's copy moves every byte, the padding of structured items too.
py::array RawBytes(const py::array& a) {
  return a.attr("view")(py::dtype("V" + std::to_string(a.itemsize())));
}

// Copies one array into another of the same shape, byte for byte, by NumPy's own copy (which
// releases the GIL and picks its fastest loop for the strides).
void CopyArray(const py::array& from, py::array& to) {
  static PyObject* copyto = nullptr;
  if (copyto == nullptr)
    copyto = py::object(py::module_::import("numpy").attr("copyto")).release().ptr();
  py::reinterpret_borrow<py::object>(copyto)(RawBytes(to), RawBytes(from),
                                             py::arg("casting") = "no");
}

[[noreturn]] void ValueError(const std::string& text) {
  throw py::value_error(text);
}

std::string ShapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k)
    s += (k ? ", " : "") + std::to_string(a.shape(k));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// The most elements of a pixel whose bytes are not packed that are moved as planes of their own
// (one pass of the stretch each) rather than copied into a packed array first.
constexpr std::size_t kMostElementPlanes = 16;

// An array as an image: its first two axes are rows and columns, the rest the pixel.
struct View {
  // Null until described (pybind11's default array would be a new empty ndarray).
  py::array array = py::reinterpret_steal<py::array>(py::handle());
  int rows = 0;
  int cols = 0;
  int pixelBytes = 0;
  int itemBytes = 0;
  bool packed = false;  // a pixel's bytes follow each other in order
  // The offset of each element of a pixel from row0's pixel, in C order: where an image of one
  // plane per element finds them. None (0) for a pixel of more than kMostElementPlanes elements.
  // Held in place, so that describing an array allocates nothing.
  std::array<std::ptrdiff_t, kMostElementPlanes> elements{};
  std::size_t elementCount = 0;
  std::ptrdiff_t rowStride = 0;
  std::ptrdiff_t step = 0;     // from one pixel of a row to the next, at least a plane's pixel
  bool inPlace = false;        // the library can walk the array's pixels (or elements) as they are
  bool backwards = false;      // inPlace with the columns stored right to left, from row0 on
  const char* row0 = nullptr;  // the lowest pixel of row 0
  const char* lo = nullptr;    // the bytes that the array spans, for the overlap test
  const char* hi = nullptr;

  // The image of the array's pixels, the columns reversed when `backwards`: one plane of whole
  // pixels, or with byElement one plane per element of a pixel (each element's bytes are packed,
  // whatever the strides between them).
  qzxf::Image Image(bool byElement) const {
    const int unit = byElement ? itemBytes : pixelBytes;
    qzxf::Image image(cols, rows, unit);
    const std::ptrdiff_t pitch = step == unit ? 0 : step;
    if (!byElement) {
      image.AddPlane(row0, rowStride, pitch);
    } else {
      for (std::size_t k = 0; k < elementCount; ++k)
        image.AddPlane(row0 + elements[k], rowStride, pitch);
    }
    return image;
  }
};

py::array ToArray(const py::handle& value, const char* name) {
  if (!py::isinstance<py::array>(value))
    throw py::type_error(std::string(name) + " must be a numpy.ndarray, not " + TypeName(value));
  return py::reinterpret_borrow<py::array>(value);
}

// The source as an array: an ndarray as it is, any other array-like (a list, a buffer, an object
// with __array__) through NumPy's own conversion, numpy.asarray.
py::array ToSourceArray(const py::handle& value) {
  if (py::isinstance<py::array>(value))
    return py::reinterpret_borrow<py::array>(value);
  static PyObject* asarray = nullptr;
  if (asarray == nullptr)
    asarray = py::object(py::module_::import("numpy").attr("asarray")).release().ptr();
  py::object a;
  try {
    a = py::reinterpret_borrow<py::object>(asarray)(value);
  } catch (py::error_already_set& e) {
    // NumPy's own message (a ragged list, say), naming the argument.
    const std::string text = "src " + TypeName(value) + " is not an array: " + Text(e.value());
    if (e.matches(PyExc_ValueError))
      throw py::value_error(text);
    if (e.matches(PyExc_TypeError))
      throw py::type_error(text);
    throw;
  }
  return py::reinterpret_borrow<py::array>(a);
}

// Describes `a` (checked as argument `name`) as an image, without copying.
View Describe(const py::array& a, const char* name) {
  View v;
  v.array = a;
  if (a.ndim() < 2)
    ValueError(std::string(name) + " must have at least two axes (rows, columns), not shape " +
               ShapeText(a));
  const py::dtype dtype = a.dtype();
  if (dtype.flags() & 0x01)  // NPY_ITEM_HASOBJECT: the elements are references
    throw py::type_error(std::string(name) + " has dtype " + Text(dtype) +
                         ", whose elements are object references, not plain bytes");
  for (int k = 0; k < 2; ++k) {
    if (a.shape(k) < 1 || a.shape(k) > INT_MAX)
      ValueError(std::string(name) + " shape " + ShapeText(a) + " must have 1 to " +
                 std::to_string(INT_MAX) + (k == 0 ? " rows" : " columns"));
  }
  v.rows = static_cast<int>(a.shape(0));
  v.cols = static_cast<int>(a.shape(1));
  // The pixel: the trailing axes in C order, packed unless a stride says otherwise.
  std::int64_t bytes = dtype.itemsize();
  bool packed = true;
  for (py::ssize_t k = a.ndim() - 1; k >= 2; --k) {
    if (a.shape(k) != 1 && a.strides(k) != bytes)
      packed = false;
    bytes *= a.shape(k);
    if (bytes > INT_MAX)
      ValueError(std::string(name) + " pixels of shape " + ShapeText(a) + " are larger than " +
                 std::to_string(INT_MAX) + " bytes");
  }
  if (bytes < 1)
    ValueError(std::string(name) + " has empty pixels (dtype " + Text(dtype) + ", shape " +
               ShapeText(a) + ")");
  v.pixelBytes = static_cast<int>(bytes);
  v.itemBytes = static_cast<int>(dtype.itemsize());
  v.packed = packed;
  const std::size_t count = static_cast<std::size_t>(bytes / dtype.itemsize());
  if (count <= kMostElementPlanes) {
    // Each element's offset: its index along each pixel axis times that axis's stride.
    // Each axis multiplies the offsets so far by its indices, filled from the end so that each
    // entry is written after the entry it extends was read.
    v.elements[0] = 0;
    v.elementCount = 1;
    for (py::ssize_t k = 2; k < a.ndim(); ++k) {
      const std::size_t n = static_cast<std::size_t>(a.shape(k));
      for (std::size_t e = v.elementCount * n; e-- > 0;)
        v.elements[e] = v.elements[e / n] + static_cast<std::ptrdiff_t>(e % n) * a.strides(k);
      v.elementCount *= n;
    }
  }
  // What a plane holds: a whole pixel when its bytes are packed, else one element.
  const int unit = packed ? v.pixelBytes : v.itemBytes;
  const char* data = static_cast<const char*>(a.data());
  // The step from one pixel of a row to the next: the planes' pitch when positive; a negative
  // one is the pitch of the columns read from the right.
  std::int64_t step = v.cols == 1 ? v.pixelBytes : a.strides(1);
  v.backwards = step < 0;
  if (v.backwards)
    step = -step;
  const bool columnsApart = step >= unit && step <= INT_MAX;
  v.step = static_cast<std::ptrdiff_t>(columnsApart ? step : 0);
  const std::int64_t rowSpan = columnsApart ? (std::int64_t{v.cols} - 1) * step + unit : 0;
  const std::int64_t rs = a.strides(0);
  const bool rowsApart = v.rows == 1 || (rs < 0 ? -rs : rs) >= rowSpan;
  v.inPlace = (packed || v.elementCount != 0) && columnsApart && rowsApart;
  v.rowStride = v.rows == 1 ? static_cast<std::ptrdiff_t>(rowSpan) : a.strides(0);
  v.row0 = v.backwards ? data + (std::int64_t{v.cols} - 1) * a.strides(1) : data;

  std::int64_t lo = 0, hi = dtype.itemsize();
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    const std::int64_t span = static_cast<std::int64_t>(a.strides(k)) * (a.shape(k) - 1);
    (span < 0 ? lo : hi) += span;
  }
  v.lo = data + lo;
  v.hi = data + hi;
  return v;
}

bool Overlap(const View& a, const View& b) {
  return a.lo < b.hi && b.lo < a.hi;
}

// A packed copy of v's array.
View Packed(const View& v, const char* name) {
  py::array copy(v.array.dtype(),
                 std::vector<py::ssize_t>(v.array.shape(), v.array.shape() + v.array.ndim()));
  CopyArray(v.array, copy);
  return Describe(copy, name);
}

// out's dtype and pixel must be src's.
void CheckOut(const View& src, const View& out) {
  const py::dtype s = src.array.dtype(), o = out.array.dtype();
  if (!py::detail::npy_api::get().PyArray_EquivTypes_(s.ptr(), o.ptr()))
    throw py::type_error("out has dtype " + Text(o) + ", src " + Text(s));
  bool same = out.array.ndim() == src.array.ndim();
  for (py::ssize_t k = 2; same && k < src.array.ndim(); ++k)
    same = out.array.shape(k) == src.array.shape(k);
  if (!same)
    ValueError("out shape " + ShapeText(out.array) + " must have the trailing axes of src shape " +
               ShapeText(src.array));
  if (!out.array.writeable())
    ValueError("out is read-only");
}

// Two integers (rows, columns) of at least 1, from any sequence: a tuple, a list, a range, a
// NumPy array, an array's .shape. `name` is the argument's name in messages.
std::vector<int> ToShape(const py::handle& shape, const std::string& name) {
  if (PyUnicode_Check(shape.ptr()) || PyBytes_Check(shape.ptr()) ||
      (!PySequence_Check(shape.ptr()) && !py::isinstance<py::array>(shape)))
    throw py::type_error(name + " must be a sequence of two integers (rows, columns), not " +
                         TypeName(shape));
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
  if (seq.size() != 2)
    ValueError(name + " must have two entries (rows, columns), not " + std::to_string(seq.size()));
  std::vector<int> s;
  for (int k = 0; k < 2; ++k)
    s.push_back(static_cast<int>(ToInteger(
        seq[static_cast<std::size_t>(k)],
        (name + (k == 0 ? "[0] (rows)" : "[1] (columns)")).c_str(), 1, INT_MAX, PyExc_ValueError)));
  return s;
}

// Where out's pixels go (in `packed` when not out): out itself when the library can write it in
// place (with its columns backwards only where the caller can mirror them), else a packed array
// whose pixels are copied into out afterwards.
const View& Target(const View& out, bool backwardsAllowed, View& packed) {
  if (out.inPlace && (backwardsAllowed || !out.backwards))
    return out;
  packed = Describe(
      py::array(out.array.dtype(),
                std::vector<py::ssize_t>(out.array.shape(), out.array.shape() + out.array.ndim())),
      "out");
  return packed;
}

void Deliver(const View& target, const View& out) {
  if (target.array.ptr() != out.array.ptr()) {
    py::array to = out.array;
    CopyArray(target.array, to);
  }
}

PyObject* g_cancelled = nullptr;  // qzxform.Cancelled

// The options of one call (mirrors, threads, workers, progress) and the run of the library with
// the GIL released. The progress callback runs on the calling thread with the GIL taken again;
// what it raises is kept, the work stopped, and raised once the library has returned.
class Run {
 public:
  Run(PyObject* mirrorX, PyObject* mirrorY, PyObject* threads, PyObject* workers,
      PyObject* progress) {
    options.mirrorX = mirrorX != nullptr && ToBool(mirrorX, "mirror_x");
    options.mirrorY = mirrorY != nullptr && ToBool(mirrorY, "mirror_y");
    // No count: the module's pool, with as many of its threads as the library finds worth it.
    options.threads =
        threads == nullptr || threads == Py_None
            ? 0
            : static_cast<int>(ToInteger(threads, "threads", 0, 1 << 16, PyExc_ValueError));
    options.workers =
        WorkersOf(workers == nullptr ? py::none() : py::reinterpret_borrow<py::object>(workers),
                  options.threads);
    if (progress != nullptr && progress != Py_None) {
      if (!PyCallable_Check(progress))
        throw py::type_error("progress must be a callable taking the fraction done, not " +
                             TypeName(progress));
      progress_ = py::reinterpret_borrow<py::object>(progress);
      options.progress = [this](double done) { return Report(done); };
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs f, which writes `bytes` bytes: with the GIL released unless they are so few that
  // releasing and taking it again would cost more than they do.
  template <typename F>
  void operator()(F f, std::int64_t bytes) {
    try {
      if (bytes < kHoldGilBytes && !options.progress) {
        f();
      } else {
        py::gil_scoped_release release;
        f();
      }
    } catch (const qzxf::Cancelled&) {
      if (!error_) {
        PyErr_SetString(g_cancelled, "the progress callback returned False");
        throw py::error_already_set();
      }
    }
    if (error_)
      throw *error_;
  }

  qzxf::StretchOptions options;

 private:
  static constexpr std::int64_t kHoldGilBytes = 4096;

  bool Report(double done) {
    py::gil_scoped_acquire gil;
    try {
      const py::object more = progress_(done);
      return more.ptr() != Py_False;
    } catch (py::error_already_set& e) {
      error_ = std::make_unique<py::error_already_set>(std::move(e));
      return false;
    }
  }

  py::object progress_;
  std::unique_ptr<py::error_already_set> error_;
};

// A source: the array to read, and for a PIL image the function that makes the result's array a
// PIL image like it (null otherwise).
struct Source {
  View view;
  py::object rebuild;
};

Source ToSource(PyObject* value, bool copyBackwards) {
  if (value == nullptr)
    throw py::type_error("src is needed");
  Source s;
  py::array a = py::reinterpret_steal<py::array>(py::handle());
  if (py::isinstance<py::array>(value)) {
    a = py::reinterpret_borrow<py::array>(value);
  } else {
    static PyObject* split = nullptr;
    if (split == nullptr)
      split = py::object(py::module_::import("qzxform._pil").attr("split")).release().ptr();
    const py::object parts = py::reinterpret_borrow<py::object>(split)(py::handle(value));
    if (parts.is_none()) {
      a = ToSourceArray(value);
    } else {
      a = parts[py::int_(0)];
      s.rebuild = parts[py::int_(1)];
    }
  }
  s.view = Describe(a, "src");
  // A source's backward columns are not its forward ones mirrored (a mirrored stretch is the flip
  // of the plain one, not the stretch of a flip), so they are copied.
  if (copyBackwards && (!s.view.inPlace || s.view.backwards))
    s.view = Packed(s.view, "src");
  return s;
}

py::object Result(const Source& src, const View& out, bool given) {
  if (given || !src.rebuild)
    return out.array;
  return src.rebuild(out.array);
}

// A new array of src's dtype and pixel, of rows x cols pixels.
View NewOut(const View& src, int rows, int cols) {
  std::vector<py::ssize_t> full(src.array.shape(), src.array.shape() + src.array.ndim());
  full[0] = rows;
  full[1] = cols;
  return Describe(py::array(src.array.dtype(), full), "out");
}

// Stretches src's pixels into out (where they go: out itself or a packed array copied into it);
// call is the library's call on the two images.
template <typename F>
void Move(View& src, const View& out, Run& run, bool backwardsAllowed, F call) {
  if (Overlap(src, out))
    src = Packed(src, "src");
  View packed;
  const View& target = Target(out, backwardsAllowed, packed);
  // A destination's backward columns are written as the flip of the stretch: the mirrored one.
  if (target.backwards)
    run.options.mirrorX = !run.options.mirrorX;
  // Pixels whose bytes are not packed move as one plane per element, on both sides.
  const bool byElement = !src.packed || !target.packed;
  const qzxf::Image from = src.Image(byElement), to = target.Image(byElement);
  run([&] { call(from, to); }, std::int64_t{target.rows} * target.cols * target.pixelBytes);
  Deliver(target, out);
}

// PyNumber_* results, owned; error_already_set for a failed operation.
py::object Owned(PyObject* p) {
  if (p == nullptr)
    throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// One scale as the ratio (numerator, denominator) of Python integers, positive: an integer, a
// float, a fractions.Fraction, a decimal.Decimal, anything with as_integer_ratio().
std::pair<py::object, py::object> ToRatio(const py::handle& v, const std::string& name) {
  const char* kinds = "a number or a fractions.Fraction";
  if (PyBool_Check(v.ptr()) || PyUnicode_Check(v.ptr()))
    throw py::type_error(name + " must be " + kinds + ", not " + TypeName(v));
  std::pair<py::object, py::object> r;
  if (PyIndex_Check(v.ptr())) {
    r = {Owned(PyNumber_Index(v.ptr())), py::int_(1)};
  } else if (py::hasattr(v, "as_integer_ratio")) {
    py::tuple t;
    try {
      t = v.attr("as_integer_ratio")();
    } catch (py::error_already_set& e) {  // an infinity or a NaN
      throw py::value_error(name + " " + Text(v) + " is not a finite number: " + Text(e.value()));
    }
    r = {t[0], t[1]};
  } else {
    throw py::type_error(name + " must be " + kinds + ", not " + TypeName(v));
  }
  if (PyObject_RichCompareBool(r.first.ptr(), py::int_(0).ptr(), Py_LE) != 0)
    ValueError(name + " " + Text(v) + " must be positive");
  return r;
}

// The side `side * scale` rounded to the nearest pixel (halves up) and at least 1.
int ScaledSide(int side, const std::pair<py::object, py::object>& r, const std::string& name,
               const char* axis) {
  const py::object twice =
      Owned(PyNumber_Multiply(py::int_(2 * std::int64_t{side}).ptr(), r.first.ptr()));
  const py::object num = Owned(PyNumber_Add(twice.ptr(), r.second.ptr()));
  const py::object den = Owned(PyNumber_Multiply(py::int_(2).ptr(), r.second.ptr()));
  const py::object n = Owned(PyNumber_FloorDivide(num.ptr(), den.ptr()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0 || v > INT_MAX)
    ValueError(name + " makes " + Text(n) + " " + axis + ", more than " + std::to_string(INT_MAX));
  return v < 1 ? 1 : static_cast<int>(v);
}

// The shape that `scale` (one scale for both axes, or a (rows, columns) pair) gives src.
std::vector<int> ScaledShape(const py::handle& scale, const View& src) {
  std::pair<py::object, py::object> rows, cols;
  if (PyTuple_Check(scale.ptr()) || PyList_Check(scale.ptr())) {
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(scale);
    if (seq.size() != 2)
      ValueError("scale must be one number or a pair (rows, columns), not " +
                 std::to_string(seq.size()) + " numbers");
    rows = ToRatio(seq[0], "scale[0] (rows)");
    cols = ToRatio(seq[1], "scale[1] (columns)");
    return {ScaledSide(src.rows, rows, "scale[0] (rows) " + Text(seq[0]), "rows"),
            ScaledSide(src.cols, cols, "scale[1] (columns) " + Text(seq[1]), "columns")};
  }
  rows = ToRatio(scale, "scale");
  return {ScaledSide(src.rows, rows, "scale " + Text(scale), "rows"),
          ScaledSide(src.cols, rows, "scale " + Text(scale), "columns")};
}

PyObject* StretchCall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guarded([&] {
    static const char* const names[] = {"src",      "shape",   "scale",   "out",     "mirror_x",
                                        "mirror_y", "threads", "workers", "progress"};
    PyObject* v[9];
    ParseArguments("stretch", names, 9, 2, args, nargs, kwnames, v);
    Source src = ToSource(v[0], true);
    Run run(v[4], v[5], v[6], v[7], v[8]);
    std::vector<int> shape;
    const bool byShape = v[1] != nullptr && v[1] != Py_None;
    const bool byScale = v[2] != nullptr && v[2] != Py_None;
    if (byShape && byScale)
      throw py::type_error("give shape or scale, not both");
    if (byShape)
      shape = ToShape(v[1], "shape");
    if (byScale)
      shape = ScaledShape(v[2], src.view);
    const bool given = v[3] != nullptr && v[3] != Py_None;
    View out;
    if (given) {
      out = Describe(ToArray(v[3], "out"), "out");
      CheckOut(src.view, out);
      if (!shape.empty() && (shape[0] != out.rows || shape[1] != out.cols))
        ValueError(std::string(byScale ? "scale makes shape (" : "shape (") +
                   std::to_string(shape[0]) + ", " + std::to_string(shape[1]) +
                   (byScale ? "), which differs" : ") differs") + " from out shape " +
                   ShapeText(out.array));
    } else {
      if (shape.empty())
        throw py::type_error("shape is needed (rows, columns), or scale, or out");
      out = NewOut(src.view, shape[0], shape[1]);
    }
    Move(src.view, out, run, true, [&](const qzxf::Image& from, const qzxf::Image& to) {
      qzxf::Stretch(from, to, run.options);
    });
    return Result(src, out, given);
  });
}

// Four integers, int64 so that no sum of them overflows: (top, left, rows, columns), the
// offsets in [lo, INT_MAX], the sizes in [1, INT_MAX].
std::array<std::int64_t, 4> ToBox(const py::handle& box, const char* name, std::int64_t lo) {
  if (PyUnicode_Check(box.ptr()) || PyBytes_Check(box.ptr()) ||
      (!PySequence_Check(box.ptr()) && !py::isinstance<py::array>(box)))
    throw py::type_error(std::string(name) +
                         " must be a sequence of four integers (top, left, rows, columns), not " +
                         TypeName(box));
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(box);
  if (seq.size() != 4)
    ValueError(std::string(name) + " must have four entries (top, left, rows, columns), not " +
               std::to_string(seq.size()));
  static const char* const parts[] = {"[0] (top)", "[1] (left)", "[2] (rows)", "[3] (columns)"};
  std::array<std::int64_t, 4> b{};
  for (std::size_t k = 0; k < 4; ++k)
    b[k] = ToInteger(seq[k], (std::string(name) + parts[k]).c_str(), k < 2 ? lo : 1, INT_MAX,
                     PyExc_ValueError);
  return b;
}

std::string Span(std::int64_t from, std::int64_t count) {
  return "[" + std::to_string(from) + ", " + std::to_string(from + count) + ")";
}

// A window of a whole stretch, its arguments checked in the caller's names: the whole shape,
// the window inside it, and the whole source's rectangle in src's coordinates.
struct WindowCall {
  std::vector<int> whole;
  tagRECT window{};
  tagRECT sourceRect{};
};

WindowCall ToWindowCall(const py::handle& wholeArg, const py::handle& windowArg,
                        const py::handle& rectArg, int srcRows, int srcCols) {
  WindowCall c;
  c.whole = ToShape(wholeArg, "whole_shape");
  const auto w = ToBox(windowArg, "window", 0);
  if (w[0] + w[2] > c.whole[0] || w[1] + w[3] > c.whole[1])
    ValueError("window rows " + Span(w[0], w[2]) + " and columns " + Span(w[1], w[3]) +
               " do not lie inside whole_shape (" + std::to_string(c.whole[0]) + ", " +
               std::to_string(c.whole[1]) + ")");
  c.window = tagRECT{static_cast<qzxf_long>(w[1]), static_cast<qzxf_long>(w[0]),
                     static_cast<qzxf_long>(w[1] + w[3]), static_cast<qzxf_long>(w[0] + w[2])};
  std::array<std::int64_t, 4> r{0, 0, srcRows, srcCols};
  if (!rectArg.is_none()) {
    r = ToBox(rectArg, "source_rect", INT32_MIN);
    if (r[0] + r[2] > INT_MAX || r[1] + r[3] > INT_MAX)
      ValueError("source_rect rows " + Span(r[0], r[2]) + " and columns " + Span(r[1], r[3]) +
                 " reach beyond " + std::to_string(INT_MAX));
  }
  c.sourceRect = tagRECT{static_cast<qzxf_long>(r[1]), static_cast<qzxf_long>(r[0]),
                         static_cast<qzxf_long>(r[1] + r[3]), static_cast<qzxf_long>(r[0] + r[2])};
  return c;
}

py::tuple BoxOf(const tagRECT& r) {
  return py::make_tuple(r.top, r.left, r.bottom - r.top, r.right - r.left);
}

PyObject* StretchWindowCall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guarded([&] {
    static const char* const names[] = {"src",     "whole_shape", "window",   "source_rect",
                                        "out",     "mirror_x",    "mirror_y", "threads",
                                        "workers", "progress"};
    PyObject* v[10];
    ParseArguments("stretch_window", names, 10, 3, args, nargs, kwnames, v);
    Source src = ToSource(v[0], true);
    if (v[1] == nullptr || v[2] == nullptr)
      throw py::type_error("stretch_window() needs whole_shape and window");
    Run run(v[5], v[6], v[7], v[8], v[9]);
    const WindowCall c = ToWindowCall(v[1], v[2], v[3] == nullptr ? py::none() : py::handle(v[3]),
                                      src.view.rows, src.view.cols);
    const tagRECT read = qzxf::WindowSource(c.sourceRect, c.whole[1], c.whole[0], c.window,
                                            run.options.mirrorX, run.options.mirrorY);
    if (read.top < 0 || read.left < 0 || read.bottom > src.view.rows || read.right > src.view.cols)
      ValueError("the window reads rows " + Span(read.top, read.bottom - read.top) +
                 " and columns " + Span(read.left, read.right - read.left) +
                 " of src, which has shape " + ShapeText(src.view.array));
    const int rows = c.window.bottom - c.window.top, cols = c.window.right - c.window.left;
    const bool given = v[4] != nullptr && v[4] != Py_None;
    View out;
    if (given) {
      out = Describe(ToArray(v[4], "out"), "out");
      CheckOut(src.view, out);
      if (out.rows != rows || out.cols != cols)
        ValueError("out shape " + ShapeText(out.array) + " must start with the window's (" +
                   std::to_string(rows) + ", " + std::to_string(cols) + ")");
    } else {
      out = NewOut(src.view, rows, cols);
    }
    Move(src.view, out, run, false, [&](const qzxf::Image& from, const qzxf::Image& to) {
      qzxf::StretchWindow(from, c.sourceRect, c.whole[1], c.whole[0], c.window, to, run.options);
    });
    return Result(src, out, given);
  });
}

// (top, left, rows, columns) of src that the window reads: WindowSource for Python.
py::tuple WindowSourceOf(const py::object& sourceRect, const py::object& whole,
                         const py::object& window, const py::object& mirrorX,
                         const py::object& mirrorY) {
  const WindowCall c = ToWindowCall(whole, window, sourceRect, 1, 1);
  return BoxOf(qzxf::WindowSource(c.sourceRect, c.whole[1], c.whole[0], c.window,
                                  ToBool(mirrorX, "mirror_x"), ToBool(mirrorY, "mirror_y")));
}

// How stretch would take `a` as a source: "in place", "in place, by element" (one plane per
// element of a pixel), or "copied" into a packed array first.
std::string HowRead(const py::object& a) {
  const View v = Describe(ToArray(a, "a"), "a");
  if (!v.inPlace || v.backwards)
    return "copied";
  return v.packed ? "in place" : "in place, by element";
}

// How stretch would take `a` as out: as a source, and "mirrored" when its columns run backwards.
std::string HowWritten(const py::object& a) {
  const View v = Describe(ToArray(a, "a"), "a");
  if (!v.inPlace)
    return "copied";
  return std::string(v.packed ? "in place" : "in place, by element") +
         (v.backwards ? ", mirrored" : "");
}

// A function of the module in CPython's fast calling convention, with its help text.
void AddFast(py::module_& m, PyMethodDef* def) {
  const py::object f = Owned(PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr()));
  m.attr(def->ml_name) = f;
}

constexpr const char* kStretchDoc =
    R"(stretch(src: numpy.typing.ArrayLike, shape: Optional[Sequence[int]] = None, *, scale: Optional[Scale] = None, out: Optional[numpy.ndarray] = None, mirror_x: bool = False, mirror_y: bool = False, threads: Optional[int] = None, workers: Optional[Workers] = None, progress: Optional[Callable[[float], Optional[bool]]] = None) -> numpy.ndarray

Resize src by exact nearest-neighbour point sampling onto shape (rows, columns), or onto
round(side * scale) pixels (halves up, at least 1; scale a number, a Fraction or a (rows,
columns) pair of them), or onto out.

Each pixel of the result receives the source pixel that contains the image of its centre; a
mirror flag swaps the source's edges on that axis. The trailing axes of src form the pixel and
are moved as bytes. A PIL image gives a PIL image of the same mode, palette and info. threads:
None runs on the module's pool with as many threads as pay, 1 on the calling thread alone, N on
at most N threads; workers, a qzxform.Workers, runs on that pool. progress is called on the
calling thread with the fraction done, ending with 1.0; returning False stops the work and raises
qzxform.Cancelled. Returns out, or a new array of src's dtype and trailing axes.)";

constexpr const char* kStretchWindowDoc =
    R"(stretch_window(src: numpy.typing.ArrayLike, whole_shape: Sequence[int], window: Sequence[int], *, source_rect: Optional[Sequence[int]] = None, out: Optional[numpy.ndarray] = None, mirror_x: bool = False, mirror_y: bool = False, threads: Optional[int] = None, workers: Optional[Workers] = None, progress: Optional[Callable[[float], Optional[bool]]] = None) -> numpy.ndarray

The window (top, left, rows, columns) of the stretch of the whole source onto whole_shape, each
pixel exactly what the whole stretch gives it: windows that tile whole_shape give the whole
stretch. source_rect (top, left, rows, columns) is the whole source in src's coordinates (all of
src by default); it may reach outside src as long as the pixels that the window reads lie inside
it, so that src can be the piece of a large source that one tile needs. The other arguments are
as for stretch.)";

PyMethodDef g_stretch{"stretch",
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&StretchCall)),
                      METH_FASTCALL | METH_KEYWORDS, kStretchDoc};
PyMethodDef g_stretchWindow{
    "stretch_window",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&StretchWindowCall)),
    METH_FASTCALL | METH_KEYWORDS, kStretchWindowDoc};

}  // namespace

void AddStretch(py::module_& m) {
  g_cancelled = PyErr_NewExceptionWithDoc(
      "qzxform._qzxform.Cancelled",
      "A stretch stopped by its progress callback (which returned False).", m.attr("Error").ptr(),
      nullptr);
  if (g_cancelled == nullptr)
    throw py::error_already_set();
  m.attr("Cancelled") = py::handle(g_cancelled);
  AddFast(m, &g_stretch);
  AddFast(m, &g_stretchWindow);
  py::options options;
  options.disable_function_signatures();
  m.def("_window_source", &WindowSourceOf, py::arg("source_rect"), py::arg("whole_shape"),
        py::arg("window"), py::arg("mirror_x") = false, py::arg("mirror_y") = false,
        "_window_source(source_rect: Sequence[int], whole_shape: Sequence[int], window: "
        "Sequence[int], mirror_x: bool = False, mirror_y: bool = False) -> Tuple[int, int, int, "
        "int]\n\nInternal: the (top, left, rows, columns) that the window of stretch_window "
        "reads, in source_rect's coordinates; the one copy of the rule, which qzxform.dask uses.");
  m.def("_how_read", &HowRead, py::arg("a"),
        "_how_read(a: numpy.ndarray) -> str\n\nInternal: \"in place\", \"in place, by "
        "element\" or \"copied\", as stretch reads a as src.");
  m.def("_how_written", &HowWritten, py::arg("a"),
        "_how_written(a: numpy.ndarray) -> str\n\nInternal: how stretch writes a as out: as "
        "_how_read says, and \", mirrored\" for columns that run backwards.");
}

}  // namespace qzxf_py
