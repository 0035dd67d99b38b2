// tools/qzxf-stretch/demo.h
//
// The built-in demonstration of qzxf-stretch: a test card drawn in memory and a contact sheet of
// it stretched in several ways.

#ifndef QZXF_STRETCH_DEMO_H_
#define QZXF_STRETCH_DEMO_H_

#include <cstdint>

#include "pixel_buffer.h"

namespace qzxf_cli {

constexpr int kCardWidth = 224;
constexpr int kCardHeight = 168;

// A kCardWidth x kCardHeight RGB card with no text on it: a one-pixel grid and border, patches
// of one- and two-pixel stripes, slanted lines, a ring and an arrow pointing right, and a
// different shape and colour in each corner (red square top left, green disc top right, blue
// triangle bottom left, orange cross bottom right), so that any mirroring shows at a glance.
PixelBuffer DrawTestCard();

// How the card was served to the library for the sheet.
struct SheetStats {
  std::int64_t tiles = 0;         // tiles the card was cut into (0: served as rows)
  std::int64_t tileRequests = 0;  // tiles the library asked for, over all six stretches
};

// Places stretches of `card` on a dark background, 16 pixels apart, each with one qzxf::Stretch
// into its rectangle of the sheet. Top row: the card 1:1, mirrored left-right, mirrored
// top-bottom. Bottom row: double size, then 5/7 size above half size. The card is served in
// tiles of blockWidth x blockHeight on demand (0: as plain rows), on `threads` threads.
PixelBuffer ContactSheet(const PixelBuffer& card, int blockWidth, int blockHeight, int threads,
                         SheetStats* stats);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_DEMO_H_
