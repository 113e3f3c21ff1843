// OLE compound files (.doc, .xls, .ppt, .msg), written here from their
// parts: carriers in streams and in an OLE1 package's native data, found
// by the real scanner and checked against the detector on the carrier's
// own bytes; hostile files each end in a record that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/compound_file.h"
#include "support/embedder.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::records_by_path;

#define SKIP_CONTAINERS_ON_A_WINDOWS_BUILD()                                         \
  if (test::detector_is_windows_build()) {                                           \
    GTEST_SKIP() << "the Windows build opens no containers (see its platform test)"; \
  }

// 2021-06-01 12:00:00 UTC as a FILETIME (100 ns since 1601).
constexpr std::uint64_t PHOTO_WRITTEN = (std::uint64_t{1622548800} + 11644473600) * 10000000;

// Two carriers of 40 by 40 (4854 bytes: no stream of theirs is padded).
const test::BmpLayout LAYOUT{.width = 40, .height = 40};

std::string photo() {
  return test::make_carrier(LAYOUT, "kept in a storage");
}

std::string holiday() {
  return test::make_carrier(LAYOUT, "packaged in an OLE1 object");
}

// A document as Word keeps one with a package object: the text, a picture
// in a storage of its own, an object pool holding the package.
std::vector<test::CompoundEntry> document() {
  return {
      test::compound_stream("WordDocument", std::string(5000, 'w')),
      test::compound_storage("Pictures",
                             {test::compound_stream("photo.bmp", photo(), PHOTO_WRITTEN)}),
      test::compound_storage(
          "ObjectPool",
          {test::compound_storage(
              "_1234", {test::compound_stream("\x01"
                                              "CompObj",
                                              "package"),
                        test::compound_stream("\x01Ole10Native",
                                              test::ole10_native("holiday.bmp", holiday()))})})};
}

// The scanner in `folder`, JSON Lines, under a minute.
test::ToolRun scan_in(const test::ScratchDir& dir, const std::vector<std::string>& args) {
  std::string command = "cd \"$3\" && timeout 60 \"$2\" --format jsonl";
  std::vector<std::string> values{dir.path.string()};
  for (std::size_t i = 0; i < args.size(); ++i) {
    command += " \"${" + std::to_string(i + 4) + "}\"";
    values.push_back(args[i]);
  }
  return test::run_scanner_shell(command, values);
}

std::vector<std::string> layer_kinds(const nlohmann::json& record) {
  std::vector<std::string> kinds;
  for (const nlohmann::json& layer : record["layers"]) {
    kinds.push_back(layer["kind"]);
  }
  return kinds;
}

const std::string NATIVE_PATH = "ObjectPool/_1234/\x01Ole10Native";

// A picture in a stream and one packaged in OLE1 native data: each found
// where it lies, with the numbers the detector gives for its bytes, the
// stream's place in directory order, its size and its time.
TEST(ScanOle, CarriersInStreamsAndPackagesAreWhatTheDetectorSees) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  dir.write("report.doc", test::make_compound_file(document()).bytes);
  const std::string photo_file = dir.write("photo.bmp", photo());
  const std::string holiday_file = dir.write("holiday.bmp", holiday());
  const test::ToolRun run = scan_in(dir, {"report.doc"});
  EXPECT_EQ(run.status, 1) << run.err;
  const auto records = records_by_path(run.out);
  ASSERT_TRUE(records.contains("report.doc")) << run.out;

  const std::string in_stream = "report.doc/Pictures/photo.bmp";
  ASSERT_TRUE(records.contains(in_stream)) << run.out;
  const nlohmann::json& stream = records.at(in_stream);
  EXPECT_EQ(stream["verdict"], "hidden");
  EXPECT_FALSE(stream.contains("layers"));  // one layer: its facts are the record's
  EXPECT_EQ(stream["container"], "OLE compound file");
  EXPECT_EQ(stream["member"], "Pictures/photo.bmp");
  EXPECT_EQ(stream["member_place"], 1);  // Pictures sorts before ObjectPool, WordDocument
  EXPECT_EQ(stream["stored_size"], photo().size());
  EXPECT_EQ(stream["mtime"], "2021-06-01T12:00:00.0000000Z");
  EXPECT_TRUE(stream["crtime"].is_null());  // a FILETIME of 0 is none
  test::expect_detector_agrees(stream, photo_file);

  const std::string packaged = "report.doc/" + NATIVE_PATH + "/holiday.bmp";
  ASSERT_TRUE(records.contains(packaged)) << run.out;
  const nlohmann::json& embedded = records.at(packaged);
  EXPECT_EQ(embedded["verdict"], "hidden");
  ASSERT_EQ(layer_kinds(embedded), (std::vector<std::string>{"member", "member"}));
  EXPECT_EQ(embedded["layers"][0]["container"], "OLE compound file");
  EXPECT_EQ(embedded["layers"][0]["member"], NATIVE_PATH);
  EXPECT_EQ(embedded["layers"][0]["member_place"], 3);
  EXPECT_EQ(embedded["layers"][0]["stored_size"],
            test::ole10_native("holiday.bmp", holiday()).size());
  EXPECT_EQ(embedded["layers"][1]["container"], "OLE1 native data");
  EXPECT_EQ(embedded["layers"][1]["member"], "holiday.bmp");
  EXPECT_EQ(embedded["layers"][1]["stored_size"], holiday().size());
  EXPECT_TRUE(embedded["mtime"].is_null());
  test::expect_detector_agrees(embedded, holiday_file);

  // The streams that hold no picture are scanned, not reported.
  EXPECT_EQ(records.size(), 3u) << run.out;
}

// Inside a zip, the compound file's members are one chain of layers below
// the zip's, and --all shows every stream, the package's own among them.
TEST(ScanOle, ACompoundFileInAZipIsOneChain) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  dir.write("report.doc", test::make_compound_file(document()).bytes);
  const std::string holiday_file = dir.write("holiday.bmp", holiday());
  const test::ToolRun zipped = test::run_shell(
      "cd \"$2\" && python3 -c 'import zipfile\n"
      "with zipfile.ZipFile(\"mail.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "  z.write(\"report.doc\", \"attachments/report.doc\")'",
      {dir.path.string()});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  const test::ToolRun run = scan_in(dir, {"--all", "mail.zip"});
  EXPECT_EQ(run.status, 1) << run.err;
  const auto records = records_by_path(run.out);
  const std::string document_path = "mail.zip/attachments/report.doc";
  for (const std::string& stream : {std::string("WordDocument"), std::string("Pictures/photo.bmp"),
                                    std::string("ObjectPool/_1234/\x01"
                                                "CompObj"),
                                    NATIVE_PATH}) {
    EXPECT_TRUE(records.contains(document_path + "/" + stream)) << stream << "\n" << run.out;
  }
  const std::string packaged = document_path + "/" + NATIVE_PATH + "/holiday.bmp";
  ASSERT_TRUE(records.contains(packaged)) << run.out;
  const nlohmann::json& record = records.at(packaged);
  ASSERT_EQ(layer_kinds(record), (std::vector<std::string>{"member", "member", "member"}));
  EXPECT_EQ(record["layers"][0]["container"], "zip");
  EXPECT_EQ(record["layers"][0]["member"], "attachments/report.doc");
  EXPECT_EQ(record["layers"][1]["container"], "OLE compound file");
  EXPECT_EQ(record["layers"][2]["container"], "OLE1 native data");
  test::expect_detector_agrees(record, holiday_file);
}

// Hostile compound files: each ends in a record that says why, within the
// time limit, and the scan goes on to the file after it.
struct Hostile {
  const char* name;
  std::string bytes;
  std::vector<std::string> options;
  std::string path;   // the record that says it, after h/
  const char* words;  // what its error begins with
  int status = 2;     // 1: a carrier beside it was found
};

// The document with entry `index`'s link (0 left, 1 right, 2 child) set to `to`.
std::string relinked(std::uint32_t index, int link, std::uint32_t to) {
  test::CompoundFile file = test::make_compound_file(document());
  test::compound_put32(file.bytes, test::compound_link_at(file, index, link), to);
  return file.bytes;
}

// The number of the entry named `name` in the document's directory.
std::uint32_t entry_number(const std::string& name) {
  const std::vector<std::string> names = test::make_compound_file(document()).entry_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<std::uint32_t>(i);
    }
  }
  ADD_FAILURE() << name << " is in no entry";
  return 0;
}

// The document with the package's stream a few bytes short of the data
// its header says it holds.
std::string short_package() {
  std::string native = test::ole10_native("holiday.bmp", holiday());
  std::string bigger(4, '\0');
  test::compound_put32(bigger, 0, static_cast<std::uint32_t>(holiday().size() + 4096));
  native.replace(native.size() - holiday().size() - 4, 4, bigger);
  return test::make_compound_file({test::compound_stream("\x01Ole10Native", native)}).bytes;
}

// Storages nested five deep, a stream at the bottom.
std::string nested_storages() {
  test::CompoundEntry entry = test::compound_stream("deepest.bmp", photo());
  for (const char* name : {"e", "d", "c", "b", "a"}) {
    entry = test::compound_storage(name, {entry});
  }
  return test::make_compound_file({entry}).bytes;
}

// More empty storages side by side than the directory may reach.
std::string wide_directory() {
  std::vector<test::CompoundEntry> storages;
  for (int i = 0; i < 20001; ++i) {
    storages.push_back(test::compound_storage(std::to_string(100000 + i), {}));
  }
  return test::make_compound_file(storages).bytes;
}

// The document with the size of the stream `name` set to `size`.
std::string resized(const std::string& name, std::uint32_t size) {
  test::CompoundFile file = test::make_compound_file(document());
  const std::size_t entry = file.directory_at + std::size_t{entry_number(name)} * 128;
  test::compound_put32(file.bytes, entry + 120, size);
  return file.bytes;
}

// The document with the FAT's entry for the first sector of the stream
// `name` pointing back at that sector: a chain that loops.
std::string self_looped(const std::string& name) {
  test::CompoundFile file = test::make_compound_file(document());
  const auto le32 = [&file](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
      value = value << 8 | static_cast<std::uint8_t>(file.bytes[at + std::size_t(i)]);
    }
    return value;
  };
  const std::size_t entry = file.directory_at + std::size_t{entry_number(name)} * 128;
  const std::uint32_t start = le32(entry + 116);
  const std::uint32_t fat_sector = le32(76);
  test::compound_put32(file.bytes, (std::size_t{fat_sector} + 1) * 512 + std::size_t{start} * 4,
                       start);
  return file.bytes;
}

TEST(ScanOle, HostileCompoundFilesEndInARecordThatSaysWhy) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const std::string whole = test::make_compound_file(document()).bytes;
  const std::vector<Hostile> table = {
      {"truncated.doc",
       whole.substr(0, whole.size() / 3),
       {},
       "truncated.doc",
       "not opened: damaged: "},
      {"header-only.doc", whole.substr(0, 512), {}, "header-only.doc", "not opened: damaged: "},
      // The last of the root's children links back to the first.
      {"sibling-cycle.doc",
       relinked(entry_number("WordDocument"), 1, entry_number("Pictures")),
       {},
       "sibling-cycle.doc",
       "not opened: damaged: "},
      // A storage's child is the storage it lies in.
      {"child-cycle.doc",
       relinked(entry_number("_1234"), 2, entry_number("ObjectPool")),
       {},
       "child-cycle.doc",
       "not opened: damaged: "},
      {"many.doc",
       whole,
       {"--max-members", "2"},
       "many.doc",
       "limit reached: more than 2 members (--max-members)",
       1},
      {"deep.doc",
       nested_storages(),
       {"--max-depth", "3"},
       "deep.doc/a/b/c/d",
       "not opened: storages nested deeper than 3 (--max-depth)"},
      {"wide.doc",
       wide_directory(),
       {},
       "wide.doc",
       "not opened: its directory reaches more than 20000 entries"},
      {"huge-stream.doc",
       resized("photo.bmp", 0x7FFFFFFF),
       {},
       "huge-stream.doc/Pictures/photo.bmp",
       "damaged: stored as 2147483647 bytes, more than the compound file's ",
       1},
      // Read through a looping chain, the stream would be its first sector
      // again and again.
      {"looped-chain.doc",
       self_looped("photo.bmp"),
       {},
       "looped-chain.doc/Pictures/photo.bmp",
       "damaged: its chain of sectors loops",
       1},
      {"short-package.doc",
       short_package(),
       {},
       "short-package.doc/\x01Ole10Native",
       "embedded file not read: OLE1 native data with embedded data of "},
  };
  const test::ScratchDir dir;
  dir.write("clean.bmp", test::make_bmp({.width = 16, .height = 4}));
  std::filesystem::create_directories(dir.path / "h");
  for (const Hostile& hostile : table) {
    SCOPED_TRACE(hostile.name);
    dir.write(std::string("h/") + hostile.name, hostile.bytes);
    std::vector<std::string> args = hostile.options;
    args.push_back(std::string("h/") + hostile.name);
    args.push_back("clean.bmp");  // the scan goes on after it
    const auto start = std::chrono::steady_clock::now();
    const test::ToolRun run = scan_in(dir, args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30) << "well within the time limit";
    EXPECT_EQ(run.status, hostile.status) << run.err << run.out;
    const auto records = records_by_path(run.out);
    EXPECT_TRUE(records.contains("clean.bmp")) << run.out;
    bool said = false;
    for (const nlohmann::json& record : test::json_records(run.out)) {
      if (record["path"] == "h/" + hostile.path && record["error"].is_string()) {
        said = said || record["error"].get<std::string>().find(hostile.words) == 0;
      }
    }
    EXPECT_TRUE(said) << hostile.path << "\n" << run.out;
  }
}

}  // namespace
}  // namespace vauldry
