// The one table from the exceptions of the library's calls to the C statuses, the Python
// classes and the texts of the empty error classes (qzxform/faults.h). A row per class, the
// more derived before their bases.
#include <new>
#include <stdexcept>

#include "qzxform/factor.h"
#include "qzxform/faults.h"
#include "qzxform/image.h"
#include "qzxform_c.h"

namespace qzxf {

// Recovers the type of a stored exception by throwing it again and letting the first matching
// handler build the result, so the order of the handlers decides the answer. The pointer must hold
// an exception, since rethrowing a null one is undefined.
Fault FaultOf(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const TileError& x) {
    return {QZXF_ERR_CALLBACK, "TileError", x.what(), true};
  } catch (const std::invalid_argument& x) {
    return {QZXF_ERR_INVALID_ARGUMENT, "ArgumentError", x.what(), true};
  } catch (const std::bad_alloc&) {
    // Also takes std::bad_array_new_length, which derives from std::bad_alloc.
    return {QZXF_ERR_NO_MEMORY, "MemoryError", "out of memory", false};
  } catch (const Cancelled&) {
    return {QZXF_ERR_CANCELLED, "RuntimeError", "cancelled by the progress callback", false};
  } catch (const xfzerodivide&) {
    return {QZXF_ERR_ZERO_DIVIDE, "ZeroDivideError",
            "division by zero: a range with equal ends, or a factor with no divisor (a den or "
            "anum of 0)",
            false};
  } catch (const xfbadnumber&) {
    return {QZXF_ERR_INVALID_ARGUMENT, "BadNumberError",
            "only 1 / factor is defined: the numerator must be 1", false};
  } catch (const xfbadparams&) {
    // Several rows share this status, so only the class name and the text tell a C++ cause apart
    // from its neighbours.
    return {QZXF_ERR_INVALID_ARGUMENT, "BadParamsError", "a plane or block is missing", false};
  } catch (const xfsrcdstdiffmt&) {
    return {QZXF_ERR_DIFFERENT_FORMATS, "FormatMismatchError",
            "source and destination formats differ", false};
  } catch (const xfbadformat&) {
    return {QZXF_ERR_INVALID_ARGUMENT, "BadFormatError", "the row format is not valid", false};
  } catch (const xfexcept&) {
    return {QZXF_ERR_INVALID_ARGUMENT, "ArgumentError", "the library refused an argument", false};
  } catch (const xfol_castoverflow&) {
    return {QZXF_ERR_OVERFLOW, "CastOverflowError",
            "a value does not fit 32 bits (a den above 2147483647 read as a number, or a scale "
            "or offset beyond [-2^31, 2^31 - 1])",
            false};
  } catch (const xfol_unaryminusoverflow&) {
    // The result would be 2147483648, one more than the largest signed 32-bit value, 2147483647.
    return {QZXF_ERR_OVERFLOW, "NegationOverflowError", "the negation of -2147483648 overflows",
            false};
  } catch (const xfol_addoverflow&) {
    return {QZXF_ERR_OVERFLOW, "AddOverflowError", "a 32-bit sum or product overflows", false};
  } catch (const xfol_overflow&) {
    return {QZXF_ERR_OVERFLOW, "IntegerOverflowError", "a 32-bit value overflows", false};
  } catch (const std::exception& x) {
    // Has to stay below the std::invalid_argument and std::bad_alloc rows: both derive from
    // std::exception and would otherwise be reported as internal errors. The class name is null
    // here, so a reader of it must allow for that.
    return {QZXF_ERR_INTERNAL, nullptr, x.what(), false};
  } catch (...) {
    // Takes what does not derive from std::exception, such as a thrown int; if it escaped this
    // noexcept function, the program would terminate.
    return {QZXF_ERR_INTERNAL, nullptr, "an unexpected exception", false};
  }
}

}  // namespace qzxf
