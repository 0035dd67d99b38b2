// examples/demo.h
//
// The built-in demonstration of qzxf-stretch: a test card drawn in memory and a contact sheet of
// it stretched in several ways.

#ifndef QZXF_EXAMPLES_DEMO_H_
#define QZXF_EXAMPLES_DEMO_H_

#include "image.h"
#include "image_site.h"

namespace qzxf_example {

constexpr int kCardWidth = 224;
constexpr int kCardHeight = 168;

// A kCardWidth x kCardHeight RGB card with no text on it: a one-pixel grid and border, patches
// of one- and two-pixel stripes, slanted lines, a ring and an arrow pointing right, and a
// different shape and colour in each corner (red square top left, green disc top right, blue
// triangle bottom left, orange cross bottom right), so that any mirroring shows at a glance.
Image DrawTestCard();

// Places stretches of `card` on a dark background, 16 pixels apart. Top row: the card 1:1,
// mirrored left-right, mirrored top-bottom. Bottom row: double size, then 5/7 size above half
// size. The source is served in tiles of blockWidth x blockHeight (0: one block). When `stats` is
// not null it receives the tile count of one stretch and the block requests of all six.
Image ContactSheet(const Image& card, int blockWidth, int blockHeight, StretchStats* stats);

}  // namespace qzxf_example

#endif  // QZXF_EXAMPLES_DEMO_H_
