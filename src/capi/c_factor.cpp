// The C interface's factor: the plain record converted to and from XFFACT field by field, each
// operation done by XFFACT itself, so the C functions compute exactly what the C++ class does.
#include <charconv>
#include <string>

#include "capi/c_call.h"
#include "qzxform/factor.h"
#include "rational/rational_detail.h"

namespace {

using qzxf::detail::Call;
using qzxf::detail::FactorFields;
using qzxf::detail::Fail;
using qzxf::detail::NeedPointer;

// Builds a new XFFACT from the record's three numbers on each call, so a qzxf_factor holds no
// handle and can be copied or stored as plain data. Use it inside a Call body, where an exception
// becomes a status.
XFFACT ToXff(const qzxf_factor& f) {
  return FactorFields::Make(f.anum, f.bnum, f.den);
}

// The inverse step of ToXff. The entry points write "*f = ToC(...)": the right side is finished
// before the record is assigned, so an exception on the way leaves the caller's record as it was.
qzxf_factor ToC(const XFFACT& f) {
  qzxf_factor c;
  c.anum = f.anum();
  c.bnum = f.bnum();
  c.den = FactorFields::Den(f);
  return c;
}

// Used while describing a failure, and that failure may be f itself being NULL, so NULL must give
// an empty text here and not be read. A record of 3, 5 and 2 named "f" gives "f = (3, 5, 2)".
std::string Text(const char* name, const qzxf_factor* f) {
  if (f == nullptr)
    return std::string();
  return std::string(name) + " = (" + std::to_string(f->anum) + ", " + std::to_string(f->bnum) +
         ", " + std::to_string(f->den) + ")";
}

// The shortest text that reads back as v ("nan" and "inf" too).
std::string Real(double v) {
  // The longest shortest-form double takes 24 characters, such as -2.2250738585072014e-308, so 40
  // always suffice and r.ec needs no check.
  char text[40];
  // std::to_string would print six decimals and show 1e-9 as 0.000000, hiding the value that
  // failed. to_chars writes no terminating zero, so the string is built from the range up to
  // r.ptr.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// Fail throws, so a return from here means that the mode is one of the four.
void CheckMode(int mode) {
  if (mode != QZXF_NEAREST && mode != QZXF_CENTER && mode != QZXF_OUTWARD &&
      mode != QZXF_OUTWARD_ORDERED)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         "mode " + std::to_string(mode) +
             " is none of QZXF_NEAREST, QZXF_CENTER, QZXF_OUTWARD, QZXF_OUTWARD_ORDERED");
}

// The eight mappings share one frame: check the pointers (and the mode), map a copy, store it.
template <class Value, class Map>
int MapCall(const char* function, const qzxf_factor* f, Value* v, Map map) {
  return Call(
      function,
      [&] {
        NeedPointer(f, "f");
        NeedPointer(v, "the value");
        // map changes its argument in place and may throw halfway through a range. Working on a
        // copy means that *v gets either the full result or no change.
        Value copy = *v;
        map(ToXff(*f), copy);
        *v = copy;
      },
      [&] { return Text("f", f); });
}

template <class Value, class Map>
int MapCall(const char* function, const qzxf_factor* f, Value* v, int mode, Map map) {
  // Wraps map and hands over to the overload without a mode. The mode is therefore checked after
  // the pointers and the factor's conversion: with f NULL and a bad mode, the message is about f.
  return MapCall(function, f, v, [&](const XFFACT& x, Value& copy) {
    CheckMode(mode);
    map(x, copy);
  });
}

}  // namespace

extern "C" {

int QZXF_CALL qzxf_factor_from_ranges(qzxf_factor* f, int32_t s0, int32_t s1, int32_t d0,
                                      int32_t d1) {
  return Call(
      "qzxf_factor_from_ranges",
      [&] {
        NeedPointer(f, "f");
        *f = ToC(XFFACT(s0, s1, d0, d1));
      },
      [&] {
        return "s0 " + std::to_string(s0) + ", s1 " + std::to_string(s1) + ", d0 " +
               std::to_string(d0) + ", d1 " + std::to_string(d1);
      });
}

int QZXF_CALL qzxf_factor_from_double(qzxf_factor* f, double scale, double offset) {
  return Call(
      "qzxf_factor_from_double",
      [&] {
        NeedPointer(f, "f");
        *f = ToC(XFFACT(scale, offset));
      },
      [&] { return "scale " + Real(scale) + ", offset " + Real(offset); });
}

int QZXF_CALL qzxf_factor_get(const qzxf_factor* f, double* scale, double* offset) {
  return Call(
      "qzxf_factor_get",
      [&] {
        NeedPointer(f, "f");
        const XFFACT x = ToXff(*f);
        // Both numbers are computed before either is stored, so a failure leaves both outputs
        // untouched. Either output may be NULL when the caller does not want it.
        const double a = x.geta(), b = x.getb();
        if (scale != nullptr)
          *scale = a;
        if (offset != nullptr)
          *offset = b;
      },
      [&] { return Text("f", f); });
}

int QZXF_CALL qzxf_factor_map(const qzxf_factor* f, int32_t* v, int mode) {
  return MapCall("qzxf_factor_map", f, v, mode, [&](const XFFACT& x, int32_t& c) {
    // XForm returns its result through its argument, so it gets a variable of its own type, which
    // need not be the same type as int32_t.
    qzxf_long l = c;
    x.XForm(l, mode);
    c = l;
  });
}

int QZXF_CALL qzxf_factor_map_back(const qzxf_factor* f, int32_t* v, int mode) {
  return MapCall("qzxf_factor_map_back", f, v, mode, [&](const XFFACT& x, int32_t& c) {
    qzxf_long l = c;
    x.RevXForm(l, mode);
    c = l;
  });
}

int QZXF_CALL qzxf_factor_map_range(const qzxf_factor* f, qzxf_range* r, int mode) {
  return MapCall("qzxf_factor_map_range", f, r, mode, [&](const XFFACT& x, qzxf_range& c) {
    // c is MapCall's copy, so the two ends set one after the other are never seen half updated by
    // the caller.
    QZ_RANGE q(c.start, c.end);
    x.XForm(q, mode);
    c.start = q.start;
    c.end = q.end;
  });
}

int QZXF_CALL qzxf_factor_map_range_back(const qzxf_factor* f, qzxf_range* r, int mode) {
  return MapCall("qzxf_factor_map_range_back", f, r, mode, [&](const XFFACT& x, qzxf_range& c) {
    QZ_RANGE q(c.start, c.end);
    x.RevXForm(q, mode);
    c.start = q.start;
    c.end = q.end;
  });
}

// The real-valued mappings take no mode, so they pass four arguments and reach the MapCall
// overload without CheckMode.
int QZXF_CALL qzxf_factor_map_real(const qzxf_factor* f, double* v) {
  return MapCall("qzxf_factor_map_real", f, v, [](const XFFACT& x, double& c) { x.XForm(c); });
}

int QZXF_CALL qzxf_factor_map_real_back(const qzxf_factor* f, double* v) {
  return MapCall("qzxf_factor_map_real_back", f, v,
                 [](const XFFACT& x, double& c) { x.RevXForm(c); });
}

int QZXF_CALL qzxf_factor_map_range_real(const qzxf_factor* f, qzxf_range_real* r) {
  return MapCall("qzxf_factor_map_range_real", f, r, [](const XFFACT& x, qzxf_range_real& c) {
    QZ_RANGED q(c.start, c.end);
    x.XForm(q);
    c.start = q.start;
    c.end = q.end;
  });
}

int QZXF_CALL qzxf_factor_map_range_real_back(const qzxf_factor* f, qzxf_range_real* r) {
  return MapCall("qzxf_factor_map_range_real_back", f, r, [](const XFFACT& x, qzxf_range_real& c) {
    QZ_RANGED q(c.start, c.end);
    x.RevXForm(q);
    c.start = q.start;
    c.end = q.end;
  });
}

// out may be the same record as l or r, because both are read and the product is finished before
// *out is assigned. Operand order is kept, with l on the left.
int QZXF_CALL qzxf_factor_compose(qzxf_factor* out, const qzxf_factor* l, const qzxf_factor* r) {
  return Call(
      "qzxf_factor_compose",
      [&] {
        NeedPointer(out, "out");
        NeedPointer(l, "l");
        NeedPointer(r, "r");
        *out = ToC(ToXff(*l) * ToXff(*r));
      },
      [&] { return Text("l", l) + ", " + Text("r", r); });
}

// out may be f itself, since the inverse is complete before it is stored.
int QZXF_CALL qzxf_factor_invert(qzxf_factor* out, const qzxf_factor* f) {
  return Call(
      "qzxf_factor_invert",
      [&] {
        NeedPointer(out, "out");
        NeedPointer(f, "f");
        *out = ToC(1 / ToXff(*f));
      },
      [&] { return Text("f", f); });
}

int QZXF_CALL qzxf_factor_shift(qzxf_factor* f, int32_t n, int* exact) {
  return Call(
      "qzxf_factor_shift",
      [&] {
        NeedPointer(f, "f");
        // The shift works on x, and *f is replaced only once it has succeeded. The failure text,
        // built after the body has thrown, therefore shows the factor as the caller passed it.
        XFFACT x = ToXff(*f);
        const int e = x.shift(n);
        *f = ToC(x);
        if (exact != nullptr)
          *exact = e;
      },
      [&] { return Text("f", f) + ", n " + std::to_string(n); });
}

}  // extern "C"
