#include <algorithm>
#include <istream>
#include <memory>

#include "bitmap_input.h"
#include "kernel_discard.h"

namespace vauldry {
namespace {

// Discarded bytes pass through one scratch buffer of this size: large reads go
// straight from the file into it, a few hundred per 100 MB.
constexpr std::int64_t SKIP_CHUNK_SIZE = std::int64_t{256} * 1024;

}  // namespace

void skip_bytes_portable(std::istream& in, std::int64_t count) {
  if (count <= 0) {
    return;
  }
  const std::int64_t chunk = std::min(count, SKIP_CHUNK_SIZE);
  const auto scratch = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(chunk));
  while (count > 0 && in) {
    const std::int64_t step = std::min(count, chunk);
    in.read(scratch.get(), static_cast<std::streamsize>(step));
    count -= step;
  }
}

void skip_bytes(std::istream& in, std::int64_t count) {
  if (count <= 0) {
    return;
  }
  count -= skip_through_kernel(in, count);
  skip_bytes_portable(in, count);
}

std::uint32_t row_stride(std::uint16_t width) {
  return (3u * width + 3u) & ~3u;
}

std::int64_t window_offset(const BitmapGeometry& geometry) {
  // The probe has consumed the header prefix; an offset inside it skips nothing.
  const std::int64_t pixel_data = std::max(std::int64_t{geometry.pixel_data_offset},
                                           static_cast<std::int64_t>(HEADER_PREFIX_SIZE));
  // Bottom-up rows: pass the height - 1 rows below the top one (none for a
  // height of 0 or 1). Top-down rows: the top row is stored first.
  const std::int64_t rows_below_top =
      geometry.top_down ? 0 : std::max(std::int64_t{geometry.height} - 1, std::int64_t{0});
  return pixel_data + rows_below_top * row_stride(geometry.width);
}

std::size_t fill_pixel_window(const BitmapGeometry& geometry, WindowBuffer& buffer,
                              const ReadAt& read_at) {
  return read_at(window_offset(geometry), buffer);
}

std::size_t read_pixel_window(std::istream& in, const BitmapGeometry& geometry,
                              WindowBuffer& buffer) {
  return fill_pixel_window(geometry, buffer,
                           [&in](std::int64_t offset, std::span<std::uint8_t> destination) {
                             // The input stands just after the header prefix: skipping and reading
                             // forward is reading at the offset.
                             skip_bytes(in, offset - static_cast<std::int64_t>(HEADER_PREFIX_SIZE));
                             return read_bytes(in, destination);
                           });
}

}  // namespace vauldry
