#include <qzxform.h>

#include <cstdio>

// A caller's record allocated through the library's heap operators.
struct Tile : Qzxf_nd {
  tagRECT area;
};

int main() {
  Tile* tile = new Tile;
  tile->area = {0, 0, 640, 480};
  std::printf("tile %ld x %ld\n", static_cast<long>(tile->area.right - tile->area.left),
              static_cast<long>(tile->area.bottom - tile->area.top));
  delete tile;
  return 0;
}
