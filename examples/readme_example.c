/* The C interface in one program: a stretch, the exact factor and a refused call. */
#include <qzxform_c.h>

#include <stdio.h>

int main(void) {
  /* A 4x2 gray image doubled to 8x4 and mirrored left-right. */
  unsigned char in[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}}, out[4][8];
  void* in_planes[1] = {in};
  void* out_planes[1] = {out};
  qzxf_image src = {4, 2, 1, 1, in_planes, 4};
  qzxf_image dst = {8, 4, 1, 1, out_planes, 8};
  qzxf_factor f;
  int32_t x = 101;
  int status, row, col;

  status = qzxf_stretch(&src, NULL, &dst, NULL, QZXF_MIRROR_X, 1);
  for (row = 0; status == QZXF_OK && row < 4; ++row)
    for (col = 0; col < 8; ++col)
      printf("%d%c", out[row][col], col == 7 ? '\n' : ' ');

  /* The exact factor: a 640-pixel axis onto a 480-pixel one. */
  qzxf_factor_from_ranges(&f, 0, 640, 0, 480);
  qzxf_factor_map(&f, &x, QZXF_NEAREST); /* 75.75 rounds to 76 */
  printf("f = %ld/%lu: 101 -> %ld\n", (long)f.anum, (unsigned long)f.den, (long)x);

  /* Failures are statuses, with a message for the failing thread. */
  status = qzxf_stretch(&src, NULL, &dst, NULL, 0, -1);
  printf("status %d (%s): %s\n", status, qzxf_status_text(status), qzxf_last_error());
  return 0;
}
