#include <istream>
#include <ostream>

#include "bitmap_input.h"

namespace vauldry {
namespace {

constexpr std::size_t SIGNATURE_AT = 0;
constexpr std::size_t PIXEL_DATA_OFFSET_AT = 10;
constexpr std::size_t WIDTH_AT = 18;
constexpr std::size_t HEIGHT_AT = 22;
constexpr std::size_t BITS_PER_PIXEL_AT = 28;
constexpr std::uint16_t EXPECTED_BITS_PER_PIXEL = 24;

std::uint16_t load_le16(HeaderPrefix prefix, std::size_t at) {
  return static_cast<std::uint16_t>(prefix[at] | (prefix[at + 1] << 8));
}

std::uint32_t load_le32(HeaderPrefix prefix, std::size_t at) {
  return std::uint32_t{load_le16(prefix, at)} | (std::uint32_t{load_le16(prefix, at + 2)} << 16);
}

}  // namespace

bool has_bmp_signature(HeaderPrefix prefix) {
  return prefix[SIGNATURE_AT] == 'B' && prefix[SIGNATURE_AT + 1] == 'M';
}

std::uint16_t bits_per_pixel_of(HeaderPrefix prefix) {
  return load_le16(prefix, BITS_PER_PIXEL_AT);
}

std::size_t read_bytes(std::istream& in, std::span<std::uint8_t> destination) {
  // A short read sets end-of-file, after which every later read or skip fails
  // at its sentry and delivers nothing: the reading model needs no state here.
  in.read(reinterpret_cast<char*>(destination.data()),
          static_cast<std::streamsize>(destination.size()));
  return static_cast<std::size_t>(in.gcount());
}

BitmapGeometry geometry_of(HeaderPrefix prefix) {
  BitmapGeometry geometry;
  geometry.width = load_le16(prefix, WIDTH_AT);
  geometry.pixel_data_offset = load_le32(prefix, PIXEL_DATA_OFFSET_AT);
  // The whole signed height field decides the row order; a negative height is
  // a top-down bitmap whose row count is its magnitude (INT32_MIN included).
  const auto height_field = static_cast<std::int32_t>(load_le32(prefix, HEIGHT_AT));
  geometry.top_down = height_field < 0;
  const std::uint32_t row_count = geometry.top_down ? 0u - static_cast<std::uint32_t>(height_field)
                                                    : static_cast<std::uint32_t>(height_field);
  geometry.height = static_cast<std::uint16_t>(row_count & 0xFFFFu);
  return geometry;
}

BitmapGeometry probe_header(std::istream& in, std::ostream& report, WindowBuffer& buffer) {
  const std::span<std::uint8_t, HEADER_PREFIX_SIZE> prefix{buffer.data(), HEADER_PREFIX_SIZE};
  read_bytes(in, prefix);
  if (!has_bmp_signature(prefix)) {
    report << "Not a BMP file" << std::endl;
  }
  if (bits_per_pixel_of(prefix) != EXPECTED_BITS_PER_PIXEL) {
    report << "Colour depth should be 24 bits" << std::endl;
  }
  return geometry_of(prefix);
}

}  // namespace vauldry
