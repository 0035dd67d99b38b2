// qzxform.h
//
// The whole public interface of the library in one include: the factor family with the error
// classes, and each further family header as it exists. Callers may include this or only the
// family headers they use.

#ifndef QZXFORM_H_
#define QZXFORM_H_

#include "qzxform/factor.h"
#include "qzxform/platform.h"

#endif  // QZXFORM_H_
