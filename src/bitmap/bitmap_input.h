// Bitmap input: the header probe and the forward-only reading model.
//
// The input is read strictly forward, once. A read or skip that meets the end
// of the file (or a read error) leaves the stream at its end, and every later
// read or skip of the run then delivers nothing. No stage asks how many bytes
// a read delivered: positions a short read did not reach keep what they held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>

namespace vauldry {

// The one buffer of the run: first the header prefix, then the pixel window.
inline constexpr std::size_t WINDOW_SIZE = 1024;
// The file header (14 bytes) and the first 18 bytes of the info header.
inline constexpr std::size_t HEADER_PREFIX_SIZE = 32;

using WindowBuffer = std::array<std::uint8_t, WINDOW_SIZE>;

// The buffer after the window read: byte 0 is the first stored byte of the
// picture's top row, as far as the file reached.
using PixelWindow = WindowBuffer;

// The first 32 bytes of the file, as they stand at the start of the buffer.
using HeaderPrefix = std::span<const std::uint8_t, HEADER_PREFIX_SIZE>;

// What the later stages need of the header; the buffer is reused for pixels.
struct BitmapGeometry {
  std::uint16_t width = 0;   // low 16 bits of the width field
  std::uint16_t height = 0;  // low 16 bits of the height field's magnitude
  std::uint32_t pixel_data_offset = 0;
  bool top_down = false;  // negative height field: rows stored top row first
};

// Reads up to `destination.size()` bytes in file order into the start of
// `destination`; positions past a short read keep their contents. Gives the
// bytes delivered.
std::size_t read_bytes(std::istream& in, std::span<std::uint8_t> destination);

// Reads and discards `count` bytes, or up to the end of the file; a count of
// 0 or less does nothing. Never seeks, so pipes work like files. On Linux a
// stream that reads a descriptor directly has its bytes discarded inside the
// kernel; every other stream, and every descriptor the kernel refuses, takes
// the portable path.
void skip_bytes(std::istream& in, std::int64_t count);

// The portable path alone: reads through a scratch buffer and discards.
void skip_bytes_portable(std::istream& in, std::int64_t count);

// Takes the geometry out of a header prefix. Pure.
BitmapGeometry geometry_of(HeaderPrefix prefix);

// Whether the prefix starts with the two bytes "BM". Pure.
bool has_bmp_signature(HeaderPrefix prefix);

// The bits-per-pixel field of the info header. Pure.
std::uint16_t bits_per_pixel_of(HeaderPrefix prefix);

// Reads the header prefix into buffer positions 0..31, writes the signature
// and colour depth warnings to `report`, and gives the geometry.
BitmapGeometry probe_header(std::istream& in, std::ostream& report, WindowBuffer& buffer);

// Bytes of one stored row of a 24-bit bitmap: 3 x width rounded up to a
// multiple of 4 (at most 196608).
std::uint32_t row_stride(std::uint16_t width);

// File offset of the first stored byte of the picture's top row: the pixel
// data offset (an offset inside the header prefix counts as its end, where the
// probe left the input), plus every stored row below the top one for a
// bottom-up picture. At most 2^32 + 65534 x 196608, exact in 64 bits. Pure.
std::int64_t window_offset(const BitmapGeometry& geometry);

// Reads up to `destination.size()` bytes at file offset `offset` into the start
// of `destination` (offsets only grow from call to call) and gives how many it
// delivered; positions past them keep their contents.
using ReadAt = std::function<std::size_t(std::int64_t offset, std::span<std::uint8_t> destination)>;

// Places the pixel window: asks `read_at` for WINDOW_SIZE bytes at the
// window's offset, into the buffer that holds the header prefix, so the
// positions a short read does not reach keep what they held. Gives the bytes
// delivered. Every reader of the window, forward or positioned, goes through
// here.
std::size_t fill_pixel_window(const BitmapGeometry& geometry, WindowBuffer& buffer,
                              const ReadAt& read_at);

// Moves forward from byte 32 to the first stored byte of the top row and reads
// up to WINDOW_SIZE bytes there into `buffer`; gives the bytes that read
// delivered.
std::size_t read_pixel_window(std::istream& in, const BitmapGeometry& geometry,
                              WindowBuffer& buffer);

}  // namespace vauldry
