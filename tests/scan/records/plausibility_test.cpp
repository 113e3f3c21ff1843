// The second opinion on findings: pictures whose own low bits read as a
// length against carriers of text, a known format and random bytes, in the
// same covers.
#include "scan/records/plausibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>

#include "scan/file_scan.h"
#include "scan/records/output_format.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"

namespace vauldry::scan {
namespace {

const test::BmpLayout LAYOUT{.width = 200, .height = 4};

// A flat grey picture (every low bit clear) and a smooth gradient (runs of
// eight pixels that step by two: low bits always clear).
std::string flat_cover() {
  return test::make_flat_bmp(LAYOUT, 0x80);
}
std::string gradient_cover() {
  return test::make_bmp(LAYOUT, [](std::uint32_t, std::uint32_t index) {
    return static_cast<std::uint8_t>(0x20 + (index / 24) * 2);
  });
}

// The cover with `payload` and its length in the top row's low bits.
std::string carrying(std::string cover, std::string_view payload, std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  test::embed_bytes(cover, LAYOUT, bytes + std::string(payload));
  return cover;
}

ScanRecord scanned(const std::string& picture) {
  const PositionedRead read_at = [&](std::int64_t offset, std::span<std::uint8_t> into) {
    const auto at = static_cast<std::size_t>(std::min<std::int64_t>(offset, std::ssize(picture)));
    const std::size_t count = std::min(into.size(), picture.size() - at);
    std::memcpy(into.data(), picture.data() + at, count);
    return static_cast<std::int64_t>(count);
  };
  return scan_positioned({.path = "p.bmp", .named = true}, std::ssize(picture), false, read_at)
      .record;
}

std::string random_bytes(std::size_t count) {
  std::mt19937 random(7);
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

TEST(SecondOpinion, CoversThatReadAsALengthAgainstCarriersInThem) {
  const std::string text = "Meet at the north gate at dawn; bring the papers and say nothing.";
  const std::string zip = std::string("PK\x03\x04", 4) + random_bytes(60);
  struct Case {
    const char* what;
    std::string picture;
    Plausibility expected;
  };
  const Case cases[] = {
      // What clean pictures do: a length from the top-left pixels, then the
      // cover's own repeating low bits.
      {"flat cover", carrying(flat_cover(), std::string(60, '\0'), 60), Plausibility::cover_like},
      {"gradient cover", carrying(gradient_cover(), std::string(60, '\0'), 300),
       Plausibility::cover_like},
      {"text in the flat cover", carrying(flat_cover(), text, 65), Plausibility::likely},
      {"zip in the flat cover", carrying(flat_cover(), zip, 64), Plausibility::likely},
      {"random bytes in the flat cover", carrying(flat_cover(), random_bytes(60), 60),
       Plausibility::likely},
      {"random bytes in the gradient", carrying(gradient_cover(), random_bytes(60), 60),
       Plausibility::likely},
      {"two bytes", carrying(flat_cover(), "ok", 2), Plausibility::undecided},
      // A patterned cover: no two neighbours alike, nothing to judge by.
      {"patterned cover", test::make_carrier(LAYOUT, std::string(60, '\0')), Plausibility::likely},
  };
  for (const Case& c : cases) {
    const ScanRecord record = scanned(c.picture);
    ASSERT_EQ(record.verdict, TriageVerdict::hidden) << c.what;
    ASSERT_TRUE(record.opinion) << c.what;
    EXPECT_EQ(record.opinion->plausibility, c.expected) << c.what;
  }
  const SecondOpinion flat = *scanned(cases[0].picture).opinion;
  EXPECT_EQ(flat.payload_text, 0);
  EXPECT_EQ(flat.lowbit_noise, 0);
  EXPECT_GT(flat.lowbit_pairs, 100u);
  EXPECT_EQ(scanned(cases[2].picture).opinion->payload_text, 1);
  EXPECT_EQ(scanned(cases[3].picture).opinion->payload_signature, "zip");
  EXPECT_EQ(scanned(cases[7].picture).opinion->lowbit_pairs, 0u);
}

TEST(SecondOpinion, PrintableShareCountsWellFormedUtf8) {
  const std::pair<std::string, double> cases[] = {
      {"plain text\n", 1.0},
      {"caf\xc3\xa9 \xe2\x82\xac", 1.0},  // é and €
      {"ab\xc2\x85", 0.5},                // a C1 control is no text
      {std::string("ab\0\x01", 4), 0.5},  // nor are C0 controls
      {"abc\xe2\x82", 1.0},               // a sequence the window cuts
      {"\xff\xfe\xfd\xfc", 0.0},
  };
  for (const auto& [bytes, share] : cases) {
    EXPECT_DOUBLE_EQ(
        printable_share({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}), share)
        << bytes;
  }
}

// Every format carries the opinion: text after the verdict, JSON and CSV
// in their last fields.
TEST(SecondOpinion, EveryFormatSaysIt) {
  const ScanRecord cover = scanned(carrying(flat_cover(), std::string(60, '\0'), 60));
  EXPECT_TRUE(format_record(cover, OutputFormat::text)
                  .starts_with("p.bmp: hidden (cover-like), length 60: "));
  const std::string json = format_record(cover, OutputFormat::jsonl);
  EXPECT_NE(json.find(R"("plausibility":"cover-like","payload_text":0.0,"payload_signature":null,)"
                      R"("lowbit_noise":0.0,"lowbit_pairs":)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(format_record(cover, OutputFormat::csv).ends_with(",cover-like,0.000,,0.000,119\r\n"))
      << format_record(cover, OutputFormat::csv);
  const ScanRecord two = scanned(carrying(flat_cover(), "ok", 2));
  EXPECT_TRUE(format_record(two, OutputFormat::csv).ends_with(",undecided,,,,\r\n"));
  EXPECT_TRUE(format_preamble(OutputFormat::csv)
                  .ends_with(",plausibility,payload_text,payload_signature,lowbit_noise,"
                             "lowbit_pairs\r\n"));
}

}  // namespace
}  // namespace vauldry::scan
