// A second opinion on a finding: whether its hidden bytes look like a
// payload or like a cover whose own low bits happen to read as a length.
// Flat and smooth regions (black, greys, sky, glyph strokes, gradients)
// have low nibbles that repeat, so clean pictures read as findings far more
// often than random low bits would; a carrier's payload leaves text, a
// known format's signature, or low bits that vary where the cover's other
// bits do not. Computed from the window the scan already read: no read of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "analysis/hidden_data.h"
#include "bitmap/bitmap_input.h"

namespace vauldry::scan {

enum class Plausibility {
  likely,      // text, a known format, or low bits that vary in the flat parts
  cover_like,  // low bits that repeat where the cover is flat
  undecided,   // the window holds 3 or fewer hidden bytes
};

// The thresholds, chosen on a corpus of clean pictures and carriers
// (bench/plausibility.sh): text at or above TEXT_LIKELY, or low-bit noise
// at or above NOISE_LIKELY, is `likely`.
inline constexpr double TEXT_LIKELY = 0.90;
inline constexpr double NOISE_LIKELY = 0.50;
inline constexpr std::size_t FEWEST_JUDGED = 4;  // hidden bytes the window must hold
// Alike neighbours the noise needs: with fewer, a payload of random bytes
// would read as a repeating cover too often (each pair repeats by chance
// one time in sixteen), so they judge nothing, as none do.
inline constexpr std::uint32_t FEWEST_PAIRS = 8;

struct SecondOpinion {
  Plausibility plausibility = Plausibility::undecided;
  std::size_t payload_bytes = 0;         // hidden bytes of the payload the window holds
  double payload_text = 0;               // their printable UTF-8 share
  std::string_view payload_signature{};  // a known format's name at the payload's start
  // Among neighbouring payload pixels that agree in every bit the layout
  // leaves alone, the share whose four embedded bits differ; no pairs, no
  // flat region.
  double lowbit_noise = 0;
  std::uint32_t lowbit_pairs = 0;
};

// The opinion on a finding whose window delivered `window_bytes` bytes.
SecondOpinion second_opinion(const PixelWindow& window, std::size_t window_bytes,
                             const BitmapGeometry& geometry, EmbeddedLength length);

std::string_view plausibility_name(Plausibility plausibility);

// The format whose signature starts `payload`, or empty.
std::string_view payload_signature(std::span<const std::uint8_t> payload);

// The printable share of `bytes` as text: UTF-8 (tab, line ends and
// printable ASCII, and well-formed sequences from U+00A0; a sequence cut by
// the end counts), or Latin UTF-16 of either order where that reads better
// (its every other byte zero).
double printable_share(std::span<const std::uint8_t> bytes);

}  // namespace vauldry::scan
