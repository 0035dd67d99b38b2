// tools/qzxf-stretch/demo.cpp
//
// Drawing the test card and composing the contact sheet. Shapes are tested at pixel centres
// with integer arithmetic, so the card is the same on every machine.
#include "demo.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "qzxform/image.h"
#include "qzxform/workers.h"
#include "row_tiles.h"

namespace qzxf_cli {
namespace {

struct Rgb {
  unsigned char r, g, b;
};

constexpr Rgb kPaper{236, 236, 236};
constexpr Rgb kGrid{176, 176, 176};
constexpr Rgb kInk{24, 24, 24};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kGreen{30, 160, 60};
constexpr Rgb kBlue{40, 70, 220};
constexpr Rgb kOrange{240, 150, 20};
constexpr Rgb kMagenta{200, 30, 140};
constexpr Rgb kSheet{56, 56, 56};

void Put(PixelBuffer& image, int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
    return;
  }
  unsigned char* p = image.At(x, y);
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

// Fills the half-open rectangle [x0, x1) x [y0, y1).
void Fill(PixelBuffer& image, int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      Put(image, x, y, c);
    }
  }
}

// Squared distance from the centre of pixel (x, y) to the point (cx, cy), in half pixels.
std::int64_t Distance2(int x, int y, int cx, int cy) {
  const std::int64_t dx = 2 * (x - cx) + 1;
  const std::int64_t dy = 2 * (y - cy) + 1;
  return dx * dx + dy * dy;
}

// Pixels whose centres lie within r of the corner point (cx, cy).
void Disc(PixelBuffer& image, int cx, int cy, int r, Rgb c) {
  for (int y = cy - r; y <= cy + r; ++y) {
    for (int x = cx - r; x <= cx + r; ++x) {
      if (Distance2(x, y, cx, cy) <= std::int64_t{4} * r * r) {
        Put(image, x, y, c);
      }
    }
  }
}

// Pixels whose centres lie between r - 1/2 and r + 1/2 from (cx, cy): a one-pixel circle.
void Ring(PixelBuffer& image, int cx, int cy, int r, Rgb c) {
  const std::int64_t inner = (2 * r - 1) * (2 * r - 1);
  const std::int64_t outer = (2 * r + 1) * (2 * r + 1);
  for (int y = cy - r - 1; y <= cy + r + 1; ++y) {
    for (int x = cx - r - 1; x <= cx + r + 1; ++x) {
      const std::int64_t d = Distance2(x, y, cx, cy);
      if (d >= inner && d < outer) {
        Put(image, x, y, c);
      }
    }
  }
}

}  // namespace

PixelBuffer DrawTestCard() {
  const int w = kCardWidth;
  const int h = kCardHeight;
  PixelBuffer card(w, h, 3);
  Fill(card, 0, 0, w, h, kPaper);

  // Grid and border, one pixel wide.
  for (int x = 0; x < w; x += 16) {
    Fill(card, x, 0, x + 1, h, kGrid);
  }
  for (int y = 0; y < h; y += 16) {
    Fill(card, 0, y, w, y + 1, kGrid);
  }
  Fill(card, 0, 0, w, 1, kInk);
  Fill(card, 0, h - 1, w, h, kInk);
  Fill(card, 0, 0, 1, h, kInk);
  Fill(card, w - 1, 0, w, h, kInk);

  // Fine lines along the top: one-pixel columns, two-pixel columns, one-pixel rows.
  for (int x = 56; x < 88; ++x) {
    Fill(card, x, 8, x + 1, 32, (x % 2) ? kInk : kWhite);
  }
  for (int x = 96; x < 128; ++x) {
    Fill(card, x, 8, x + 1, 32, (x / 2 % 2) ? kInk : kWhite);
  }
  for (int y = 8; y < 32; ++y) {
    Fill(card, 136, y, 168, y + 1, (y % 2) ? kInk : kWhite);
  }

  // Left: a grey ramp from black at the top to white at the bottom, in eight steps.
  for (int step = 0; step < 8; ++step) {
    const unsigned char v = static_cast<unsigned char>(step * 255 / 7);
    Fill(card, 10, 48 + step * 9, 34, 57 + step * 9, Rgb{v, v, v});
  }
  // Right: lines slanting down to the right, which a left-right mirror turns the other way.
  for (int y = 48; y < 120; ++y) {
    for (int x = 190; x < 214; ++x) {
      if ((x - y) % 6 == 0) {
        Put(card, x, y, kInk);
      }
    }
  }

  // Bottom: a colour ramp from red through green to blue.
  for (int x = 48; x < 176; ++x) {
    const int t = (x - 48) * 510 / 127;  // 0 .. 510
    const int r = std::max(0, 255 - t);
    const int g = t <= 255 ? t : 510 - t;
    const int b = std::max(0, t - 255);
    Fill(card, x, h - 28, x + 1, h - 10,
         Rgb{static_cast<unsigned char>(r), static_cast<unsigned char>(g),
             static_cast<unsigned char>(b)});
  }

  // Centre: a ring and an arrow pointing right.
  Ring(card, w / 2, h / 2, 40, kInk);
  Fill(card, w / 2 - 28, h / 2 - 3, w / 2 + 12, h / 2 + 3, kMagenta);
  for (int i = 0; i < 16; ++i) {
    Fill(card, w / 2 + 12 + i, h / 2 - 14 + i, w / 2 + 13 + i, h / 2 + 14 - i, kMagenta);
  }

  // Corner markers, 28 pixels across and 6 in from the edges.
  Fill(card, 6, 6, 34, 34, kRed);
  Disc(card, w - 20, 20, 14, kGreen);
  for (int y = h - 34; y < h - 6; ++y) {
    Fill(card, 6, y, 6 + (y - (h - 34)) + 1, y + 1, kBlue);  // right angle at the bottom left
  }
  Fill(card, w - 34, h - 24, w - 6, h - 16, kOrange);
  Fill(card, w - 24, h - 34, w - 16, h - 6, kOrange);
  return card;
}

PixelBuffer ContactSheet(const PixelBuffer& card, int blockWidth, int blockHeight, int threads,
                         SheetStats* stats) {
  struct Place {
    int x, y, width, height;
    bool mirrorX, mirrorY;
  };
  const int g = 16;
  const int cw = card.width;
  const int ch = card.height;
  const int row2 = g + ch + g;
  const int right = g + 2 * cw + g;
  const Place places[] = {
      {g, g, cw, ch, false, false},                                  // as drawn
      {g + cw + g, g, cw, ch, true, false},                          // mirrored left-right
      {g + 2 * (cw + g), g, cw, ch, false, true},                    // mirrored top-bottom
      {g, row2, 2 * cw, 2 * ch, false, false},                       // double size
      {right, row2, cw * 5 / 7, ch * 5 / 7, false, false},           // 5/7
      {right, row2 + ch * 5 / 7 + g, cw / 2, ch / 2, false, false},  // half size
  };
  PixelBuffer sheet(g + 3 * (cw + g), row2 + 2 * ch + g, card.pixelBytes);
  for (std::size_t i = 0; i < sheet.pixels.size(); i += 3) {
    sheet.pixels[i] = kSheet.r;
    sheet.pixels[i + 1] = kSheet.g;
    sheet.pixels[i + 2] = kSheet.b;
  }

  // The stretch only reads the card.
  unsigned char* cardPixels = const_cast<unsigned char*>(card.pixels.data());
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(card.RowBytes());
  RowTiles tiles([&](std::uint32_t y) { return cardPixels + y * stride; }, stride, card.pixelBytes,
                 blockWidth, blockHeight);
  qzxf::Image source = qzxf::Image::Packed(cardPixels, cw, ch, card.pixelBytes);
  if (blockWidth > 0) {
    source = qzxf::Image(cw, ch, card.pixelBytes);
    source.AddTiledPlane(blockWidth, blockHeight, tiles);
  }
  const qzxf::Image destination =
      qzxf::Image::Packed(sheet.pixels.data(), sheet.width, sheet.height, sheet.pixelBytes);
  // The six stretches share one pool rather than each starting threads of its own.
  std::unique_ptr<qzxf::Workers> workers;
  if (threads != 1)
    workers.reset(new qzxf::Workers(threads));
  for (const Place& p : places) {
    qzxf::StretchOptions options;
    options.mirrorX = p.mirrorX;
    options.mirrorY = p.mirrorY;
    options.workers = workers.get();
    qzxf::Stretch(source, tagRECT{0, 0, cw, ch}, destination,
                  tagRECT{p.x, p.y, p.x + p.width, p.y + p.height}, options);
  }
  if (stats) {
    stats->tiles = blockWidth > 0 ? std::int64_t{source.TilesAcross(0)} * source.TilesDown(0) : 0;
    stats->tileRequests = tiles.requests();
  }
  return sheet;
}

}  // namespace qzxf_cli
