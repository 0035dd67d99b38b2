// examples/image_site.h
//
// Stretching an in-memory image with the library. The source image is served to the library as
// a site of one plane whose pixels are cut into tiles (data blocks) of a chosen size, so each
// row of the stretch walks the tiles that its source pixels fall in; the destination is one
// plane served as one block.

#ifndef QZXF_EXAMPLES_IMAGE_SITE_H_
#define QZXF_EXAMPLES_IMAGE_SITE_H_

#include <cstdint>

#include "image.h"

namespace qzxf_example {

struct StretchRequest {
  int width = 0;  // size of the result
  int height = 0;
  bool mirrorX = false;  // flip left and right
  bool mirrorY = false;  // flip top and bottom
  int blockWidth = 0;    // source tile size; 0 serves the whole source as one block
  int blockHeight = 0;
};

// What the source site saw during one stretch.
struct StretchStats {
  std::int64_t tiles = 0;          // tiles the source was cut into
  std::int64_t blockRequests = 0;  // source blocks the library asked for
};

// Returns `source` point-sampled to request.width x request.height with the library's stretch
// engine, mirrored as requested. Throws std::runtime_error when the library rejects the
// request and std::bad_alloc when memory runs out; the sizes must satisfy SizeAllowed.
Image StretchImage(const Image& source, const StretchRequest& request,
                   StretchStats* stats = nullptr);

}  // namespace qzxf_example

#endif  // QZXF_EXAMPLES_IMAGE_SITE_H_
