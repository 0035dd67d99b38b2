// A caller's program built against the installed library through its CMake package: it includes
// the umbrella header and uses each family across the library boundary, catching the library's
// errors by class. Exits nonzero with a message on the first failed check.
#include <qzxform.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s failed\n", what);
    ++failures;
  }
}

struct Block : Qzxf_nd {
  tagPOINT origin;
};

}  // namespace

int main() {
  Check(sizeof(qzxf_long) == 4 && sizeof(tagRECT) == 16, "32-bit record fields");

  Block* b = new Block;  // the library's heap operators
  b->origin = {-5, 7};
  Check(b->origin.x == -5 && b->origin.y == 7, "a block allocated through Qzxf_nd");
  delete b;

  XFFACT half(0, 640, 0, 320);
  qzxf_long x = 100;
  half.XForm(x, XFMODE_NEAREST);
  Check(half.anum() == 1 && half.den() == 2 && x == 50, "a factor maps a coordinate");
  Check((1 / half) * half == XFFACT(0, 1, 0, 1), "a factor times its inverse is the identity");

  tagRECT src = {0, 0, 640, 480}, dst = {0, 0, 320, 240};
  QZXFORM t(src, dst);
  tagRECT r = {10, 10, 21, 21};
  t.XForm(r, XFMODE_OUTWARD);
  Check(r.left == 5 && r.top == 5 && r.right == 11 && r.bottom == 11,
        "a transform maps a rectangle");
  Check((1 / t) * t == QZXFORM(), "a transform times its inverse is the identity");

  bool caught = false;
  try {
    XFFACT(3, 3, 0, 10);
  } catch (const xfzerodivide&) {
    caught = true;
  }
  Check(caught, "xfzerodivide caught by class");
  caught = false;
  try {
    XFFACT inverse = 2 / half;  // only 1 / f is an inverse
    (void)inverse;
  } catch (const xfexcept&) {
    caught = true;
  }
  Check(caught, "xfbadnumber caught through its base xfexcept");

#if defined(_WIN32)
  // A Windows caller's own types: long variables and the system's RECT and POINT.
  long lx = 100;
  half.XForm(lx, XFMODE_NEAREST);
  RECT rect = {0, 0, 640, 480};
  POINT point = {1, 2};
  const tagRECT& as_record = rect;
  Check(lx == 50 && as_record.right == 640 && point.y == 2, "long, RECT and POINT are the records");
#endif

  // The one-call stretch, its standard and its own exceptions caught across the boundary.
  std::vector<unsigned char> in(8 * 8 * 3, 9), out(4 * 4 * 3, 0);
  const qzxf::Image from = qzxf::Image::Packed(in.data(), 8, 8, 3);
  const qzxf::Image to = qzxf::Image::Packed(out.data(), 4, 4, 3);
  qzxf::StretchOptions two;
  two.threads = 2;
  qzxf::Stretch(from, to, two);
  Check(out == std::vector<unsigned char>(4 * 4 * 3, 9), "a one-call stretch on two threads");
  caught = false;
  try {
    qzxf::Stretch(from, qzxf::Image::Packed(out.data(), 4, 4, 2));
  } catch (const std::invalid_argument&) {
    caught = true;
  }
  Check(caught, "std::invalid_argument caught from the one-call stretch");
  caught = false;
  qzxf::StretchOptions stop;
  stop.progress = [](double) { return false; };
  try {
    qzxf::Stretch(from, to, stop);
  } catch (const qzxf::Cancelled&) {
    caught = true;
  }
  Check(caught, "qzxf::Cancelled caught by class");

  Check(QZXFROWFMT(3, 1, 3) == QZXFROWFMT(3, 1, 3) && QZXFROWFMT(3, 1, 2).IsFormatValid() == 0,
        "row formats compare and validate");

  if (failures != 0)
    return EXIT_FAILURE;
  std::printf("consumer: all checks passed\n");
  return EXIT_SUCCESS;
}
