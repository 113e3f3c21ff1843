#include <gtest/gtest.h>

#include <map>
#include <string>

#include "analysis/hidden_data.h"

namespace vauldry {
namespace {

PixelWindow window_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  PixelWindow window{};
  for (const auto& [at, value] : bytes) {
    window[at] = value;
  }
  return window;
}

TEST(PairLayout, WorkedExampleDecodesTo300) {
  PixelWindow window{};
  const std::uint8_t first_pairs[] = {0x10, 0x21, 0x44, 0x7E, 0x80, 0x93,
                                      0xFE, 0x40, 0x08, 0x35, 0x62, 0xA0};
  std::copy(std::begin(first_pairs), std::end(first_pairs), window.begin());
  std::fill(window.begin() + 12, window.begin() + 24, std::uint8_t{0x80});
  EXPECT_EQ(decode_embedded_length(window), 300u);
  std::string bits;
  for (std::uint32_t k = 0; k < 32; ++k) {
    bits += static_cast<char>('0' + embedded_bit(window, k));
  }
  EXPECT_EQ(bits, "00110100100000000000000000000000");
}

TEST(PairLayout, SingleWindowBitsGiveSingleLengthBits) {
  const struct {
    std::size_t byte;
    unsigned bit;
    EmbeddedLength length;
  } cases[] = {
      {2, 1, 128},          // first pixel's red bit 1: bit 7
      {5, 1, 8},            // second pixel's red bit 1: bit 3
      {3, 0, 1},            // second pixel's blue: bit 0
      {4, 0, 2},            // second pixel's green: bit 1
      {5, 0, 4},            // second pixel's red bit 0: bit 2
      {0, 0, 16},           // first pixel's blue: bit 4
      {1, 0, 32},           // first pixel's green: bit 5
      {2, 0, 64},           // first pixel's red bit 0: bit 6
      {9, 0, 256},          // pair 1, second pixel's blue: bit 8
      {18, 0, 268435456},   // pair 3, first pixel's blue: bit 28
      {20, 1, 2147483648},  // pair 3, first pixel's red bit 1: bit 31
  };
  for (const auto& c : cases) {
    const PixelWindow window = window_with({{c.byte, static_cast<std::uint8_t>(1u << c.bit)}});
    EXPECT_EQ(decode_embedded_length(window), c.length) << "byte " << c.byte << " bit " << c.bit;
  }
}

TEST(PairLayout, EachLengthBitComesFromExactlyOneWindowBit) {
  std::map<EmbeddedLength, int> sources;
  int silent = 0;
  for (std::size_t byte = 0; byte < 24; ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const EmbeddedLength length =
          decode_embedded_length(window_with({{byte, static_cast<std::uint8_t>(1u << bit)}}));
      length == 0 ? ++silent : ++sources[length];
    }
  }
  ASSERT_EQ(sources.size(), 32u);
  for (std::uint32_t k = 0; k < 32; ++k) {
    EXPECT_EQ(sources[EmbeddedLength{1} << k], 1) << "length bit " << k;
  }
  EXPECT_EQ(silent, 24 * 8 - 32);
}

TEST(PairLayout, OnlyTheLowBitsCount) {
  PixelWindow high_bits{};
  for (std::size_t at = 0; at < 24; ++at) {
    high_bits[at] = (at % 3 == 2) ? 0xFC : 0xFE;  // red keeps bits 0-1, others bit 0
  }
  EXPECT_EQ(decode_embedded_length(high_bits), 0u);

  PixelWindow all_ones{};
  all_ones.fill(0xFF);
  EXPECT_EQ(decode_embedded_length(all_ones), 4294967295u);

  PixelWindow beyond_length{};
  std::fill(beyond_length.begin() + 24, beyond_length.end(), std::uint8_t{0xFF});
  EXPECT_EQ(decode_embedded_length(beyond_length), 0u);
}

TEST(PairLayout, LastWholePairOfTheWindowIsReadable) {
  // Pair 169 (window bytes 1014..1019) carries bits 1352..1359.
  const PixelWindow window = window_with({{1016, 0x02}, {1017, 0x01}});
  EXPECT_EQ(embedded_bit(window, 1359), 1u);  // first pixel's red bit 1
  EXPECT_EQ(embedded_bit(window, 1352), 1u);  // second pixel's blue
  EXPECT_EQ(embedded_bit(window, 1353), 0u);
}

}  // namespace
}  // namespace vauldry
