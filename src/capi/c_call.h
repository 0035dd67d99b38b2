// The frame of every function of the C interface: the body runs inside Call, which turns every
// exception into a status code and the calling thread's message, so that nothing of C++ crosses
// into the caller.
#ifndef QZXF_SRC_CAPI_C_CALL_H_
#define QZXF_SRC_CAPI_C_CALL_H_

#include <exception>
#include <string>

#include "qzxform_c.h"

namespace qzxf::detail {

// A failure that the C layer itself found, with the status it reports and its message.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void Fail(int status, std::string message);
// Fails with QZXF_ERR_INVALID_ARGUMENT unless p is set; the message names the argument.
void NeedPointer(const void* p, const char* name);

// Records the message of exception e for `function` and returns its status. `context`, when not
// empty, says which values the call was given (for the library's empty error classes, which carry
// no message of their own).
int Translate(const char* function, std::exception_ptr e, const std::string& context) noexcept;

// Runs body() and returns QZXF_OK, or the status of whatever it threw. describe() builds the
// context only on failure.
template <class Body, class Describe>
int Call(const char* function, Body&& body, Describe&& describe) noexcept {
  try {
    body();
    return QZXF_OK;
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    std::string context;
    try {
      context = describe();
    } catch (...) {
      context.clear();
    }
    return Translate(function, e, context);
  }
}

template <class Body>
int Call(const char* function, Body&& body) noexcept {
  return Call(function, body, [] { return std::string(); });
}

}  // namespace qzxf::detail

#endif  // QZXF_SRC_CAPI_C_CALL_H_
