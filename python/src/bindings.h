// What the pieces of the Python extension module share: the functions that add each part to the
// module, and the checks of Python arguments that raise TypeError or ValueError naming them.
#ifndef QZXF_PYTHON_BINDINGS_H_
#define QZXF_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "qzxform/workers.h"

namespace qzxf_py {

namespace py = pybind11;

// The stretch of NumPy arrays: stretch() and the window stretch that the dask layer uses.
void AddStretch(py::module_& m);
// The factor, its rounding modes and the library's errors as Python exception classes.
void AddFactor(py::module_& m);
// qzxform.Workers, and the module's own pool.
void AddWorkers(py::module_& m);

// A Python integer (or anything with __index__, but not a bool) in [lo, hi]: TypeError naming
// `name` for another type, rangeError (OverflowError unless told) outside the bounds.
std::int64_t ToInteger(const py::handle& value, const char* name, std::int64_t lo, std::int64_t hi,
                       PyObject* rangeError = PyExc_OverflowError);
// True or False, or a NumPy bool; TypeError naming `name` for anything else.
bool ToBool(const py::handle& value, const char* name);
// The pool a stretch runs on: `workers` (a qzxform.Workers; TypeError for anything else), or
// when it is None the module's own pool for threads other than 1 (made on first use, with one
// thread per core), or nullptr for one thread. Called with the GIL held.
qzxf::Workers* WorkersOf(const py::object& workers, int threads);
// The arguments of a call in CPython's fast convention (args[0..nargs) positional, then one per
// name of kwnames) into values[0..count), in the order of names, null where not given: at most
// `positional` of them by position. TypeError, naming the function, for more positional ones, an
// argument given twice, or a keyword not in names (saying what to pass instead of cv2's and
// Pillow's resize keywords).
void ParseArguments(const char* function, const char* const* names, int count, int positional,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values);
// Sets the Python error of the C++ exception being handled, by the module's translators. Only
// inside a catch block.
void SetPythonError();
// f()'s object as a CPython function's result, or null with the Python error of what it threw.
template <typename F>
PyObject* Guarded(F f) noexcept {
  try {
    return f().release().ptr();
  } catch (...) {
    SetPythonError();
    return nullptr;
  }
}
// str(value), as Python gives it.
std::string Text(const py::handle& value);
// "int", "numpy.ndarray", ...: the type of value, for messages.
std::string TypeName(const py::handle& value);

}  // namespace qzxf_py

#endif  // QZXF_PYTHON_BINDINGS_H_
