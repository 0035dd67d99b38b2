// The allocation base shared by the value classes and the caller-implemented interfaces: one
// pair of heap operators, defined here so that objects created on either side of the library
// boundary are freed by the same heap.
#include "qzxform/factor.h"

#include <new>

void* Qzxf_nd::operator new(std::size_t size) { return ::operator new(size); }

void Qzxf_nd::operator delete(void* p) { ::operator delete(p); }
