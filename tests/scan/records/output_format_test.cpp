// Output formats: names that are not UTF-8, escapes, and the exact fields.
#include "scan/records/output_format.h"

#include "scan/sources/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vauldry::scan {
namespace {

// Layers as an image's files have them: the image's path, its file system,
// and the file with its inode, a deletion mark and a stream's name.
LayerChain file_layers(std::string image, std::optional<std::uint64_t> inode, bool deleted,
                       std::optional<std::string> stream) {
  LayerFact mark = flag_fact("deleted", deleted);
  mark.shown = Shown::mark;
  LayerChain chain = add_layer({}, "image", {path_fact("image", std::move(image))});
  chain = add_layer(std::move(chain), "file system", {number_fact("fs_offset", 1048576)});
  return add_layer(
      std::move(chain), "file",
      {number_fact("inode", inode), std::move(mark), text_fact("stream", std::move(stream))});
}

ScanRecord hidden_record() {
  ScanRecord record;
  record.path = "dir/carrier.bmp";
  record.size = 192054;
  record.header = {.signature = true,
                   .bits_per_pixel = 24,
                   .geometry = {.width = 320, .height = 200, .pixel_data_offset = 54}};
  record.capacity = 31992;
  record.length = 6;
  const std::string bytes = "a\\b\n\x7f\xe9rest";
  std::copy(bytes.begin(), bytes.end(), record.data.begin());
  record.verdict = TriageVerdict::hidden;
  return record;
}

TEST(ValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
    bool replaced;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain.bmp", "plain.bmp", false},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xF0\x9F\x93\xB7", false},
      {"a\xFF"
       "b",
       "a" + fffd + "b", true},
      {"\xC3", fffd, true},                                   // cut before its continuation
      {"\xE2\x82x", fffd + "x", true},                        // one subpart of two bytes
      {"\xC0\xAF", fffd + fffd, true},                        // overlong lead: each byte alone
      {"\xED\xA0\x80", fffd + fffd + fffd, true},             // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, true},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    bool replaced = false;
    EXPECT_EQ(valid_utf8(c.bytes, replaced), c.text) << c.bytes;
    EXPECT_EQ(replaced, c.replaced) << c.bytes;
  }
}

TEST(Base64, MatchesTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("\xff\xfe\n"), "//4K");
}

TEST(DisplayPath, QuotesOnlyNamesThatWouldBreakTheLine) {
  EXPECT_EQ(display_path("dir/a b.bmp"), "dir/a b.bmp");
  EXPECT_EQ(display_path("\xCE\xB1\xCE\xB2.bmp"), "\xCE\xB1\xCE\xB2.bmp");
  EXPECT_EQ(display_path("new\nline.bmp"), "$'new\\nline.bmp'");
  EXPECT_EQ(display_path("tab\t'q'\\.bmp"), "$'tab\\t\\'q\\'\\\\.bmp'");
  EXPECT_EQ(display_path("\xff\xCE\xB1\x01"), "$'\\xff\xCE\xB1\\x01'");
}

// Characters that act on a terminal or reorder or break the text around
// them are quoted as \uHHHH; visible ones beside them stay as they are.
TEST(DisplayPath, QuotesCharactersThatActRatherThanShow) {
  const std::pair<std::string, std::string> cases[] = {
      {"csi\xC2\x9B"
       "31m.bmp",
       "$'csi\\u009b31m.bmp'"},                                   // U+009B, a terminal's CSI
      {"nel\xC2\x85.bmp", "$'nel\\u0085.bmp'"},                   // U+0085, next line
      {"c1\xC2\x80\xC2\x9F.bmp", "$'c1\\u0080\\u009f.bmp'"},      // the ends of C1
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "$'ls\\u2028ps\\u2029'"},  // line, paragraph
      {"gpj\xE2\x80\xAE"
       "exe.bmp",
       "$'gpj\\u202eexe.bmp'"},                             // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAC", "$'\\u202a\\u202c'"},    // embedding, pop
      {"\xE2\x81\xA6x\xE2\x81\xA9", "$'\\u2066x\\u2069'"},  // isolates
      {"m\xE2\x80\x8F\xD8\x9C", "$'m\\u200f\\u061c'"},      // marks
      {"\xC2\xA0nbsp\xC3\xA9\xE2\x80\xAF", "\xC2\xA0nbsp\xC3\xA9\xE2\x80\xAF"},  // visible
      {"\xE2\x80\xAE\n", "$'\\u202e\\n'"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(display_path(name), shown) << shown;
  }
}

TEST(RecordFormats, TextLinesNameThePathAndVerdict) {
  ScanRecord record = hidden_record();
  EXPECT_EQ(
      format_record(record, OutputFormat::text),
      "dir/carrier.bmp: hidden, length 6: \"a\\\\b\\x0a\\x7f\\xe9\"" + std::string(TEXT_LINE_END));
  record.verdict = TriageVerdict::zero_length;
  EXPECT_EQ(format_record(record, OutputFormat::text),
            "dir/carrier.bmp: zero-length" + std::string(TEXT_LINE_END));
  EXPECT_EQ(format_record(error_record("gone.bmp", ENOENT), OutputFormat::text),
            "gone.bmp: error: No such file or directory" + std::string(TEXT_LINE_END));
  // A live name that ends like a mark is quoted: it never reads as one.
  record.path = "img/live.bmp (deleted)";
  EXPECT_EQ(format_record(record, OutputFormat::text),
            "$'img/live.bmp (deleted)': zero-length" + std::string(TEXT_LINE_END));
  record.layers = file_layers("img", 4, true, std::nullopt);
  record.path = "img/gone.bmp";
  EXPECT_EQ(format_record(record, OutputFormat::text),
            "img/gone.bmp (deleted): zero-length" + std::string(TEXT_LINE_END));
}

TEST(RecordFormats, JsonHasExactlyTheDocumentedFields) {
  const std::string line = format_record(hidden_record(), OutputFormat::jsonl);
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) {
    keys.push_back(item.key());
  }
  const std::vector<std::string> expected{"path",
                                          "size",
                                          "signature",
                                          "bits_per_pixel",
                                          "width",
                                          "height",
                                          "top_down",
                                          "pixel_data_offset",
                                          "capacity",
                                          "length",
                                          "detector_verdict",
                                          "verdict",
                                          "data_hex",
                                          "preview",
                                          "preview_missing",
                                          "error",
                                          "mtime",
                                          "atime",
                                          "ctime",
                                          "crtime",
                                          "time_zone",
                                          "time_zone_from",
                                          "file_md5",
                                          "file_sha1",
                                          "file_sha256",
                                          "known"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(json["size"], 192054);
  EXPECT_EQ(json["detector_verdict"], "fits");
  EXPECT_EQ(json["data_hex"], "615c620a7fe972657374" + std::string(44, '0'));
  EXPECT_EQ(json["preview"], "a\\\\b\\x0a\\x7f\\xe9");
  EXPECT_EQ(json["preview_missing"], 0);
  EXPECT_TRUE(json["error"].is_null());

  ScanRecord stream = hidden_record();
  stream.size.reset();
  stream.verdict = TriageVerdict::none;
  stream.length = 99999;
  const auto none = nlohmann::json::parse(format_record(stream, OutputFormat::jsonl));
  EXPECT_TRUE(none["size"].is_null());
  EXPECT_FALSE(none.contains("preview"));
  EXPECT_FALSE(none.contains("preview_missing"));
  EXPECT_EQ(none["detector_verdict"], "exceeds");
}

TEST(RecordFormats, ErrorRecordsAndNamesThatAreNotUtf8) {
  const auto error = nlohmann::ordered_json::parse(
      format_record(error_record("bad\xff\nname", EACCES), OutputFormat::jsonl));
  EXPECT_EQ(error.dump(),
            "{\"path\":\"bad\xEF\xBF\xBD\\nname\","
            R"("path_base64":"YmFk/wpuYW1l","verdict":"error","error":"Permission denied"})");
  const auto plain = nlohmann::json::parse(format_record(hidden_record(), OutputFormat::jsonl));
  EXPECT_FALSE(plain.contains("path_base64"));
}

// JSON Lines records are written field by field, not dumped from a
// document: each must be exactly what nlohmann-json dumps for the same
// values (escapes in lowercase hex, DEL and UTF-8 as they are, whole
// shares with ".0"), so reading a record and dumping it again gives its
// bytes back. Every byte value appears in a name, an error and an image.
TEST(RecordFormats, JsonLinesAreWhatAJsonLibraryDumps) {
  std::string every_byte;
  for (int byte = 1; byte < 256; ++byte) {
    every_byte += static_cast<char>(byte);
  }
  std::vector<ScanRecord> records;
  ScanRecord finding = hidden_record();
  finding.path = "x" + every_byte;
  finding.error = "disk full \x1b[31m \x7f \xC3\xA9";
  finding.extraction = Extraction{
      .name = "0001-\"q\".bin", .bytes = 6, .complete = true, .sha256 = std::string(64, 'a')};
  LayerFact carved = flag_fact("carved", true);
  carved.shown = Shown::mark;
  finding.layers = add_layer(file_layers(every_byte, std::nullopt, true, "\x01:$DATA"), "carved",
                             {number_fact("offset", 0), std::move(carved)});
  finding.times.modified = FileTime{.seconds = -62135596801, .nanoseconds = 5, .digits = 9};
  finding.times.created = FileTime{.seconds = 253402300800, .nanoseconds = 0, .digits = 2};
  finding.hashes = FileHashes{.md5 = "m", .sha1 = "s", .sha256 = "t"};
  for (const double share : {0.0, 1.0, 0.5, 0.001, 0.1234, 0.9996}) {
    finding.opinion = SecondOpinion{.plausibility = Plausibility::likely,
                                    .payload_bytes = 6,
                                    .payload_text = share,
                                    .payload_signature = "PNG",
                                    .lowbit_noise = 1 - share,
                                    .lowbit_pairs = 12};
    records.push_back(finding);
  }
  finding.opinion->plausibility = Plausibility::undecided;
  records.push_back(finding);
  ScanRecord plain = hidden_record();
  plain.verdict = TriageVerdict::none;
  records.push_back(plain);
  records.push_back(error_record("gone/\xFF\xFE.bmp", ENOENT));
  for (const ScanRecord& record : records) {
    for (const bool extraction_fields : {false, true}) {
      const std::string line =
          format_record(record, OutputFormat::jsonl, {.extraction = extraction_fields});
      ASSERT_TRUE(line.ends_with('\n'));
      const nlohmann::ordered_json read = nlohmann::ordered_json::parse(line);
      EXPECT_EQ(read.dump(-1, ' ', false) + '\n', line);
    }
  }
}

// Strings in JSON Lines records are escaped by the scanner's own writer;
// the promise is the bytes nlohmann-json's dump (error handler "replace")
// gave before: U+FFFD for each maximal ill-formed subpart, lowercase
// \u00xx, DEL raw. Checked in every string field against a table written
// out by hand, and against the library itself over every string of up to
// two bytes and the three- and four-byte prefixes that matter.
TEST(RecordFormats, JsonStringsAreEscapedAsTheJsonLibraryDid) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xE0\xA0", fffd},                    // a cut three-byte character: one
      {"\xE0\x80", fffd + fffd},             // an overlong start: two
      {"\xF0\x9F\x98", fffd},                // a cut four-byte character: one
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate: three
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\xE2\x82"
       "A",
       fffd + "A"},
      {"\xFF\xFE", fffd + fffd},
      {"\xE2\x82\xAC\x1F\x7F\"\\", "\xE2\x82\xAC\\u001f\x7F\\\"\\\\"},
  };
  const auto field = [](const std::string& line, const std::string& name) {
    const std::size_t at = line.find("\"" + name + "\":\"");
    EXPECT_NE(at, std::string::npos) << name << " in " << line;
    const std::size_t start = at + name.size() + 4;
    std::size_t end = start;
    while (end < line.size() && line[end] != '"') {
      end += line[end] == '\\' ? 2 : 1;
    }
    return line.substr(start, end - start);
  };
  const auto records_of = [](const std::string& bytes) {
    ScanRecord error = error_record(bytes, ENOENT);
    error.error = bytes;
    error.layers = file_layers(bytes, std::nullopt, false, bytes);
    ScanRecord finding = hidden_record();
    finding.extraction = Extraction{.name = bytes, .bytes = 1, .sha256 = bytes};
    return std::pair{format_record(error, OutputFormat::jsonl),
                     format_record(finding, OutputFormat::jsonl, {.extraction = true})};
  };
  for (const auto& [bytes, escaped] : cases) {
    const auto [error, finding] = records_of(bytes);
    for (const char* name : {"path", "error", "image", "stream"}) {
      EXPECT_EQ(field(error, name), escaped) << name << " of " << testing::PrintToString(bytes);
    }
    EXPECT_EQ(field(finding, "extracted"), escaped) << testing::PrintToString(bytes);
  }
  std::vector<std::string> strings;
  for (int first = 0; first < 256; ++first) {
    strings.emplace_back(1, static_cast<char>(first));
    for (int second = 0; second < 256; ++second) {
      strings.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
  }
  const unsigned char leads[] = {0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
  const unsigned char rest[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2};
  for (const unsigned char lead : leads) {
    for (const unsigned char b : rest) {
      for (const unsigned char c : rest) {
        strings.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
        for (const unsigned char d : rest) {
          strings.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c),
                             static_cast<char>(d)});
        }
      }
    }
  }
  std::size_t wrong = 0;
  for (const std::string& bytes : strings) {
    const std::string dumped =
        nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string written = field(records_of(bytes).first, "error");
    if ("\"" + written + "\"" != dumped && ++wrong <= 5) {
      ADD_FAILURE() << testing::PrintToString(bytes) << ": " << written << " vs " << dumped;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(RecordFormats, CsvQuotesOnlyWhatRfc4180Needs) {
  const std::string header = format_preamble(OutputFormat::csv);
  EXPECT_EQ(header.substr(0, 10), "path,size,");
  EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
  ScanRecord record = hidden_record();
  record.path = "a,\"b\"\nc\xff";
  record.data[0] = '"';
  const std::string row = format_record(record, OutputFormat::csv);
  EXPECT_EQ(row,
            "\"a,\"\"b\"\"\nc\xff\",192054,true,24,320,200,false,54,31992,6,fits,hidden,"
            "225c620a7fe972657374" +
                std::string(44, '0') + ",\"\"\"\\\\b\\x0a\\x7f\\xe9\",,0,,,,,,,,,,,,,,,,,,,\r\n");
  EXPECT_EQ(format_record(error_record("x", EIO), OutputFormat::csv),
            "x,,,,,,,,,,,error,,,Input/output error,,,,,,,,,,,,,,,,,,,,\r\n");
  EXPECT_TRUE(
      header.ends_with(",preview,error,preview_missing,mtime,atime,ctime,crtime,time_zone,"
                       "time_zone_from,file_md5,"
                       "file_sha1,file_sha256,plausibility,payload_text,payload_signature,"
                       "lowbit_noise,lowbit_pairs,known,payload_repeats,lowbit_chance,tail_noise,"
                       "tail_pairs\r\n"))
      << header;
  EXPECT_EQ(format_preamble(OutputFormat::jsonl), "");
}

// A cell a spreadsheet would evaluate gets a leading apostrophe, whatever
// the column; JSON keeps the bytes as they are.
TEST(RecordFormats, CsvCellsNeverStartAFormula) {
  const std::pair<std::string, std::string> cells[] = {
      {"=HYPERLINK(x)", "'=HYPERLINK(x)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM", "'@SUM"},
      {"=a,b", "\"'=a,b\""},
      {"a=b", "a=b"},
      {" =x", " =x"},
  };
  for (const auto& [value, cell] : cells) {
    ScanRecord record = hidden_record();
    record.path = value;
    record.length = static_cast<EmbeddedLength>(value.size());
    std::copy(value.begin(), value.end(), record.data.begin());
    const std::string row = format_record(record, OutputFormat::csv);
    EXPECT_TRUE(row.starts_with(cell + ",")) << row;
    EXPECT_NE(row.find("," + cell + ",,0,"), std::string::npos) << row;  // the preview
    EXPECT_EQ(nlohmann::json::parse(format_record(record, OutputFormat::jsonl))["preview"], value);
  }
  // A tab or carriage return first: names and error texts can hold them.
  EXPECT_TRUE(format_record(refused_record("\tx", "\r-y"), OutputFormat::csv)
                  .starts_with("'\tx,,,,,,,,,,,error,,,\"'\r-y\",,,,,,,,,,,,,,,,,,,,\r\n"));
}

// A file that ends inside the first hidden bytes: the preview holds only
// bytes it delivered and says how many are missing in every format; the
// data bytes stay the detector's.
TEST(RecordFormats, PreviewShowsOnlyBytesTheFileHolds) {
  ScanRecord record = hidden_record();
  record.length = 3;
  record.data_read = 1;
  EXPECT_EQ(preview_text(record), "a");
  EXPECT_EQ(preview_missing(record), 2u);
  EXPECT_EQ(format_record(record, OutputFormat::text),
            "dir/carrier.bmp: hidden, length 3: \"a\" (2 bytes missing: the file ends first)" +
                std::string(TEXT_LINE_END));
  const auto json = nlohmann::json::parse(format_record(record, OutputFormat::jsonl));
  EXPECT_EQ(json["preview"], "a");
  EXPECT_EQ(json["preview_missing"], 2);
  EXPECT_EQ(json["data_hex"], "615c620a7fe972657374" + std::string(44, '0'));
  EXPECT_TRUE(format_record(record, OutputFormat::csv).ends_with(",a,,2,,,,,,,,,,,,,,,,,,,\r\n"));
  record.data_read = 0;
  record.length = 40;  // beyond the 32 previewed: only those count
  EXPECT_EQ(preview_text(record), "");
  EXPECT_EQ(preview_missing(record), DATA_BYTES);
}

// UTF-8 text in the hidden bytes reads as text; what is no whole character
// within the preview's bytes, or would act on the text around it (a C1
// control, a bidirectional override), stays escaped in every format.
TEST(RecordFormats, PreviewShowsUtf8CharactersThatShowAsThemselves) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91"},
      {"a\xe2\x80\xae"
       "b",
       "a\\xe2\\x80\\xaeb"},  // U+202E, right-to-left override
      {"a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},  // U+0085, a C1 control
      {"a\xe2\x80\xa8"
       "b",
       "a\\xe2\\x80\\xa8b"},  // U+2028, a line separator
      {"a\xe2\x80\x8b"
       "b",
       "a\\xe2\\x80\\x8bb"},  // U+200B, a zero-width space
      {"a\xef\xbb\xbf"
       "b",
       "a\\xef\\xbb\\xbfb"},  // U+FEFF, the byte-order mark
      {"a\xc2\xad"
       "b",
       "a\\xc2\\xadb"},  // U+00AD, a soft hyphen
      {"a\xf3\xa0\x81\x81"
       "b",
       "a\\xf3\\xa0\\x81\\x81b"},  // U+E0041, a tag
      {"a\xef\xbf\xbe"
       "b",
       "a\\xef\\xbf\\xbeb"},  // U+FFFE, a noncharacter
      {"\xc0\xaf"
       "x",
       "\\xc0\\xafx"},  // an overlong "/"
      {"\xed\xa0\x80"
       "x",
       "\\xed\\xa0\\x80x"},  // a surrogate
  };
  for (const auto& [bytes, shown] : cases) {
    ScanRecord record = hidden_record();
    record.data = {};
    std::copy(bytes.begin(), bytes.end(), record.data.begin());
    record.length = static_cast<EmbeddedLength>(bytes.size());
    EXPECT_EQ(preview_text(record), shown);
    EXPECT_EQ(nlohmann::json::parse(format_record(record, OutputFormat::jsonl))["preview"], shown);
    // A character cut by the preview's end (the file ends inside it) is
    // bytes, not a character.
    record.data_read = bytes.size() - 1;
    if (static_cast<unsigned char>(bytes.back()) >= 0x80) {
      EXPECT_EQ(preview_text(record).substr(preview_text(record).size() - 4, 2), "\\x");
    }
  }
}

// A file's times in UTC ISO 8601 with the digits of the second its file
// system keeps, and its digests, last in JSON and in CSV; none is null or
// an empty cell.
TEST(RecordFormats, FileFactsAreUtcWithTheirOwnDigits) {
  const std::pair<FileTime, std::string> times[] = {
      {{.seconds = 0, .nanoseconds = 0, .digits = 9}, "1970-01-01T00:00:00.000000000Z"},
      {{.seconds = 1781438251, .nanoseconds = 123456789, .digits = 7},
       "2026-06-14T11:57:31.1234567Z"},
      {{.seconds = 1781438251, .nanoseconds = 120000000, .digits = 2}, "2026-06-14T11:57:31.12Z"},
      {{.seconds = 315532800, .nanoseconds = 0, .digits = 0},
       "1980-01-01T00:00:00Z"},  // FAT's first
      {{.seconds = -11644473600, .nanoseconds = 100, .digits = 7}, "1601-01-01T00:00:00.0000001Z"},
      {{.seconds = 253402300799, .nanoseconds = 0, .digits = 0}, "9999-12-31T23:59:59Z"},
      {{.seconds = 253402300800, .nanoseconds = 0, .digits = 0}, "+10000-01-01T00:00:00Z"},
      {{.seconds = -62167219200, .nanoseconds = 0, .digits = 0}, "0000-01-01T00:00:00Z"},
      {{.seconds = -62167219201, .nanoseconds = 0, .digits = 0}, "-0001-12-31T23:59:59Z"},
      {{.seconds = 1000000000000, .nanoseconds = 0, .digits = 0}, "+33658-09-27T01:46:40Z"},
      {{.seconds = -1, .nanoseconds = 999999999, .digits = 9}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [time, iso] : times) {
    EXPECT_EQ(iso_time(time), iso);
  }
  // A day alone (FAT's access date) is that date, whatever the zone.
  EXPECT_EQ(iso_time({.seconds = 1759622400, .date_only = true}), "2025-10-05");
  ScanRecord record = hidden_record();
  record.times = {.modified = times[1].first, .created = times[2].first, .basis = TimeBasis::utc};
  record.hashes = FileHashes{.md5 = "m", .sha1 = "s1", .sha256 = "s256"};
  const auto json = nlohmann::json::parse(format_record(record, OutputFormat::jsonl));
  EXPECT_EQ(json["mtime"], times[1].second);
  EXPECT_TRUE(json["atime"].is_null());
  EXPECT_TRUE(json["ctime"].is_null());
  EXPECT_EQ(json["crtime"], times[2].second);
  EXPECT_EQ(json["time_zone"], "UTC");
  EXPECT_EQ(json["time_zone_from"], "the file system");
  EXPECT_EQ(json["file_md5"], "m");
  EXPECT_EQ(json["file_sha256"], "s256");
  EXPECT_TRUE(format_record(record, OutputFormat::csv)
                  .ends_with(",0," + times[1].second + ",,," + times[2].second +
                             ",UTC,the file system,m,s1,s256,,,,,,,,,,\r\n"));
  EXPECT_EQ(format_record(record, OutputFormat::text),
            format_record(hidden_record(), OutputFormat::text));
  // Local times name the zone they were read in, and whence; a record
  // with no times, or times of no known basis, names none.
  const RecordColumns berlin{
      .fat_zone = {.name = "Europe/Berlin", .from = "option --fat-timezone"}};
  record.times.basis = TimeBasis::fat_zone;
  const auto local = nlohmann::json::parse(format_record(record, OutputFormat::jsonl, berlin));
  EXPECT_EQ(local["time_zone"], "Europe/Berlin");
  EXPECT_EQ(local["time_zone_from"], "option --fat-timezone");
  for (const FileTimes& unsaid :
       {FileTimes{.basis = TimeBasis::utc}, FileTimes{.modified = times[1].first}}) {
    record.times = unsaid;
    const auto none = nlohmann::json::parse(format_record(record, OutputFormat::jsonl, berlin));
    EXPECT_TRUE(none["time_zone"].is_null());
    EXPECT_TRUE(none["time_zone_from"].is_null());
  }
}

// A bodyfile line is fls -m's eleven fields: the marks and then the
// verdict in the name's tail, whole seconds in fls's order (atime, mtime,
// ctime, crtime), 0 for what the scan does not know; a path that could not
// be scanned keeps its line with size 0 and the reason, a '|' or control
// character in a name as '^' so the fields stay eleven.
TEST(RecordFormats, BodyLinesAreWhatFlsWritesWithTheVerdict) {
  ScanRecord finding = hidden_record();
  finding.path = "usb.E01/vol2/DCIM/_ARRIER.BMP";
  finding.layers = file_layers("usb.E01", 68, true, std::nullopt);
  finding.times = {.modified = FileTime{.seconds = 1781438251, .nanoseconds = 999999999},
                   .accessed = FileTime{.seconds = 1781395200},
                   .created = FileTime{.seconds = -1, .nanoseconds = 5}};
  finding.hashes = FileHashes{.md5 = "0123456789abcdef0123456789abcdef", .sha1 = "", .sha256 = ""};
  ScanRecord plain = hidden_record();
  plain.verdict = TriageVerdict::none;
  ScanRecord failed = error_record("a|b\nc.bmp", EIO);
  failed.layers = file_layers("x.img", std::nullopt, false, std::nullopt);
  failed.size = 10;
  const std::pair<ScanRecord, std::string> cases[] = {
      {finding,
       "0123456789abcdef0123456789abcdef|usb.E01/vol2/DCIM/_ARRIER.BMP (deleted) (hidden)|68|"
       "r/r---------|0|0|192054|1781395200|1781438251|0|-1\n"},
      {plain, "0|dir/carrier.bmp (none)|0|r/r---------|0|0|192054|0|0|0|0\n"},
      {failed, "0|a^b^c.bmp (error: " + error_text(EIO) + ")|0|r/r---------|0|0|0|0|0|0|0\n"},
  };
  for (const auto& [record, line] : cases) {
    EXPECT_EQ(format_record(record, OutputFormat::body), line);
  }
  EXPECT_EQ(format_preamble(OutputFormat::body), "");
}

}  // namespace
}  // namespace vauldry::scan
