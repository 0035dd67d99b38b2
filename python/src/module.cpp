// The extension module qzxform._qzxform: its definition and the argument checks that the
// stretch and the factor share.
#include <cstdint>
#include <string>

#include "bindings.h"
#include "qzxform_c.h"

namespace qzxf_py {

std::string Text(const py::handle& value) {
  const py::object s = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!s)
    throw py::error_already_set();
  return s.cast<std::string>();
}

std::string TypeName(const py::handle& value) {
  const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  const std::string name = Text(type.attr("__qualname__"));
  const std::string module = Text(type.attr("__module__"));
  return module == "builtins" ? name : module + "." + name;
}

std::int64_t ToInteger(const py::handle& value, const char* name, std::int64_t lo, std::int64_t hi,
                       PyObject* rangeError) {
  // bool is an int to Python, but True as a size or a count is a mistake, not a number.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::type_error(std::string(name) + " must be an integer, not " + TypeName(value));
  const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!index)
    throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0 && v == -1 && PyErr_Occurred())
    throw py::error_already_set();
  if (overflow != 0 || v < lo || v > hi) {
    const std::string text = Text(index);
    PyErr_SetString(rangeError, (std::string(name) + " " + text + " lies outside [" +
                                 std::to_string(lo) + ", " + std::to_string(hi) + "]")
                                    .c_str());
    throw py::error_already_set();
  }
  return v;
}

bool ToBool(const py::handle& value, const char* name) {
  if (PyBool_Check(value.ptr()))
    return value.ptr() == Py_True;
  static PyObject* numpyBool = nullptr;
  if (numpyBool == nullptr)
    numpyBool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
  if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(numpyBool)))
    return PyObject_IsTrue(value.ptr()) == 1;
  throw py::type_error(std::string(name) + " must be a bool, not " + TypeName(value));
}

}  // namespace qzxf_py

PYBIND11_MODULE(_qzxform, m) {
  m.doc() = "Exact raster image geometry: the stretch of NumPy arrays and the exact factor.";
  // The version of the headers that the module was built from, which it carries inside it.
  m.attr("__version__") = std::to_string(QZXF_VERSION_MAJOR) + "." +
                          std::to_string(QZXF_VERSION_MINOR) + "." +
                          std::to_string(QZXF_VERSION_PATCH);
  qzxf_py::AddFactor(m);
  qzxf_py::AddStretch(m);
  qzxf_py::AddWorkers(m);
}
