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

// Wide enough for the window to hold its most hidden bytes (166).
const test::BmpLayout LAYOUT{.width = 400, .height = 4};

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

std::string utf16(std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// The first 160 bytes of a tar header: a name, then its octal fields.
std::string tar_header() {
  std::string header = "notes.txt";
  header.resize(100, '\0');
  header += std::string(
      "0000644\0"
      "0001750\0"
      "0001750\0"
      "00000001750\0"
      "14712345671\0"
      "0012345\0 ",
      57);
  header.resize(160, '\0');
  return header;
}

// A patterned cover (no two neighbours alike) but for five flat grey
// pixels where the payload, zeros, starts.
std::string few_alike_pairs() {
  std::string picture = carrying(test::make_bmp(LAYOUT), std::string(60, '\0'), 60);
  const std::size_t top = test::top_row_offset(LAYOUT);
  for (std::size_t pixel = 8; pixel < 13; ++pixel) {
    for (std::size_t colour = 0; colour < 3; ++colour) {
      picture[top + 3 * pixel + colour] = '\x80';
    }
  }
  return picture;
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
      // Payloads whose every other byte is zero (text in UTF-16, a tar
      // header's fields, a BMP's header), so its low bits often repeat.
      {"UTF-16 text in the flat cover",
       carrying(flat_cover(), utf16(text), static_cast<std::uint32_t>(utf16(text).size())),
       Plausibility::likely},
      {"a tar header in the flat cover", carrying(flat_cover(), tar_header(), 160),
       Plausibility::likely},
      {"a BMP in the flat cover",
       carrying(flat_cover(), test::make_flat_bmp({.width = 8, .height = 2}, 0).substr(0, 80), 80),
       Plausibility::likely},
      // Four alike neighbours, all repeating: too few to call a cover by
      // (random payloads repeat one pair in sixteen).
      {"four alike pairs", few_alike_pairs(), Plausibility::likely},
      // A patterned cover: no two neighbours alike, nothing to judge by.
      {"patterned cover", test::make_carrier(LAYOUT, std::string(60, '\0')), Plausibility::likely},
  };
  for (const Case& c : cases) {
    const ScanRecord record = scanned(c.picture);
    ASSERT_EQ(record.verdict, TriageVerdict::hidden) << c.what;
    ASSERT_TRUE(record.opinion) << c.what;
    EXPECT_EQ(record.opinion->plausibility, c.expected) << c.what;
  }
  const auto opinion_of = [&](std::string_view what) {
    for (const Case& c : cases) {
      if (what == c.what) {
        return *scanned(c.picture).opinion;
      }
    }
    ADD_FAILURE() << what;
    return SecondOpinion{};
  };
  const SecondOpinion flat = opinion_of("flat cover");
  EXPECT_EQ(flat.payload_text, 0);
  EXPECT_EQ(flat.lowbit_noise, 0);
  EXPECT_GT(flat.lowbit_pairs, 100u);
  EXPECT_EQ(opinion_of("text in the flat cover").payload_text, 1);
  EXPECT_EQ(opinion_of("zip in the flat cover").payload_signature, "zip");
  EXPECT_EQ(opinion_of("a tar header in the flat cover").payload_signature, "tar");
  EXPECT_EQ(opinion_of("a BMP in the flat cover").payload_signature, "bmp");
  EXPECT_EQ(opinion_of("UTF-16 text in the flat cover").payload_text, 1);
  EXPECT_EQ(opinion_of("patterned cover").lowbit_pairs, 0u);
}

TEST(SecondOpinion, PrintableShareCountsWellFormedUtf8) {
  const std::pair<std::string, double> cases[] = {
      {"plain text\n", 1.0},
      {"caf\xc3\xa9 \xe2\x82\xac", 1.0},  // é and €
      {"ab\xc2\x85", 0.5},                // a C1 control is no text
      {std::string("ab\0\x01", 4), 0.5},  // nor are C0 controls
      {"abc\xe2\x82", 1.0},               // a sequence the window cuts
      {"\xfd\xfc\xfb\xfa", 0.0},
      {std::string("\xff\xfeh\0i\0 \0t\0h\0e\0r\0e\0", 16), 1.0},  // UTF-16LE, BOM first
      {std::string("\0h\0i\0!", 6), 1.0},                          // UTF-16BE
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
  EXPECT_TRUE(
      format_record(cover, OutputFormat::csv).ends_with(",cover-like,0.000,,0.000,119,\r\n"))
      << format_record(cover, OutputFormat::csv);
  const ScanRecord two = scanned(carrying(flat_cover(), "ok", 2));
  EXPECT_TRUE(format_record(two, OutputFormat::csv).ends_with(",undecided,,,,,\r\n"));
  EXPECT_TRUE(format_preamble(OutputFormat::csv)
                  .ends_with(",plausibility,payload_text,payload_signature,lowbit_noise,"
                             "lowbit_pairs,known\r\n"));
}

}  // namespace
}  // namespace vauldry::scan
