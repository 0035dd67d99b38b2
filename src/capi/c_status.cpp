// The C interface's status codes, their texts, the per-thread message of the last failure, the
// version, and the translation of every exception into a status (through the table of faults).

#include "capi/c_call.h"
#include "qzxform/faults.h"

namespace {

// One buffer per thread. A plain array needs no destructor at thread exit, also where thread
// storage is emulated (mingw-w64), so a thread that ends frees it with its other storage.
thread_local char t_message[512];

// Appends text at `at` within the buffer, cutting it at the buffer's end; returns the new end.
// (No snprintf: mingw-w64's brings its own x87 float formatting into the DLL.)
char* Append(char* at, const char* text) noexcept {
  char* const end = t_message + sizeof t_message - 1;
  while (at < end && *text != '\0')
    *at++ = *text++;
  *at = '\0';
  return at;
}

void Record(const char* function, const char* what, const std::string& context) noexcept {
  char* at = Append(t_message, function);
  at = Append(at, ": ");
  at = Append(at, what);
  if (!context.empty()) {
    at = Append(at, ": ");
    Append(at, context.c_str());
  }
}

}  // namespace

namespace qzxf::detail {

void Fail(int status, std::string message) {
  throw Failure{status, std::move(message)};
}

void NeedPointer(const void* p, const char* name) {
  if (p == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + " is NULL");
}

// The C interface's own failures carry their status; every other exception has its row in the
// library's one table of faults.
int Translate(const char* function, std::exception_ptr e, const std::string& context) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const Failure& f) {
    Record(function, f.message.c_str(), std::string());
    return f.status;
  } catch (...) {
  }
  const Fault fault = FaultOf(e);
  Record(function, fault.message, fault.namesTheCause ? std::string() : context);
  return fault.status;
}

}  // namespace qzxf::detail

extern "C" {

const char* QZXF_CALL qzxf_status_text(int status) {
  switch (status) {
    case QZXF_OK:
      return "success";
    case QZXF_ERR_INVALID_ARGUMENT:
      return "invalid argument";
    case QZXF_ERR_DIFFERENT_FORMATS:
      return "source and destination differ in pixel bytes or planes";
    case QZXF_ERR_NO_MEMORY:
      return "out of memory";
    case QZXF_ERR_CANCELLED:
      return "cancelled";
    case QZXF_ERR_CALLBACK:
      return "a callback failed";
    case QZXF_ERR_ZERO_DIVIDE:
      return "division by zero";
    case QZXF_ERR_OVERFLOW:
      return "a value does not fit 32 bits";
    case QZXF_ERR_INTERNAL:
      return "internal error of the library";
    default:
      return "unknown status";
  }
}

const char* QZXF_CALL qzxf_last_error(void) {
  return t_message;
}

unsigned QZXF_CALL qzxf_version(void) {
  return QZXF_VERSION;
}

}  // extern "C"
