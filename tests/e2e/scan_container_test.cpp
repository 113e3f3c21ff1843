// Files that hold files: archives and compressed files made here with the
// system's tools and Python, a carrier inside each, scanned by the real
// scanner and checked against the detector on the carrier's own bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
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

// The carriers every container below holds: src/DCIM/a.bmp, with a
// message, and src/b.bmp, a clean picture.
void write_carriers(const test::ScratchDir& dir) {
  std::filesystem::create_directories(dir.path / "src/DCIM");
  std::filesystem::create_directories(dir.path / "out");
  const test::BmpLayout layout{.width = 120, .height = 40};
  dir.write("src/DCIM/a.bmp", test::make_carrier(layout, "inside a container"));
  dir.write("src/b.bmp", test::make_bmp({.width = 16, .height = 4}));
}

struct Format {
  const char* file;       // made in out/
  const char* script;     // run in the scratch folder
  const char* member;     // the carrier's shown path after out/FILE/
  const char* container;  // the member's container fact
};

const Format FORMATS[] = {
    {"stored.zip", "cd src && zip -q -0 -r ../out/stored.zip DCIM b.bmp", "DCIM/a.bmp", "zip"},
    {"deflated.zip", "cd src && zip -q -9 -r ../out/deflated.zip DCIM b.bmp", "DCIM/a.bmp", "zip"},
    {"zip64.zip",
     "python3 -c 'import zipfile\n"
     "with zipfile.ZipFile(\"out/zip64.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "  with z.open(\"DCIM/a.bmp\", \"w\", force_zip64=True) as m:\n"
     "    m.write(open(\"src/DCIM/a.bmp\", \"rb\").read())'",
     "DCIM/a.bmp", "zip"},
    {"pictures.7z", "cd src && 7z a -bd -bso0 ../out/pictures.7z DCIM b.bmp", "DCIM/a.bmp", "7z"},
    {"pictures.tar.gz", "tar -C src -czf out/pictures.tar.gz DCIM b.bmp", "DCIM/a.bmp",
     "tar (gzip)"},
    {"pictures.tar.xz", "tar -C src -cJf out/pictures.tar.xz DCIM b.bmp", "DCIM/a.bmp", "tar (xz)"},
    {"pictures.tar.zst", "tar -C src --zstd -cf out/pictures.tar.zst DCIM b.bmp", "DCIM/a.bmp",
     "tar (zstd)"},
    {"pictures.tar.bz2", "tar -C src -cjf out/pictures.tar.bz2 DCIM b.bmp", "DCIM/a.bmp",
     "tar (bzip2)"},
    {"pictures.cpio", "cd src && find DCIM b.bmp | cpio -o -H newc --quiet > ../out/pictures.cpio",
     "DCIM/a.bmp", "cpio"},
    {"a.bmp.gz", "gzip -c src/DCIM/a.bmp > out/a.bmp.gz", "a.bmp", "gzip"},
    {"a.bmp.xz", "xz -c src/DCIM/a.bmp > out/a.bmp.xz", "a.bmp", "xz"},
    {"a.bmp.lz4", "lz4 -q -c src/DCIM/a.bmp > out/a.bmp.lz4", "a.bmp", "lz4"},
    {"a.bmp.lzma", "lzma -c src/DCIM/a.bmp > out/a.bmp.lzma", "a.bmp", "lzma"},
    // GNU ar writes no file type in a member's mode.
    {"pictures.a", "cp src/DCIM/a.bmp a.bmp && ar rc out/pictures.a a.bmp && rm a.bmp", "a.bmp",
     "ar"},
    {"report.docx",
     "python3 -c 'import zipfile\n"
     "with zipfile.ZipFile(\"out/report.docx\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "  z.writestr(\"[Content_Types].xml\", \"<Types/>\")\n"
     "  z.writestr(\"word/document.xml\", \"<w:document/>\")\n"
     "  z.write(\"src/DCIM/a.bmp\", \"word/media/image1.bmp\")'",
     "word/media/image1.bmp", "zip"},
    // Names a zip marks as UTF-8, read in the C locale (the suite's own).
    {"utf8.zip",
     "python3 -c 'import zipfile\n"
     "with zipfile.ZipFile(\"out/utf8.zip\", \"w\") as z:\n"
     "  z.write(\"src/DCIM/a.bmp\", \"\u0444\u043e\u0442\u043e/a.bmp\")'",
     "\u0444\u043e\u0442\u043e/a.bmp", "zip"},
    {"notes.odt",
     "python3 -c 'import zipfile\n"
     "with zipfile.ZipFile(\"out/notes.odt\", \"w\") as z:\n"
     "  z.writestr(\"mimetype\", \"application/vnd.oasis.opendocument.text\")\n"
     "  z.writestr(\"content.xml\", \"<office:document-content/>\", zipfile.ZIP_DEFLATED)\n"
     "  z.write(\"src/DCIM/a.bmp\", \"Pictures/1000.bmp\", zipfile.ZIP_DEFLATED)'",
     "Pictures/1000.bmp", "zip"},
};

class ScanContainers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("LC_ALL", "C", 1);  // the scanner's names may not depend on the examiner's locale
    dir_ = new test::ScratchDir;
    write_carriers(*dir_);
    for (const Format& format : FORMATS) {
      const test::ToolRun made = test::run_image_script(dir_->path, format.script);
      ASSERT_EQ(made.status, 0) << format.file << ": " << made.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::ScratchDir* dir_;
};

test::ScratchDir* ScanContainers::dir_ = nullptr;

// Each format's carrier has the record the detector's numbers give for its
// bytes, read through the container, with the member's facts; the clean
// picture beside it is no finding; every container has its own record.
TEST_F(ScanContainers, EachFormatsCarrierIsWhatTheDetectorSees) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const test::ToolRun run = test::scan_jsonl_in(dir_->path.string(), {"--summary", "out"});
  EXPECT_EQ(run.status, 1) << run.err;
  const auto records = records_by_path(run.out);
  for (const Format& format : FORMATS) {
    SCOPED_TRACE(format.file);
    const std::string container = std::string("out/") + format.file;
    ASSERT_TRUE(records.contains(container)) << run.out;
    const std::string path = container + "/" + format.member;
    ASSERT_TRUE(records.contains(path)) << run.out;
    const nlohmann::json& record = records.at(path);
    EXPECT_EQ(record["verdict"], "hidden");
    EXPECT_EQ(record["container"], format.container);
    test::expect_detector_agrees(record, dir_->path_of("src/DCIM/a.bmp"));
    const std::string lone = format.container;
    if (lone == "xz" || lone == "lz4" || lone == "lzma") {
      EXPECT_TRUE(record["member"].is_null());  // these lone compressed files name nothing
    } else {
      EXPECT_EQ(record["member"], format.member);
      EXPECT_EQ(record["mtime"].is_null(), false);
    }
    const std::string clean = container + "/b.bmp";
    if (records.contains(clean)) {
      EXPECT_NE(records.at(clean)["verdict"], "hidden");
    }
  }
  EXPECT_NE(run.err.find("containers: " + std::to_string(std::size(FORMATS)) + " opened, "),
            std::string::npos)
      << run.err;
}

// --no-containers scans each container as the file it is.
TEST_F(ScanContainers, NoContainersScansThemAsFiles) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const test::ToolRun run =
      test::scan_jsonl_in(dir_->path.string(), {"--no-containers", "--summary", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find("containers:"), std::string::npos) << run.err;
}

// One job or sixteen: the same records in the same order, and the same
// evidence file names.
TEST_F(ScanContainers, AnyNumberOfJobsGivesTheSameOutput) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  std::vector<std::string> outputs;
  for (const char* jobs : {"1", "16"}) {
    const std::string extract = std::string("extract-") + jobs;
    const test::ToolRun run = test::run_scanner_in(
        dir_->path.string(), {"--all", "-j", jobs, "--extract", extract, "src", "out"});
    EXPECT_EQ(run.status, 1) << run.err;
    outputs.push_back(run.out);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("out/pictures.tar.gz/DCIM/a.bmp: hidden"), std::string::npos);
}

// A zip inside a tar.gz inside a FAT file system inside an E01: one chain
// of layers, outermost first, and the shown path names each.
TEST_F(ScanContainers, AZipInATarInAnImageIsOneChain) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"(
    mkdir -p chain && cp out/deflated.zip chain/holiday.zip
    tar -C chain -czf chain/bundle.tar.gz holiday.zip
    $t mkfs.fat -C chain/fat.img 4096 >/dev/null
    $t mcopy -i chain/fat.img chain/bundle.tar.gz ::/
    $t ewfacquire -u -q -c none -t chain/stick chain/fat.img >/dev/null
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run =
      test::scan_jsonl_in(dir_->path.string(), {"--only-hidden", "--image", "chain/stick.E01"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> records = test::json_records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;
  const nlohmann::json& record = records[0];
  EXPECT_EQ(record["path"], "chain/stick.E01/bundle.tar.gz/holiday.zip/DCIM/a.bmp");
  ASSERT_TRUE(record.contains("layers")) << record.dump();
  std::vector<std::string> kinds;
  for (const nlohmann::json& layer : record["layers"]) {
    kinds.push_back(layer["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"image", "file system", "file", "member", "member"}));
  EXPECT_EQ(record["layers"][3]["container"], "tar (gzip)");
  EXPECT_EQ(record["layers"][4]["member"], "DCIM/a.bmp");
  test::expect_detector_agrees(record, dir_->path_of("src/DCIM/a.bmp"));
}

// Hostile containers: each ends in a record that names what was reached,
// within the time limit, and the scan goes on to the file after it.
struct Hostile {
  const char* name;
  const char* script;  // makes h/NAME from the carriers; $t is the time limit
  std::vector<std::string> options;
  const char* path;   // the record that says it
  const char* words;  // what its error begins with; none: it is scanned, no error
  int status;
  const char* summary = "";  // what the summary's counts hold
};

TEST_F(ScanContainers, HostileContainersEndInARecordThatSaysWhy) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const std::vector<Hostile> table = {
      {"truncated.zip",
       "head -c 700 out/deflated.zip > h/truncated.zip",
       {},
       "h/truncated.zip",
       "",
       2,
       "members left out: 2 in damaged containers"},
      {"garbage.zip",
       "{ printf 'PK\\003\\004'; head -c 4000 /dev/urandom; } > h/garbage.zip",
       {},
       "h/garbage.zip",
       "",
       2},
      {"bad-crc.zip",
       // A byte of the picture's bottom row changed: its window is intact.
       "python3 - <<'PY'\nimport zipfile\n"
       "data = bytearray(open('src/DCIM/a.bmp', 'rb').read())\n"
       "with zipfile.ZipFile('h/bad-crc.zip', 'w') as z: z.writestr('a.bmp', bytes(data))\n"
       "zip = bytearray(open('h/bad-crc.zip', 'rb').read())\n"
       "at = zip.find(b'BM') + 100\nzip[at] ^= 0xFF\nopen('h/bad-crc.zip', 'wb').write(zip)\nPY",
       {},
       "h/bad-crc.zip/a.bmp",
       "damaged: ",
       1},
      {"encrypted.zip",
       "cd src && zip -q -P secret ../h/encrypted.zip DCIM/a.bmp",
       {},
       "h/encrypted.zip/DCIM/a.bmp",
       "encrypted: give --password",
       2,
       "members left out: 1 encrypted"},
      {"wrong-password.zip",
       "cd src && zip -q -P secret ../h/wrong-password.zip DCIM/a.bmp",
       {"--password", "guess"},
       "h/wrong-password.zip/DCIM/a.bmp",
       "encrypted: no --password given opens it",
       2},
      {"traversal.zip",
       "python3 - <<'PY'\nimport zipfile\n"
       "with zipfile.ZipFile('h/traversal.zip', 'w') as z:\n"
       "  z.writestr('../../../evil.bmp', open('src/DCIM/a.bmp', 'rb').read())\nPY",
       {},
       "h/traversal.zip/%2E%2E/%2E%2E/%2E%2E/evil.bmp",
       nullptr,
       1},
      {"many.zip",
       "python3 - <<'PY'\nimport zipfile\n"
       "with zipfile.ZipFile('h/many.zip', 'w') as z:\n"
       "  for i in range(50): z.writestr('f%d.txt' % i, 'x')\nPY",
       {"--max-members", "10"},
       "h/many.zip",
       "limit reached: more than 10 members (--max-members)",
       2,
       "containers: 1 opened, 10 members scanned, members left out: 1 past a limit"},
      {"links.tar",
       "mkdir -p h/l && cp src/DCIM/a.bmp h/l/a.bmp && ln -sf a.bmp h/l/link.bmp && "
       "tar -C h/l -cf h/links.tar a.bmp link.bmp",
       {},
       "h/links.tar/a.bmp",
       nullptr,
       1,
       "1 members scanned, members left out: 1 not regular files (links, devices)"},
      {"deep.zip",
       "cp out/deflated.zip h/l0.zip; for i in 1 2 3 4 5; do (cd h && zip -q l$i.zip "
       "l$((i-1)).zip && rm l$((i-1)).zip); done; mv h/l5.zip h/deep.zip",
       {"--max-depth", "3"},
       "h/deep.zip/l4.zip/l3.zip/l2.zip",
       "not opened: containers nested deeper than 3 (--max-depth)",
       2},
      {"ratio.zip",
       // A picture header over 48 MB of zeros: its window lies at the end.
       "python3 - <<'PY'\nimport zipfile, struct\n"
       "w, h = 4000, 4000\nrow = 12000\n"
       "head = b'BM' + struct.pack('<IHHI', 54 + row * h, 0, 0, 54) + struct.pack('<IiiHHIIiiII', "
       "40, w, h, 1, 24, 0, row * h, 0, 0, 0, 0)\n"
       "with zipfile.ZipFile('h/ratio.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  with z.open('zeros.bmp', 'w') as m:\n    m.write(head)\n"
       "    for i in range(h): m.write(bytes(row))\nPY",
       {"--max-ratio", "50"},
       "h/ratio.zip/zeros.bmp",
       "limit reached: decodes to more than 50 times the bytes it is stored in (--max-ratio)",
       2},
      {"overlap.zip",
       // One picture's data, named by 40 central directory entries: read once.
       "python3 - <<'PY'\nimport zipfile, struct\n"
       "w, h = 2000, 2000\nrow = 6000\n"
       "head = b'BM' + struct.pack('<IHHI', 54 + row * h, 0, 0, 54) + struct.pack('<IiiHHIIiiII', "
       "40, w, h, 1, 24, 0, row * h, 0, 0, 0, 0)\n"
       "with zipfile.ZipFile('h/one.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.writestr('p.bmp', head + bytes(row * h))\n"
       "data = open('h/one.zip', 'rb').read()\n"
       "cd = data.find(b'PK\\x01\\x02'); eocd = data.find(b'PK\\x05\\x06')\n"
       "entry = data[cd:eocd]\nentries = b''.join(entry[:46] + entry[46:].replace(b'p.bmp', "
       "b'%05d' % i) for i in range(40))\n"
       "end = bytearray(data[eocd:]); struct.pack_into('<HHII', end, 8, 40, 40, len(entries), cd)\n"
       "open('h/overlap.zip', 'wb').write(data[:cd] + entries + bytes(end))\nPY",
       {},
       "h/overlap.zip/p.bmp",
       nullptr,
       0},
      {"bomb.tar.zst",
       // A tar of 4 GiB of zeros (zstd frames of 256 MiB each) before a
       // carrier: past the ratio nothing after it is decoded.
       "python3 - <<'PY'\nimport subprocess, tarfile, io\n"
       "frame = subprocess.run(['zstd', '-q', '-c'], input=bytes(256 << 20), "
       "capture_output=True, check=True).stdout\n"
       "info = tarfile.TarInfo('zeros.bin'); info.size = 4 << 30\n"
       "head = info.tobuf(format=tarfile.GNU_FORMAT)\n"
       "carrier = open('src/DCIM/a.bmp', 'rb').read()\n"
       "after = tarfile.TarInfo('after.bmp'); after.size = len(carrier)\n"
       "tail = after.tobuf(format=tarfile.GNU_FORMAT) + carrier + bytes(-len(carrier) % 512) + "
       "bytes(1024)\n"
       "z = lambda b: subprocess.run(['zstd', '-q', '-c'], input=b, capture_output=True, "
       "check=True).stdout\n"
       "open('h/bomb.tar.zst', 'wb').write(z(head) + frame * 16 + z(tail))\nPY",
       {},
       "h/bomb.tar.zst",
       "limit reached: not read past entry 1 (zeros.bin)",
       2,
       "members left out: 2 past a limit"},
      {"expanded.zip",
       // Three pictures of 12 MB of zeros each, under a budget of 20 MB.
       "python3 - <<'PY'\nimport zipfile, struct\n"
       "w, h = 2000, 2000\nrow = 6000\n"
       "head = b'BM' + struct.pack('<IHHI', 54 + row * h, 0, 0, 54) + struct.pack('<IiiHHIIiiII', "
       "40, w, h, 1, 24, 0, row * h, 0, 0, 0, 0)\n"
       "with zipfile.ZipFile('h/expanded.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  for i in range(3): z.writestr('z%d.bmp' % i, head + bytes(row * h))\nPY",
       {"--max-expanded", "20000000"},
       "h/expanded.zip/z1.bmp",
       "limit reached: more than 20000000 bytes decoded from the file that holds it "
       "(--max-expanded)",
       2},
  };
  const test::ToolRun prepared = test::run_image_script(dir_->path, "mkdir -p h");
  ASSERT_EQ(prepared.status, 0);
  for (const Hostile& hostile : table) {
    SCOPED_TRACE(hostile.name);
    const test::ToolRun made = test::run_image_script(dir_->path, hostile.script);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> args = {"--summary", "--extract", std::string("x-") + hostile.name};
    args.insert(args.end(), hostile.options.begin(), hostile.options.end());
    args.push_back(std::string("h/") + hostile.name);
    args.push_back("src/b.bmp");  // the scan goes on after it
    const auto start = std::chrono::steady_clock::now();
    const test::ToolRun run = test::scan_jsonl_in(dir_->path.string(), args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 60) << "the time limit";
    EXPECT_EQ(run.status, hostile.status) << run.err << run.out;
    const auto records = records_by_path(run.out);
    EXPECT_TRUE(records.contains("src/b.bmp")) << run.out;
    bool said = false;
    for (const nlohmann::json& record : test::json_records(run.out)) {
      if (record["path"] == hostile.path) {
        const std::string error = record["error"].is_null() ? "" : record["error"];
        said = said || (hostile.words == nullptr ? record["verdict"] != "error"
                                                 : error.find(hostile.words) == 0 &&
                                                       (*hostile.words != '\0' || !error.empty()));
      }
    }
    EXPECT_TRUE(said) << hostile.path << "\n" << run.out;
    EXPECT_NE(run.err.find(hostile.summary), std::string::npos) << run.err;
    // Nothing is written outside the extraction folder, whatever a member's name.
    EXPECT_FALSE(std::filesystem::exists(dir_->path / "evil.bmp"));
  }
}

// An encrypted member opens with the right --password, one of several.
TEST_F(ScanContainers, TheRightPasswordOpensAnEncryptedMember) {
  SKIP_CONTAINERS_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(
      dir_->path, "mkdir -p p && cd src && zip -q -P 'open sesame' ../p/locked.zip DCIM/a.bmp");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::scan_jsonl_in(
      dir_->path.string(), {"--password", "wrong", "--password", "open sesame", "p/locked.zip"});
  EXPECT_EQ(run.status, 1) << run.err;
  const auto records = records_by_path(run.out);
  ASSERT_TRUE(records.contains("p/locked.zip/DCIM/a.bmp")) << run.out;
  const nlohmann::json& record = records.at("p/locked.zip/DCIM/a.bmp");
  EXPECT_EQ(record["encrypted"], true);
  test::expect_detector_agrees(record, dir_->path_of("src/DCIM/a.bmp"));
}

// The Windows build opens no containers: a zip is a file, and the summary
// and --help say so.
TEST(ScanContainersWindows, TheWindowsBuildSaysItOpensNone) {
  if (!test::detector_is_windows_build()) {
    GTEST_SKIP() << "a Windows build's words";
  }
  const test::ScratchDir dir;
  write_carriers(dir);
  const test::ToolRun made =
      test::run_image_script(dir.path, "cd src && zip -q -0 -r ../out/stored.zip DCIM");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::run_scanner_process({"--all", "--summary", dir.path_of("out")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::split_lines(run.out).size(), 1u) << run.out;
  EXPECT_NE(run.err.find("containers are not opened in this build"), std::string::npos) << run.err;
  const test::ToolRun help = test::run_scanner_process({"--help"});
  EXPECT_NE(test::normalise_line_ends(help.out).find("containers are not opened in this build"),
            std::string::npos);
}

}  // namespace
}  // namespace vauldry
