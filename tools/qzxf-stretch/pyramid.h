// tools/qzxf-stretch/pyramid.h
//
// A tiled TIFF pyramid of a file (--pyramid): the full image and its reduced levels, every level
// the exact stretch of the full source to its size, made in one pass over the source in bounded
// memory and written through the tool's temporary file like any result.

#ifndef QZXF_STRETCH_PYRAMID_H_
#define QZXF_STRETCH_PYRAMID_H_

#include "arguments.h"

namespace qzxf_cli {

int RunPyramid(const Options& options);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_PYRAMID_H_
