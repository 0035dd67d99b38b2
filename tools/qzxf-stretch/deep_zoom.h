// tools/qzxf-stretch/deep_zoom.h
//
// A Deep Zoom image of a file: OUT.dzi and the folder OUT_files of its levels' tiles, every level
// the exact stretch of the full source to its size and every tile a window of it, made in one
// pass over the source in bounded memory and put in place only once complete.

#ifndef QZXF_STRETCH_DEEP_ZOOM_H_
#define QZXF_STRETCH_DEEP_ZOOM_H_

#include "arguments.h"

namespace qzxf_cli {

int RunDeepZoom(const Options& options);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_DEEP_ZOOM_H_
