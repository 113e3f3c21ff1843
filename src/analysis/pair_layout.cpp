#include <array>
#include <cassert>
#include <cstddef>

#include "hidden_data.h"

namespace vauldry {
namespace {

struct BitSource {
  std::size_t byte_in_pair;
  unsigned bit;
};

// Where bit j of an embedded byte lies in its pair: low nibble in the second
// pixel (bytes 3..5), high nibble in the first (bytes 0..2); blue, green, red.
constexpr std::array<BitSource, 8> PAIR_LAYOUT = {{
    {3, 0},
    {4, 0},
    {5, 0},
    {5, 1},  // second pixel: blue, green, red, red bit 1
    {0, 0},
    {1, 0},
    {2, 0},
    {2, 1},  // first pixel
}};

}  // namespace

unsigned embedded_bit(const PixelWindow& window, std::uint32_t k) {
  assert(k < EMBEDDED_BIT_LIMIT);
  const BitSource source = PAIR_LAYOUT[k % 8];
  const std::size_t at = PAIR_BYTES * (k / 8) + source.byte_in_pair;
  return (window[at] >> source.bit) & 1u;
}

std::uint8_t pair_byte(std::span<const std::uint8_t, PAIR_BYTES> pair) {
  unsigned byte = 0;
  for (std::uint32_t j = 0; j < 8; ++j) {
    const BitSource source = PAIR_LAYOUT[j];
    byte |= ((pair[source.byte_in_pair] >> source.bit) & 1u) << j;
  }
  return static_cast<std::uint8_t>(byte);
}

std::uint8_t embedded_byte(const PixelWindow& window, std::uint32_t p) {
  assert(p < EMBEDDED_BIT_LIMIT / 8);
  return pair_byte(std::span(window).subspan(PAIR_BYTES * p).first<PAIR_BYTES>());
}

EmbeddedLength decode_embedded_length(const PixelWindow& window) {
  EmbeddedLength length = 0;
  for (std::uint32_t k = 0; k < LENGTH_FIELD_BITS; ++k) {
    length |= EmbeddedLength{embedded_bit(window, k)} << k;
  }
  return length;
}

}  // namespace vauldry
