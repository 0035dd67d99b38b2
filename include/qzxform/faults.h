// qzxform/faults.h
//
// What each fault of the library's calls means to its faces, in one table: for the exception a
// call threw, the C interface's status (qzxform_c.h), the Python module's exception class and,
// for the library's empty error classes, the text that stands for them. The C interface and the
// Python module both report faults through FaultOf, so that every face reports a fault alike;
// a binding for another language can do the same.
//
//   } catch (...) {
//     const std::exception_ptr e = std::current_exception();
//     const qzxf::Fault fault = qzxf::FaultOf(e);
//     Report(fault.status, fault.message);  // while e is held
//   }

#ifndef QZXFORM_FAULTS_H_
#define QZXFORM_FAULTS_H_

#include <exception>

#include "qzxform/platform.h"

namespace qzxf {

struct Fault {
  // The C interface's status: one of the QZXF_ERR_... values of qzxform_c.h.
  int status;
  // The Python module's class for it: one of the module's own ("ArgumentError", "TileError",
  // ...) or a built-in ("MemoryError", "RuntimeError"). Null for an exception that is none of
  // those the library throws (a caller's own, from a TileSource say), which a binding passes on
  // as it is; its status is then QZXF_ERR_INTERNAL.
  const char* pythonClass;
  // The exception's own message (what()) where it has one, else the table's text for its class.
  // Valid while the exception lives.
  const char* message;
  // Whether the message already says what in the call was wrong (an argument check's message
  // names the argument; a tile fault's names the tile). Where it does not, a face may add the
  // values that the call was given.
  bool namesTheCause;
};

// The row of the table for the exception that `e` holds (not null).
QZXF_API Fault FaultOf(const std::exception_ptr& e) noexcept;

}  // namespace qzxf

#endif  // QZXFORM_FAULTS_H_
