// The carver's plausibility checks: each one on its own turns a real
// picture's header into a rejected candidate; a candidate's extent comes
// from its geometry.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "scan/sources/carving.h"
#include "support/bmp_builder.h"

namespace vauldry::scan {
namespace {

std::optional<std::uint64_t> check(const std::string& header, std::uint64_t space_left) {
  return plausible_header(
      std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()), space_left);
}

TEST(CarvingHeader, EachCheckRejectsOnItsOwn) {
  const std::string picture = test::make_bmp({.width = 8, .height = 4});
  const std::uint64_t size = picture.size();
  ASSERT_EQ(check(picture, size), size);
  ASSERT_EQ(check(picture, 55), size);  // the picture may run past the image's end

  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    bool sixteen_bits = false;
    std::uint64_t space_left = 1 << 20;
  };
  const Case cases[] = {
      {"reserved bytes not zero", 6, 1},
      {"an unknown info-header size", 14, 41},
      {"two planes", 26, 2, true},
      {"pixel data inside the headers", 10, 53},
      {"pixel data offset past the image's end", 10, 54, false, 54},
  };
  for (const Case& c : cases) {
    std::string header = picture;
    if (c.sixteen_bits) {
      test::put_le16(header, c.at, static_cast<std::uint16_t>(c.value));
    } else {
      test::put_le32(header, c.at, c.value);
    }
    EXPECT_EQ(check(header, c.space_left), std::nullopt) << c.what;
  }
  EXPECT_EQ(check("BA" + picture.substr(2), size), std::nullopt);

  // The declared file size is not the picture's: zeroed or cut, the
  // geometry still gives the extent (and a top-down height counts whole).
  for (const std::uint32_t declared : {0u, 54u, 1u << 30}) {
    std::string header = picture;
    test::put_le32(header, 2, declared);
    EXPECT_EQ(check(header, size), size) << declared;
    test::put_le32(header, 22, static_cast<std::uint32_t>(-4));
    EXPECT_EQ(check(header, size), size) << declared;
  }
  EXPECT_EQ(check(picture.substr(0, CARVE_HEADER_BYTES - 1), size), std::nullopt);

  // The 12-byte core header keeps 16-bit width, height, planes and bits
  // at bytes 18 to 25.
  std::string core = picture;
  test::put_le32(core, 14, 12);
  test::put_le16(core, 18, 8);
  test::put_le16(core, 20, 4);
  test::put_le16(core, 22, 1);
  test::put_le16(core, 24, 24);
  test::put_le32(core, 10, 26);
  EXPECT_EQ(check(core, size), 26u + 24 * 4);
  test::put_le16(core, 22, 0);
  EXPECT_EQ(check(core, size), std::nullopt);
}

// The runs of named files the carver passes over: found at their start
// only, with the most any file holds there; the same run given again and
// again (a file's many names) never fills the store; past the cap a run
// is dropped and counted, and those kept are still found.
TEST(CarvingCovered, RunsAreFoundAtTheirStartAndBounded) {
  Carver carver;
  cover_run(carver, 4096, 100);
  cover_run(carver, 512, 7);
  cover_run(carver, 4096, 3000);
  cover_run(carver, 4096, 50);
  cover_run(carver, 8192, 0);  // holds nothing: covers nothing
  EXPECT_EQ(covered_from(carver, 4096), 3000u);
  EXPECT_EQ(covered_from(carver, 512), 7u);
  EXPECT_EQ(covered_from(carver, 4097), 0u);
  EXPECT_EQ(covered_from(carver, 8192), 0u);
  cover_run(carver, 1024, 9);  // added after a lookup
  EXPECT_EQ(covered_from(carver, 1024), 9u);

  for (std::size_t i = 0; i < MOST_COVERED_RUNS + 10; ++i) {
    cover_run(carver, 512, 8);
  }
  EXPECT_FALSE(carver.covered.full);
  EXPECT_EQ(covered_from(carver, 512), 8u);
  for (std::uint64_t i = 0; i < MOST_COVERED_RUNS + 10; ++i) {
    cover_run(carver, (i + 100) * 512, 1);
  }
  EXPECT_TRUE(carver.covered.full);
  EXPECT_LE(carver.covered.runs.size(), MOST_COVERED_RUNS);
  EXPECT_GT(carver.covered.dropped, 0u);
  EXPECT_EQ(covered_from(carver, 4096), 3000u);
  EXPECT_EQ(covered_from(carver, 100 * 512), 1u);
}

}  // namespace
}  // namespace vauldry::scan
