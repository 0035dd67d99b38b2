// The C++ API in one program: a buffer stretched, mirrored, refused, and the exact factor.
#include <qzxform.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

int main() {
  // A 4x2 RGBA buffer whose pixel (x, y) holds 10 * y + x in each of its four bytes.
  std::vector<unsigned char> in(4 * 2 * 4), out(6 * 3 * 4);
  for (int i = 0; i < 4 * 2; ++i)
    for (int c = 0; c < 4; ++c)
      in[i * 4 + c] = static_cast<unsigned char>(10 * (i / 4) + i % 4);
  const qzxf::Image src = qzxf::Image::Packed(in.data(), 4, 2, 4);
  const qzxf::Image dst = qzxf::Image::Packed(out.data(), 6, 3, 4);

  // One call: each pixel of the 6x3 result takes the source pixel under its centre.
  qzxf::Stretch(src, dst);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x)
      std::printf(" %2d", out[(y * 6 + x) * 4]);
    std::printf("\n");
  }

  // Mirrored left to right, on up to 4 threads (the bytes are the same for every count).
  qzxf::StretchOptions options;
  options.mirrorX = true;
  options.threads = 4;
  qzxf::Stretch(src, dst, options);
  std::printf("mirrored row 0:");
  for (int x = 0; x < 6; ++x)
    std::printf(" %2d", out[x * 4]);
  std::printf("\n");

  // Bad arguments are refused before anything is written, with a message that says why.
  try {
    qzxf::Stretch(src, tagRECT{0, 0, 4, 2}, dst, tagRECT{0, 0, 2000, 10});
  } catch (const std::invalid_argument& e) {
    std::printf("%s\n", e.what());
  }

  // Underneath: the exact map of a 640-pixel axis onto a 480-pixel one, x -> 3x / 4.
  XFFACT f(0, 640, 0, 480);
  qzxf_long x = 101;
  f.XForm(x, XFMODE_NEAREST);  // 75.75 rounds to 76
  std::printf("f = %ld/%lu: 101 -> %ld\n", static_cast<long>(f.anum()),
              static_cast<unsigned long>(f.den()), static_cast<long>(x));
  return 0;
}
