// Writes the sample picture of examples/: a small landscape (sky, sun, hills,
// a lake) with a short message hidden in its top row.
//   make_sample OUTPUT.bmp
#include <cmath>
#include <cstdint>
#include <iostream>

#include "bmp_builder.h"
#include "embedder.h"
#include "scratch_dir.h"

namespace {

constexpr std::int32_t WIDTH = 320;
constexpr std::int32_t HEIGHT = 200;
// With its 4-byte length the message takes 57 bytes; the top row has room for 160, one per pixel
// pair.
constexpr const char* MESSAGE = "Meet at the north gate at dawn. Bring the second key.";

struct Rgb {
  double r, g, b;
};

// Deterministic grain, so the sample comes out the same on every machine.
double grain(std::uint32_t x, std::uint32_t y) {
  // Unsigned arithmetic wraps by definition, which keeps the hash the same everywhere. The low
  // byte is then scaled to between -0.5 and 0.5.
  std::uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h ^ (h >> 16)) & 0xFF) / 255.0 - 0.5;
}

// Painted back to front: each later layer replaces the colour set before it, so the order of the
// tests decides what hides what.
Rgb scene(double x, double y) {  // y = 0 at the top
  const double sky_t = y / HEIGHT;
  Rgb colour{70 + 150 * sky_t, 120 + 100 * sky_t, 200 + 40 * sky_t};
  const double sun = std::hypot(x - 240, y - 55);
  if (sun < 22) {
    colour = {255, 235, 160};
  } else if (sun < 40) {
    // Falls from 1 at the sun's edge (22) to 0 at 40, so the halo fades into the sky without a
    // step; at distance 31 it is 0.5.
    const double glow = (40 - sun) / 18;
    colour = {colour.r + (255 - colour.r) * glow * 0.6, colour.g + (220 - colour.g) * glow * 0.5,
              colour.b};
  }
  const double far_hill = 120 + 14 * std::sin(x / 37.0) + 6 * std::sin(x / 11.0);
  const double near_hill = 140 + 18 * std::sin(x / 53.0 + 1.3) + 4 * std::sin(x / 7.0);
  if (y > far_hill)
    colour = {90, 120 + 0.3 * (y - far_hill), 110};
  if (y > near_hill)
    colour = {50 + 0.4 * (y - near_hill), 110 + 0.5 * (y - near_hill), 50};
  // The near hill's top edge lies at y = 162 or higher up, so the lake is surrounded by that hill.
  if (y > 172 && x > 40 && x < 250) {
    const double ripple = 10 * std::sin(x / 5.0 + y / 2.0);
    colour = {40 + ripple, 90 + ripple, 160 + ripple};
  }
  return colour;
}

std::uint8_t channel(double value, double noise) {
  // The grain moves a value by at most 9 either way. Clamping comes before the cast, since
  // converting a double outside 0..255 to a byte is undefined.
  const double v = value + 18 * noise;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "make_sample") << " OUTPUT.bmp\n";
    return 1;
  }
  const vauldry::test::BmpLayout layout{.width = WIDTH, .height = HEIGHT};
  std::string bmp = vauldry::test::make_bmp(layout, [](std::uint32_t stored_row, std::uint32_t i) {
    const std::uint32_t x = i / 3;
    if (x >= static_cast<std::uint32_t>(WIDTH))
      return std::uint8_t{0};  // row padding
    // Stored row 0 is the bottom of the picture, so it maps to y = 199 and stored row 199 to y =
    // 0.
    const std::uint32_t y = static_cast<std::uint32_t>(HEIGHT - 1) - stored_row;
    const Rgb c = scene(x, y);
    const double noise = grain(x, y);
    // BMP stores blue first. All three channels of a pixel share one noise value, so the grain
    // changes brightness more than hue.
    const double values[] = {c.b, c.g, c.r};
    return channel(values[i % 3], noise);
  });
  // Must follow the painting, as it changes low bits of pixels already in place.
  vauldry::test::hide_message(bmp, layout, MESSAGE);
  return vauldry::test::write_file(argv[1], bmp) ? 0 : 1;
}
