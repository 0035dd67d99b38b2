#include <qzxform.h>

#include <cstdio>

int main() {
  // The map of a 640-pixel axis onto a 480-pixel one, x -> 3x / 4, exact.
  XFFACT f(0, 640, 0, 480);
  qzxf_long x = 101;
  f.XForm(x, XFMODE_NEAREST);
  std::printf("f = %ld/%lu: 101 -> %ld\n", static_cast<long>(f.anum()),
              static_cast<unsigned long>(f.den()), static_cast<long>(x));

  // Errors are thrown as empty objects of the library's error classes.
  try {
    XFFACT empty(5, 5, 0, 480);  // a source range of length 0
  } catch (const xfzerodivide&) {
    std::printf("an empty range throws xfzerodivide\n");
  }
  return 0;
}
