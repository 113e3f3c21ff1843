/*
 * Prints the first 288 embedded bits straight from the pixel window, the length field and then two
 * blocks, with a ruler beneath to count columns by.
 */
#include <ostream>

#include "hidden_data.h"

namespace vauldry {
namespace {

constexpr std::uint32_t BLOCK_BITS = 128;
constexpr std::uint32_t RULER_COLUMNS = 70;

// Writes embedded bits [first, first + count) as digits, no separators.
void write_bits(std::ostream& report, const PixelWindow& window, std::uint32_t first,
                std::uint32_t count) {
  // The highest k asked for is 287, well below the EMBEDDED_BIT_LIMIT that embedded_bit requires.
  for (std::uint32_t k = first; k < first + count; ++k) {
    report << static_cast<char>('0' + embedded_bit(window, k));
  }
}

}  // namespace

void report_bit_dump(std::ostream& report, const PixelWindow& window) {
  // Lowest bit first: a length of 5 prints as 101 and 29 zeros.
  write_bits(report, window, 0, LENGTH_FIELD_BITS);
  report << " <-- 32 length bits (LSB ... MSB)" << std::endl;
  report << "First two blocks of embedded data (2 x 128 bits)" << std::endl;
  write_bits(report, window, LENGTH_FIELD_BITS, BLOCK_BITS);
  report << std::endl;
  write_bits(report, window, LENGTH_FIELD_BITS + BLOCK_BITS, BLOCK_BITS);
  report << std::endl;
  for (std::uint32_t column = 1; column <= RULER_COLUMNS; ++column) {
    // Column 10 shows 0 and column 11 shows 1.
    report << static_cast<char>('0' + column % 10);
  }
  report << " <-- ruler" << std::endl;
}

}  // namespace vauldry
