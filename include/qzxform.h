// qzxform.h
//
// The whole public interface of the library in one include: the factor family with the error
// classes, the transform, the plane model, the cursors, the stretch engine, and the ready-made
// images with the one-call stretch and the pool of workers it may run on, and the table of what
// each fault means to the C and Python faces. Callers may include this or only the family
// headers they use.

#ifndef QZXFORM_H_
#define QZXFORM_H_

#include "qzxform/access.h"
#include "qzxform/factor.h"
#include "qzxform/faults.h"
#include "qzxform/image.h"
#include "qzxform/plane.h"
#include "qzxform/platform.h"
#include "qzxform/stretch.h"
#include "qzxform/transform.h"
#include "qzxform/workers.h"

#endif  // QZXFORM_H_
