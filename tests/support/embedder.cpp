/*
 * Writes a payload into the low bits of the top row's pixels, leaving their other bits as they
 * were. The offset of that row comes from the layout, not from the header inside the picture, so
 * both must describe the same file. A message gets its length in front before it is embedded.
 */
#include "embedder.h"

#include <cstdlib>

namespace vauldry::test {
namespace {

void set_nibble(std::string& bmp, std::size_t pixel_at, unsigned nibble) {
  auto put = [&](std::size_t at, unsigned mask, unsigned bits) {
    const auto old = static_cast<unsigned char>(bmp[at]);
    bmp[at] = static_cast<char>((old & ~mask) | (bits & mask));
  };
  put(pixel_at + 0, 0x1, nibble & 1u);         // blue bit 0
  put(pixel_at + 1, 0x1, (nibble >> 1) & 1u);  // green bit 0
  put(pixel_at + 2, 0x3, (nibble >> 2) & 3u);  // red bits 0 and 1
}

}  // namespace

std::size_t top_row_offset(const BmpLayout& layout) {
  // Rows start after the 54-byte header even when the offset field claims less.
  const std::size_t data = layout.pixel_data_offset < 54 ? 54 : layout.pixel_data_offset;
  if (layout.height <= 0) {
    return data;  // top-down: the top row is stored first
  }
  // Bottom-up, the top row is stored last: with height 4, 12-byte rows and offset 54 it starts at
  // 54 + 3 * 12 = 90.
  return data +
         std::size_t{stored_row_size(layout.width)} * static_cast<std::size_t>(layout.height - 1);
}

std::size_t embed_bytes(std::string& bmp, const BmpLayout& layout, std::string_view payload) {
  if (layout.height == 0) {
    return 0;  // no rows, no top row
  }
  // An odd last pixel has no partner and stays unused: width 5 gives 2 pairs.
  const std::size_t pairs_in_row = static_cast<std::size_t>(std::abs(layout.width)) / 2;
  const std::size_t row = top_row_offset(layout);
  std::size_t count = 0;
  for (; count < payload.size() && count < pairs_in_row; ++count) {
    const auto byte = static_cast<unsigned char>(payload[count]);
    // A pair is two 3-byte pixels, hence the step of 6. Byte 0x4D puts 4 in the first pixel (red
    // 1, green 0, blue 0) and 0xD in the second (red 3, green 0, blue 1).
    set_nibble(bmp, row + 6 * count, byte >> 4);
    set_nibble(bmp, row + 6 * count + 3, byte & 0xFu);
  }
  return count;
}

std::string length_prefixed(std::string_view message) {
  std::string payload(4, '\0');
  put_le32(payload, 0, static_cast<std::uint32_t>(message.size()));
  payload.append(message);
  return payload;
}

std::size_t hide_message(std::string& bmp, const BmpLayout& layout, std::string_view message) {
  return embed_bytes(bmp, layout, length_prefixed(message));
}

std::string make_carrier(const BmpLayout& layout, std::string_view message) {
  std::string picture = make_bmp(layout);
  hide_message(picture, layout, message);
  return picture;
}

}  // namespace vauldry::test
