#include <qzxform.h>

#include <cstdio>

int main() {
  // A factor: the exact map of a 640-pixel axis onto a 480-pixel one, x -> 3x / 4.
  XFFACT f(0, 640, 0, 480);
  qzxf_long x = 101;
  f.XForm(x, XFMODE_NEAREST);  // 75.75 rounds to 76
  std::printf("f = %ld/%lu: 101 -> %ld\n", static_cast<long>(f.anum()),
              static_cast<unsigned long>(f.den()), static_cast<long>(x));

  // A transform between two rectangles, mapping a rectangle outwards (it covers its image).
  tagRECT src = {0, 0, 640, 480}, dst = {0, 0, 320, 240};
  QZXFORM t(src, dst);
  tagRECT r = {10, 10, 21, 21};
  t.XForm(r, XFMODE_OUTWARD);
  std::printf("rect (10, 10, 21, 21) -> (%ld, %ld, %ld, %ld)\n", static_cast<long>(r.left),
              static_cast<long>(r.top), static_cast<long>(r.right), static_cast<long>(r.bottom));

  // Errors are thrown as empty objects of the library's error classes.
  try {
    tagRECT empty = {5, 5, 5, 10};  // zero width
    QZXFORM bad(empty, dst);
  } catch (const xfzerodivide&) {
    std::printf("an empty rectangle throws xfzerodivide\n");
  }
  return 0;
}
