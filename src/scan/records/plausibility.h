// A second opinion on a finding: whether its hidden bytes look like a
// payload or like a cover whose own low bits happen to read as a length.
// Flat and smooth regions (black, greys, sky, glyph strokes, gradients)
// have low nibbles that repeat, so clean pictures read as findings far more
// often than random low bits would; a carrier's payload leaves text, a
// known format's signature, or low bits that vary where the cover's other
// bits do not. A carrier changes the low bits of the top row exactly as far
// as its length says, so the row past the payload's end is the cover's own:
// where the top row's first 4 KiB reach past the payload, the opinion
// compares the two. That comparison is a finding's one read of its own (of
// the top row past the window, when the window does not reach the end).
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

// The rule, in order. A signature, or text at or above TEXT_LIKELY whose
// bytes repeat the one before less often than TEXT_REPEATS, is `likely`.
// Where the payload holds FEWEST_COMPARED alike pairs or more and the row
// past it FEWEST_TAIL_PAIRS or more, payload low bits noisier than the
// tail's by NOISE_STEP or more are `likely`: they change where the length
// says. Then payload low bits that vary in fewer than REPEATING_NOISE of
// their alike pairs, and repeat so often that random hidden bytes would with
// a chance below REPEAT_CHANCE, are `cover-like`; so are payload low bits
// no noisier than the tail's by NOISE_STEP, where both were compared, unless
// they vary in UNCHANGED_NOISE of the pairs or more. All else is `likely`.
// REPEAT_CHANCE and NOISE_STEP are fitted on two corpora of clean pictures
// and carriers (bench/plausibility.sh, bench/second_opinion_shared.py),
// each judged on the other's held-out part. REPEATING_NOISE and
// UNCHANGED_NOISE are not fitted: they keep payloads that are not random
// but vary as no flat cover does (machine code, numbers: about 0.78) and
// payloads as noisy as random bytes (encrypted or compressed: 15/16) from
// ever being `cover-like` for repeating or for a tail a hider can make noisy.
inline constexpr double TEXT_LIKELY = 0.90;
inline constexpr double TEXT_REPEATS = 0.50;
inline constexpr double REPEAT_CHANCE = 0.01;
inline constexpr double NOISE_STEP = 0.30;
inline constexpr double REPEATING_NOISE = 0.70;
inline constexpr double UNCHANGED_NOISE = 0.80;
inline constexpr std::uint32_t FEWEST_COMPARED = 4;
inline constexpr std::uint32_t FEWEST_TAIL_PAIRS = 8;
inline constexpr std::size_t FEWEST_JUDGED = 4;  // hidden bytes the window must hold
// The top row's bytes the opinion reads at most: the window's and the rest
// of the first 4 KiB.
inline constexpr std::size_t OPINION_ROW_BYTES = 4096;

struct SecondOpinion {
  Plausibility plausibility = Plausibility::undecided;
  std::size_t payload_bytes = 0;  // hidden bytes of the payload the window holds
  double payload_text = 0;        // their printable UTF-8 share
  // The share of them equal to the byte before: a flat cover's repeating
  // half-bytes read as one letter over and over.
  double payload_repeats = 0;
  std::string_view payload_signature{};  // a known format's name at the payload's start
  // Among neighbouring payload pixels that agree in every bit the layout
  // leaves alone, the share whose four embedded bits differ; no pairs, no
  // flat region.
  double lowbit_noise = 0;
  std::uint32_t lowbit_pairs = 0;
  // The chance that random hidden bytes repeat their four bits in at least
  // as many of those pairs (each one in sixteen); 1 without pairs.
  double lowbit_chance = 1;
  // The same noise over the top row's pixels past the payload's end, as
  // far as its first 4 KiB reach; no such pixels, no tail.
  std::optional<double> tail_noise{};
  std::uint32_t tail_pairs = 0;
};

// The opinion on a finding whose window delivered `window_bytes` bytes.
SecondOpinion second_opinion(const PixelWindow& window, std::size_t window_bytes,
                             const BitmapGeometry& geometry, EmbeddedLength length);

// The opinion from the top row's first bytes as read (`row`: the window's
// and whatever was read past it, at most the row's and OPINION_ROW_BYTES).
SecondOpinion second_opinion(std::span<const std::uint8_t> row, const BitmapGeometry& geometry,
                             EmbeddedLength length);

// How many of the top row's first bytes the opinion on a finding of this
// length reads: past the window only where the payload ends before the
// row, or OPINION_ROW_BYTES, does.
std::size_t opinion_row_bytes(const BitmapGeometry& geometry, EmbeddedLength length);

std::string_view plausibility_name(Plausibility plausibility);

// The format whose signature starts `payload`, or empty.
std::string_view payload_signature(std::span<const std::uint8_t> payload);

// The printable share of `bytes` as text: UTF-8 (tab, line ends and
// printable ASCII, and well-formed sequences from U+00A0; a sequence cut by
// the end counts), or Latin UTF-16 of either order where that reads better
// (its every other byte zero).
double printable_share(std::span<const std::uint8_t> bytes);

}  // namespace vauldry::scan
