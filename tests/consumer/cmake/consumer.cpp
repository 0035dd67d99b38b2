// A caller's program built against the installed library through its CMake package: it includes
// the umbrella header, uses the library's heap through Qzxf_nd, and checks what a caller relies
// on. Exits nonzero with a message on the first failed check.
#include <qzxform.h>

#include <cstdio>
#include <cstdlib>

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
  Block* b = new Block;
  b->origin = {-5, 7};
  Check(b->origin.x == -5 && b->origin.y == 7, "a block allocated through Qzxf_nd");
  delete b;

  Check(sizeof(qzxf_long) == 4 && sizeof(tagRECT) == 16, "32-bit record fields");

  if (failures != 0)
    return EXIT_FAILURE;
  std::printf("consumer: all checks passed\n");
  return EXIT_SUCCESS;
}
