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
std::string carrying(std::string cover, std::string_view payload, std::uint32_t length,
                     const test::BmpLayout& layout = LAYOUT) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  test::embed_bytes(cover, layout, bytes + std::string(payload));
  return cover;
}

// Rows longer than the 4 KiB the opinion reads of them, bottom-up and
// top-down.
const test::BmpLayout WIDE{.width = 1400, .height = 3};
const test::BmpLayout WIDE_TOP_DOWN{.width = 1400, .height = -3};

// A photo's grain: mid grey whose every byte is one step up at random, one
// in eight, so the low bits of the layout vary in most alike pairs.
std::string textured_cover(const test::BmpLayout& layout) {
  return test::make_bmp(layout, [](std::uint32_t row, std::uint32_t index) {
    std::uint64_t mixed = (std::uint64_t{row} << 32 | index) * 0x9e3779b97f4a7c15u;
    mixed ^= mixed >> 29;
    return static_cast<std::uint8_t>(0x80 + ((mixed * 0xbf58476d1ce4e5b9u) >> 61 == 0 ? 1 : 0));
  });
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

// A patterned cover (no two neighbours alike) but for `pairs` + 1 flat
// grey pixels where the payload, zeros, starts.
std::string few_alike_pairs(std::size_t pairs) {
  std::string picture = carrying(test::make_bmp(LAYOUT), std::string(60, '\0'), 60);
  const std::size_t top = test::top_row_offset(LAYOUT);
  for (std::size_t pixel = 8; pixel < 9 + pairs; ++pixel) {
    for (std::size_t colour = 0; colour < 3; ++colour) {
      picture[top + 3 * pixel + colour] = '\x80';
    }
  }
  return picture;
}

// Bytes that are no random bytes but vary as no flat cover does, as machine
// code and numbers do: each half byte repeats the one before one time in
// four (random ones one in sixteen).
// With `changes` of 4 half bytes that change, not 3: numbers' repeating
// high bytes.
std::string structured_bytes(std::size_t count, unsigned changes = 3) {
  std::mt19937 random(11);
  std::string bytes(count, '\0');
  unsigned nibble = 0;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    if (random() % 4 < changes) {
      nibble = (nibble + 1 + random() % 15) % 16;
    }
    const auto held = static_cast<unsigned char>(bytes[i / 2]);
    bytes[i / 2] = static_cast<char>(i % 2 == 0 ? nibble << 4 : held | nibble);
  }
  return bytes;
}

// Rows that the window does not hold whole, within the 4 KiB the opinion
// reads, bottom-up and top-down.
const test::BmpLayout LONG_ROW{.width = 1300, .height = 3};
const test::BmpLayout LONG_ROW_TOP_DOWN{.width = 1300, .height = -3};
constexpr std::uint32_t COMPARED_LENGTH = 20;
constexpr std::size_t TAIL_PIXEL = 2 * (4 + COMPARED_LENGTH);

// A top row where the payload's region holds `payload_pairs` alike pairs
// (flat pixels from the payload's first on; the rest of the region
// patterned, no two neighbours alike), whose low bits differ in all but two
// pairs (three if `payload_pairs` is 5: noise 0.6, as a random payload's
// would be one time in thirty), and where the row past the payload's end is
// flat with low bits as noisy as that (`noisy_tail`) or all alike. The
// other rows are flat and calm, so the opinion must read the top row.
std::string compared_cover(const test::BmpLayout& layout, std::size_t payload_pairs,
                           bool noisy_tail) {
  std::string picture = test::make_flat_bmp(layout, 0x80);
  const std::size_t top = test::top_row_offset(layout);
  for (std::size_t pixel = 0; pixel < TAIL_PIXEL; ++pixel) {
    const bool flat = pixel >= 8 && pixel <= 8 + payload_pairs;
    picture[top + 3 * pixel] = static_cast<char>(flat ? 0x80 : pixel % 2 == 0 ? 0x90 : 0xA0);
  }
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &COMPARED_LENGTH, 4);
  const std::string nibbles = payload_pairs == 5 ? "\x12\x33\x44" : "\x12\x33";
  bytes += nibbles + std::string(COMPARED_LENGTH - nibbles.size(), '\x01');
  std::mt19937 random(5);
  unsigned nibble = 0;
  std::string tail((static_cast<std::size_t>(layout.width) - TAIL_PIXEL) / 2, '\0');
  for (std::size_t i = 0; noisy_tail && i < 2 * tail.size(); ++i) {
    if (random() % 5 >= 2) {
      nibble = (nibble + 1 + random() % 15) % 16;  // differs three times in five
    }
    const auto held = static_cast<unsigned char>(tail[i / 2]);
    tail[i / 2] = static_cast<char>(i % 2 == 0 ? nibble << 4 : held | nibble);
  }
  test::embed_bytes(picture, layout, bytes + tail);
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
      // Starts the window cuts short: a tar name in its NULs, a BMP header
      // to its reserved fields, UTF-16 to half a character.
      {"a tar header's first 40 bytes", carrying(flat_cover(), tar_header().substr(0, 40), 40),
       Plausibility::likely},
      {"a BMP header's first 8 bytes",
       carrying(flat_cover(), test::make_flat_bmp({.width = 8, .height = 2}, 0).substr(0, 8), 8),
       Plausibility::likely},
      {"5 bytes of UTF-16", carrying(flat_cover(), utf16(text).substr(0, 5), 5),
       Plausibility::likely},
      // A flat cover whose half-bytes read as "wwww...": printable, but one
      // letter over and over.
      {"a cover that reads as one letter", carrying(test::make_flat_bmp(LAYOUT, 0x81), "", 60),
       Plausibility::cover_like},
      // One alike pair that repeats: random payloads do so one time in
      // sixteen, too often to call a cover by; four that all do, one time
      // in 65,536.
      {"one alike pair", few_alike_pairs(1), Plausibility::likely},
      {"four alike pairs", few_alike_pairs(4), Plausibility::cover_like},
      // Textured covers, whose low bits vary anyway: the row past the
      // payload's declared end tells a carrier (its low bits calm down
      // there) from a cover whose first pixels read as a length (they do
      // not), top row last in the file or first.
      {"random bytes in a textured cover", carrying(textured_cover(WIDE), random_bytes(6), 6, WIDE),
       Plausibility::likely},
      {"a textured cover", carrying(textured_cover(WIDE), "", 6, WIDE), Plausibility::cover_like},
      {"random bytes in a textured top-down cover",
       carrying(textured_cover(WIDE_TOP_DOWN), random_bytes(6), 6, WIDE_TOP_DOWN),
       Plausibility::likely},
      {"a textured top-down cover", carrying(textured_cover(WIDE_TOP_DOWN), "", 6, WIDE_TOP_DOWN),
       Plausibility::cover_like},
      // A hider's noise past the payload makes no encrypted carrier look
      // like a textured cover: random bytes' low bits are noisier than any
      // cover the tail is compared for.
      {"random bytes with noise past them", carrying(flat_cover(), random_bytes(160), 60),
       Plausibility::likely},
      // Bytes that are not random but are no cover's either: their low
      // bits change where the length says, or, filling the row, vary too
      // often for a flat cover.
      {"structured bytes in the flat cover", carrying(flat_cover(), structured_bytes(60), 60),
       Plausibility::likely},
      // Bytes that repeat half their half bytes read as a cover's on their
      // own; the calm row past them says a carrier.
      {"half-repeating bytes in the flat cover",
       carrying(flat_cover(), structured_bytes(60, 2), 60), Plausibility::likely},
      {"structured bytes filling the top row", carrying(flat_cover(), structured_bytes(196), 196),
       Plausibility::likely},
      // Too few alike pairs to call the payload repeating: the row past its
      // end decides. As noisy there, a cover; calm there, a carrier; with
      // fewer than 4 pairs in the payload nothing is compared. Top-down,
      // the row past the window is read from the top row, first in the file.
      {"a cover as noisy past the length", compared_cover(LONG_ROW, 5, true),
       Plausibility::cover_like},
      {"a carrier whose row calms past the length", compared_cover(LONG_ROW, 5, false),
       Plausibility::likely},
      {"three alike pairs, nothing compared", compared_cover(LONG_ROW, 3, true),
       Plausibility::likely},
      {"a top-down cover as noisy past the length", compared_cover(LONG_ROW_TOP_DOWN, 5, true),
       Plausibility::cover_like},
      {"two alike pairs", few_alike_pairs(2), Plausibility::cover_like},
      // Zeros to the top row's end: no row past them, today's measures.
      {"zeros filling the top row", carrying(flat_cover(), std::string(196, '\0'), 196),
       Plausibility::cover_like},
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
  EXPECT_EQ(opinion_of("a tar header's first 40 bytes").payload_signature, "nul-padded text");
  EXPECT_EQ(opinion_of("a BMP header's first 8 bytes").payload_signature, "bmp");
  EXPECT_EQ(opinion_of("5 bytes of UTF-16").payload_text, 1);
  const SecondOpinion letters = opinion_of("a cover that reads as one letter");
  EXPECT_EQ(letters.payload_text, 1);
  EXPECT_GE(letters.payload_repeats, TEXT_REPEATS);
  EXPECT_EQ(opinion_of("patterned cover").lowbit_pairs, 0u);
  // The window's 60 zeros end before the row does, 196 reach its end.
  EXPECT_TRUE(flat.tail_noise);
  EXPECT_EQ(flat.tail_pairs, 400u - 2 * (4 + 60) - 1);
  const SecondOpinion filling = opinion_of("zeros filling the top row");
  EXPECT_FALSE(filling.tail_noise);
  EXPECT_EQ(filling.lowbit_pairs, 2u * 166 - 1);
  EXPECT_LT(filling.lowbit_chance, REPEAT_CHANCE);
  // The structured bytes repeat too often for random ones, and vary too
  // often for a cover; the hider's tail is as noisy as the payload.
  const SecondOpinion structured = opinion_of("structured bytes filling the top row");
  EXPECT_LT(structured.lowbit_chance, REPEAT_CHANCE);
  EXPECT_GE(structured.lowbit_noise, REPEATING_NOISE);
  EXPECT_LT(structured.lowbit_noise, UNCHANGED_NOISE);
  const SecondOpinion noisy_tail = opinion_of("random bytes with noise past them");
  ASSERT_TRUE(noisy_tail.tail_noise);
  EXPECT_LT(noisy_tail.lowbit_noise - *noisy_tail.tail_noise, NOISE_STEP);
  EXPECT_GE(noisy_tail.lowbit_noise, UNCHANGED_NOISE);
  // The row past the length decides those four: the payload's pairs alone
  // would not, and the tail holds every pixel to the row's end.
  for (const char* what :
       {"a cover as noisy past the length", "a carrier whose row calms past the length",
        "a top-down cover as noisy past the length"}) {
    const SecondOpinion compared = opinion_of(what);
    EXPECT_EQ(compared.lowbit_pairs, 5u) << what;
    EXPECT_GE(compared.lowbit_chance, REPEAT_CHANCE) << what;
    ASSERT_TRUE(compared.tail_noise) << what;
    EXPECT_EQ(compared.tail_pairs, 1300u - TAIL_PIXEL - 1) << what;
  }
  EXPECT_EQ(opinion_of("three alike pairs, nothing compared").lowbit_pairs, 3u);
  const SecondOpinion half = opinion_of("half-repeating bytes in the flat cover");
  EXPECT_LT(half.lowbit_noise, REPEATING_NOISE);
  EXPECT_LT(half.lowbit_chance, REPEAT_CHANCE);  // repeating, on its own
  ASSERT_TRUE(half.tail_noise);
  EXPECT_GE(half.lowbit_noise - *half.tail_noise, NOISE_STEP);
  // The textured covers' tails come from the row past the window: 4 KiB
  // of it, not the whole row, whichever way up.
  for (const char* what : {"a textured cover", "a textured top-down cover"}) {
    const SecondOpinion textured = opinion_of(what);
    ASSERT_TRUE(textured.tail_noise) << what;
    EXPECT_EQ(textured.tail_pairs, 4096u / 3 - 2 * (4 + 6) - 1) << what;
    EXPECT_LT(textured.lowbit_noise - *textured.tail_noise, NOISE_STEP) << what;
  }
}

// What the comparison costs: a file that is no finding is read twice (the
// header, the window), a finding once more, from the window's end to the
// top row's first 4 KiB at most; one whose payload reaches that far, never.
TEST(SecondOpinion, OnlyAFindingIsReadOnceMoreWithinTheRowsFirst4KiB) {
  struct Read {
    std::int64_t offset;
    std::size_t bytes;
  };
  const auto reads_of = [](const std::string& picture) {
    std::vector<Read> reads;
    const PositionedRead read_at = [&](std::int64_t offset, std::span<std::uint8_t> into) {
      reads.push_back({offset, into.size()});
      const auto at = static_cast<std::size_t>(std::min<std::int64_t>(offset, std::ssize(picture)));
      const std::size_t count = std::min(into.size(), picture.size() - at);
      std::memcpy(into.data(), picture.data() + at, count);
      return static_cast<std::int64_t>(count);
    };
    scan_positioned({.path = "p.bmp", .named = true}, std::ssize(picture), false, read_at);
    return reads;
  };
  // A finding's digests, where the build takes them, read the whole file
  // last, from its start: the reads after `first` are only that.
  const auto only_digests_after = [](const std::vector<Read>& reads, std::size_t first,
                                     std::size_t size) {
    return reads.size() <= first + 1 &&
           std::all_of(reads.begin() + static_cast<std::ptrdiff_t>(std::min(first, reads.size())),
                       reads.end(),
                       [&](const Read& read) { return read.offset == 0 && read.bytes == size; });
  };
  // Header, window, then the row past the window.
  for (const auto& layout : {WIDE, WIDE_TOP_DOWN}) {
    const auto row = static_cast<std::int64_t>(test::top_row_offset(layout));
    const std::string picture = carrying(textured_cover(layout), "", 6, layout);
    const std::vector<Read> finding = reads_of(picture);
    ASSERT_GE(finding.size(), 3u);
    EXPECT_EQ(finding[1].offset, row);
    EXPECT_EQ(finding[2].offset, row + static_cast<std::int64_t>(WINDOW_SIZE));
    EXPECT_EQ(finding[2].bytes, OPINION_ROW_BYTES - WINDOW_SIZE);
    EXPECT_TRUE(only_digests_after(finding, 3, picture.size()));
  }
  // Far past capacity: no finding, two reads. A payload past the 4 KiB:
  // nothing to compare, no read of the row but the window.
  EXPECT_EQ(reads_of(carrying(textured_cover(WIDE), "", 4000000, WIDE)).size(), 2u);
  const std::string long_payload = carrying(textured_cover(WIDE), "", 2000, WIDE);
  const std::vector<Read> reads = reads_of(long_payload);
  ASSERT_GE(reads.size(), 2u);
  EXPECT_TRUE(only_digests_after(reads, 2, long_payload.size()));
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
  EXPECT_NE(
      json.find(R"("payload_repeats":0.983,"lowbit_chance":0.0,"tail_noise":0.0,"tail_pairs":271)"),
      std::string::npos)
      << json;
  EXPECT_TRUE(format_record(cover, OutputFormat::csv)
                  .ends_with(",cover-like,0.000,,0.000,119,,0.983,0.000,0.000,271\r\n"))
      << format_record(cover, OutputFormat::csv);
  const ScanRecord two = scanned(carrying(flat_cover(), "ok", 2));
  EXPECT_TRUE(format_record(two, OutputFormat::csv).ends_with(",undecided,,,,,,,,,\r\n"));
  EXPECT_NE(format_record(two, OutputFormat::jsonl).find(R"("tail_noise":null,"tail_pairs":null)"),
            std::string::npos);
  EXPECT_TRUE(
      format_preamble(OutputFormat::csv)
          .ends_with(",plausibility,payload_text,payload_signature,lowbit_noise,"
                     "lowbit_pairs,known,payload_repeats,lowbit_chance,tail_noise,tail_pairs\r\n"));
}

}  // namespace
}  // namespace vauldry::scan
