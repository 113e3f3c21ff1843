#include <ostream>

#include "hidden_data.h"

namespace vauldry {
namespace {

// The length field's 8 bytes (two pixels each, 16 pixels) come off the
// capacity; the capacity line adds them back only as text.
constexpr std::uint32_t LENGTH_FIELD_PAIRS = 8;

}  // namespace

EmbeddingCapacity compute_capacity(const BitmapGeometry& geometry) {
  // Widened first: 65535 x 65535 fits in 32 unsigned bits, but not in int.
  const std::uint32_t pixels = std::uint32_t{geometry.width} * std::uint32_t{geometry.height};
  const std::uint32_t pairs = pixels >> 1;
  // Below 16 pixels nothing is left: a wrapped count would claim four billion.
  return pairs < LENGTH_FIELD_PAIRS ? 0 : pairs - LENGTH_FIELD_PAIRS;
}

bool length_fits(EmbeddingCapacity capacity, EmbeddedLength length) {
  return length <= capacity;
}

void report_capacity_and_verdict(std::ostream& report, const BitmapGeometry& geometry,
                                 EmbeddedLength length) {
  const EmbeddingCapacity capacity = compute_capacity(geometry);
  report << "capacity: " << capacity << "+8 bytes" << std::endl;
  if (!length_fits(capacity, length)) {
    report << "File does not contain any vauldry hidden data. "
           << "(length exceeds capacity: " << length << " > " << capacity << ")" << std::endl;
  } else {
    report << "length of embedded data: " << length << std::endl;
  }
}

}  // namespace vauldry
