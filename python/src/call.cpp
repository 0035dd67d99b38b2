// How the module's stretch functions take their arguments: straight from CPython's fast calling
// convention (no pybind11 dispatch, which costs more than a small stretch), with their own
// messages for a keyword they do not take, naming what a cv2 or Pillow caller should pass
// instead, and the C++ exceptions of a call turned into Python ones by the module's translators.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "bindings.h"

namespace qzxf_py {

namespace {

// Keywords of the resize functions of cv2 and Pillow, and what to pass here instead.
struct Hint {
  const char* name;
  const char* text;
};
constexpr Hint kHints[] = {
    {"fx", "cv2's factor: pass scale=(fy, fx) (rows first), or scale=f for both"},
    {"fy", "cv2's factor: pass scale=(fy, fx) (rows first), or scale=f for both"},
    {"dsize", "cv2's (width, height): pass shape=(height, width), rows first"},
    {"size", "Pillow's (width, height): pass shape=(height, width), rows first"},
    {"interpolation",
     "every pixel is point-sampled exactly (nearest neighbour, what INTER_NEAREST aims at): "
     "leave it out"},
    {"resample",
     "every pixel is point-sampled exactly (nearest neighbour, what NEAREST aims at): leave it "
     "out"},
};

[[noreturn]] void Refuse(const std::string& text) {
  throw py::type_error(text);
}

// The keyword's name for a message: at most 40 characters of it.
std::string Shown(PyObject* key) {
  const std::string s = Text(key);
  return s.size() <= 40 ? s : s.substr(0, 40) + "...";
}

}  // namespace

void ParseArguments(const char* function, const char* const* names, int count, int positional,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) {
  for (int k = 0; k < count; ++k)
    values[k] = nullptr;
  if (nargs > positional) {
    std::string list;
    for (int k = 0; k < positional; ++k)
      list += (k ? ", " : "") + std::string(names[k]);
    Refuse(std::string(function) + "() takes at most " + std::to_string(positional) +
           " positional arguments (" + list + "), not " + std::to_string(nargs) +
           "; pass the others by name, e.g. mirror_x=True");
  }
  for (Py_ssize_t k = 0; k < nargs; ++k)
    values[k] = args[k];
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    int k = 0;
    while (k < count && PyUnicode_CompareWithASCIIString(key, names[k]) != 0)
      ++k;
    if (k == count) {
      const std::string head = std::string(function) + "() takes no argument " + Shown(key);
      for (const Hint& h : kHints)
        if (PyUnicode_CompareWithASCIIString(key, h.name) == 0)
          Refuse(head + ": " + h.text);
      std::string list;
      for (int j = 0; j < count; ++j)
        list += (j ? ", " : "") + std::string(names[j]);
      Refuse(head + "; it takes " + list);
    }
    if (values[k] != nullptr)
      Refuse(std::string(function) + "() got " + names[k] + " twice");
    values[k] = args[nargs + i];
  }
}

void SetPythonError() {
  // The same translators, in the same order, as pybind11's own dispatcher applies.
  if (py::detail::apply_exception_translators(
          py::detail::get_local_internals().registered_exception_translators))
    return;
  if (py::detail::apply_exception_translators(
          py::detail::get_internals().registered_exception_translators))
    return;
  PyErr_SetString(PyExc_SystemError, "qzxform: an exception escaped every translator");
}

}  // namespace qzxf_py
