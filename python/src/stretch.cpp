// qzxform.stretch for NumPy arrays, and the window stretch that qzxform.dask computes each
// output chunk with.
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
// with `out` is copied first. A source that is not an ndarray goes through numpy.asarray.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstring>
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
  py::array array;
  int rows = 0;
  int cols = 0;
  int pixelBytes = 0;
  int itemBytes = 0;
  bool packed = false;  // a pixel's bytes follow each other in order
  // The offset of each element of a pixel from row0's pixel, in C order: where an image of one
  // plane per element finds them. Empty for a pixel of more than kMostElementPlanes elements.
  std::vector<std::ptrdiff_t> elements;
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
      for (const std::ptrdiff_t offset : elements)
        image.AddPlane(row0 + offset, rowStride, pitch);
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
    v.elements.assign(1, 0);
    for (py::ssize_t k = 2; k < a.ndim(); ++k) {
      std::vector<std::ptrdiff_t> next;
      for (const std::ptrdiff_t base : v.elements)
        for (py::ssize_t i = 0; i < a.shape(k); ++i)
          next.push_back(base + static_cast<std::ptrdiff_t>(i * a.strides(k)));
      v.elements.swap(next);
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
  v.inPlace = (packed || !v.elements.empty()) && columnsApart && rowsApart;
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
// NumPy array, an array's .shape.
std::vector<int> ToShape(const py::handle& shape) {
  if (PyUnicode_Check(shape.ptr()) || PyBytes_Check(shape.ptr()) ||
      (!PySequence_Check(shape.ptr()) && !py::isinstance<py::array>(shape)))
    throw py::type_error("shape must be a sequence of two integers (rows, columns), not " +
                         TypeName(shape));
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
  if (seq.size() != 2)
    ValueError("shape must have two entries (rows, columns), not " + std::to_string(seq.size()));
  std::vector<int> s;
  for (int k = 0; k < 2; ++k)
    s.push_back(static_cast<int>(ToInteger(seq[static_cast<std::size_t>(k)],
                                           k == 0 ? "shape[0] (rows)" : "shape[1] (columns)", 1,
                                           INT_MAX, PyExc_ValueError)));
  return s;
}

// Runs f with the GIL released; what the library throws is raised as its table of faults says,
// as for every other call of the module.
template <typename F>
void Unlocked(F f) {
  py::gil_scoped_release release;
  f();
}

// Where out's pixels go: out itself when the library can write it in place (with its columns
// backwards only where the caller can mirror them), else a packed array whose pixels are copied
// into out afterwards.
View Target(const View& out, bool backwardsAllowed) {
  if (out.inPlace && (backwardsAllowed || !out.backwards))
    return out;
  return Describe(
      py::array(out.array.dtype(),
                std::vector<py::ssize_t>(out.array.shape(), out.array.shape() + out.array.ndim())),
      "out");
}

void Deliver(const View& target, const View& out) {
  if (target.array.ptr() != out.array.ptr()) {
    py::array to = out.array;
    CopyArray(target.array, to);
  }
}

py::object Stretch(const py::object& srcArg, const py::object& shapeArg, const py::object& mirrorX,
                   const py::object& mirrorY, const py::object& threadsArg,
                   const py::object& outArg, const py::object& workersArg) {
  View src = Describe(ToSourceArray(srcArg), "src");
  qzxf::StretchOptions options;
  options.mirrorX = ToBool(mirrorX, "mirror_x");
  options.mirrorY = ToBool(mirrorY, "mirror_y");
  options.threads =
      static_cast<int>(ToInteger(threadsArg, "threads", 0, 1 << 16, PyExc_ValueError));
  options.workers = WorkersOf(workersArg, options.threads);
  std::vector<int> shape;
  if (!shapeArg.is_none())
    shape = ToShape(shapeArg);

  View out;
  if (!outArg.is_none()) {
    out = Describe(ToArray(outArg, "out"), "out");
    CheckOut(src, out);
    if (!shape.empty() && (shape[0] != out.rows || shape[1] != out.cols))
      ValueError("shape (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) +
                 ") differs from out shape " + ShapeText(out.array));
    if (Overlap(src, out))
      src = Packed(src, "src");
  } else {
    if (shape.empty())
      throw py::type_error("shape is needed when out is not given");
    std::vector<py::ssize_t> full(src.array.shape(), src.array.shape() + src.array.ndim());
    full[0] = shape[0];
    full[1] = shape[1];
    out = Describe(py::array(src.array.dtype(), full), "out");
  }
  // A source's backward columns are not its forward ones mirrored (a mirrored stretch is the flip
  // of the plain one, not the stretch of a flip), so they are copied.
  if (!src.inPlace || src.backwards)
    src = Packed(src, "src");
  // A destination's backward columns are written as the flip of the stretch: the mirrored one.
  const View target = Target(out, true);
  if (target.backwards)
    options.mirrorX = !options.mirrorX;

  // Pixels whose bytes are not packed move as one plane per element, on both sides.
  const bool byElement = !src.packed || !target.packed;
  const qzxf::Image from = src.Image(byElement), to = target.Image(byElement);
  Unlocked([&] { qzxf::Stretch(from, to, options); });
  Deliver(target, out);
  return out.array;
}

// The first and last source index that destination indices [d0, d1) of an axis of d pixels map
// to from an axis of s pixels: the same exact factor and rounding as the engine's tables.
std::pair<qzxf_long, qzxf_long> SourceSpan(qzxf_long s, qzxf_long d, bool mirror, qzxf_long d0,
                                           qzxf_long d1) {
  const XFFACT f(0, d, 0, mirror ? -s : s);
  qzxf_long a = d0, b = d1 - 1;
  f.XForm(a, XFMODE_CENTER);
  f.XForm(b, XFMODE_CENTER);
  if (mirror) {
    a += s;
    b += s;
  }
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// Writes the window of a stretch of a (sourceRows x sourceCols) image onto a (destRows x
// destCols) one: out holds destination pixels from (destTop, destLeft) on, src the source pixels
// from (srcTop, srcLeft) on, which must cover every source pixel that out's pixels map to. Each
// pixel of out gets exactly what the whole stretch would give it.
py::object StretchWindow(const py::object& srcArg, const py::object& srcTop,
                         const py::object& srcLeft, const py::object& sourceRows,
                         const py::object& sourceCols, const py::object& outArg,
                         const py::object& destTop, const py::object& destLeft,
                         const py::object& destRows, const py::object& destCols,
                         const py::object& mirrorX, const py::object& mirrorY,
                         const py::object& threadsArg) {
  View src = Describe(ToArray(srcArg, "src"), "src");
  const View out = Describe(ToArray(outArg, "out"), "out");
  CheckOut(src, out);
  const auto size = [](const py::object& v, const char* name) {
    return static_cast<qzxf_long>(ToInteger(v, name, 1, INT_MAX, PyExc_ValueError));
  };
  const auto at = [](const py::object& v, const char* name) {
    return static_cast<qzxf_long>(ToInteger(v, name, 0, INT_MAX, PyExc_ValueError));
  };
  const qzxf_long sh = size(sourceRows, "source_rows"), sw = size(sourceCols, "source_columns");
  const qzxf_long dh = size(destRows, "destination_rows"),
                  dw = size(destCols, "destination_columns");
  const qzxf_long st = at(srcTop, "src_top"), sl = at(srcLeft, "src_left");
  const qzxf_long dt = at(destTop, "out_top"), dl = at(destLeft, "out_left");
  const bool mx = ToBool(mirrorX, "mirror_x"), my = ToBool(mirrorY, "mirror_y");
  if (st + src.rows > sh || sl + src.cols > sw)
    ValueError("src at (" + std::to_string(st) + ", " + std::to_string(sl) + ") of shape " +
               ShapeText(src.array) + " does not lie inside the source of " + std::to_string(sh) +
               "x" + std::to_string(sw));
  if (dt + out.rows > dh || dl + out.cols > dw)
    ValueError("out at (" + std::to_string(dt) + ", " + std::to_string(dl) + ") of shape " +
               ShapeText(out.array) + " does not lie inside the destination of " +
               std::to_string(dh) + "x" + std::to_string(dw));
  const auto rows = SourceSpan(sh, dh, my, dt, dt + out.rows);
  const auto cols = SourceSpan(sw, dw, mx, dl, dl + out.cols);
  if (rows.first < st || rows.second >= st + src.rows || cols.first < sl ||
      cols.second >= sl + src.cols)
    ValueError("src covers source rows [" + std::to_string(st) + ", " +
               std::to_string(st + src.rows) + ") and columns [" + std::to_string(sl) + ", " +
               std::to_string(sl + src.cols) + "), out needs rows [" + std::to_string(rows.first) +
               ", " + std::to_string(rows.second + 1) + ") and columns [" +
               std::to_string(cols.first) + ", " + std::to_string(cols.second + 1) + ")");
  if (Overlap(src, out) || !src.inPlace || src.backwards)
    src = Packed(src, "src");
  const View target = Target(out, false);

  // src holds the source from (st, sl) on: the whole source rectangle, counted from src's
  // corner, starts at (-sl, -st).
  // Pixels whose bytes are not packed move as one plane per element, on both sides.
  const bool byElement = !src.packed || !target.packed;
  const qzxf::Image from = src.Image(byElement), to = target.Image(byElement);
  qzxf::StretchOptions options;
  options.mirrorX = mx;
  options.mirrorY = my;
  options.threads =
      static_cast<int>(ToInteger(threadsArg, "threads", 0, 1 << 16, PyExc_ValueError));
  options.workers = WorkersOf(py::none(), options.threads);
  Unlocked([&] {
    qzxf::StretchWindow(from, tagRECT{-sl, -st, sw - sl, sh - st}, dw, dh,
                        tagRECT{dl, dt, dl + target.cols, dt + target.rows}, to, options);
  });
  Deliver(target, out);
  return out.array;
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

}  // namespace

void AddStretch(py::module_& m) {
  // The arguments are converted and checked here, so pybind11 sees objects; help() shows the
  // types that the stubs give.
  py::options options;
  options.disable_function_signatures();
  m.def(
      "stretch", &Stretch, py::arg("src"), py::arg("shape") = py::none(), py::kw_only(),
      py::arg("mirror_x") = false, py::arg("mirror_y") = false, py::arg("threads") = 1,
      py::arg("out") = py::none(), py::arg("workers") = py::none(),
      R"(stretch(src: numpy.typing.ArrayLike, shape: Optional[Sequence[int]] = None, *, mirror_x: bool = False, mirror_y: bool = False, threads: int = 1, out: Optional[numpy.ndarray] = None, workers: Optional[Workers] = None) -> numpy.ndarray

Stretch src (an ndarray or any array-like) onto an array of shape (rows, columns) by the exact
point-sampling rule.

Each pixel of the result receives the source pixel that contains the image of its centre; a
mirror flag swaps the source's edges on that axis. The trailing axes of src form the pixel and
are moved as bytes. threads other than 1 run on a pool of the module's (0: every core), or on
workers, a qzxform.Workers, when given. Returns out, or a new array of src's dtype and trailing
axes.)");
  m.def("_stretch_window", &StretchWindow, py::arg("src"), py::arg("src_top"), py::arg("src_left"),
        py::arg("source_rows"), py::arg("source_columns"), py::arg("out"), py::arg("out_top"),
        py::arg("out_left"), py::arg("destination_rows"), py::arg("destination_columns"),
        py::arg("mirror_x"), py::arg("mirror_y"), py::arg("threads") = 1,
        "_stretch_window(src: numpy.ndarray, src_top: int, src_left: int, source_rows: int, "
        "source_columns: int, out: numpy.ndarray, out_top: int, out_left: int, "
        "destination_rows: int, destination_columns: int, mirror_x: bool, mirror_y: bool, "
        "threads: int = 1) -> numpy.ndarray\n\n"
        "Internal: one window of a stretch of a source_rows x source_columns image onto a "
        "destination_rows x destination_columns one; threads other than 1 run on the module's "
        "pool.");
  m.def("_how_read", &HowRead, py::arg("a"),
        "_how_read(a: numpy.ndarray) -> str\n\nInternal: \"in place\", \"in place, by "
        "element\" or \"copied\", as stretch reads a as src.");
  m.def("_how_written", &HowWritten, py::arg("a"),
        "_how_written(a: numpy.ndarray) -> str\n\nInternal: how stretch writes a as out: as "
        "_how_read says, and \", mirrored\" for columns that run backwards.");
}

}  // namespace qzxf_py
