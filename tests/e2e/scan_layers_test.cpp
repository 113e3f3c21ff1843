// The layers below a file system that the scan opens itself: VHDX, a
// differencing VHD over its parent, a qcow2 disk over its backing file,
// file systems that no partition holds, and encrypted volumes said as such.
// Each layer's records are the regular files The Sleuth Kit's `fls` lists
// through the same layer (with `-o`, or on the disk another tool reads out
// of the layer), and a carrier's record agrees with the detector on the
// carrier's own bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"
#include "support/shared_fixtures.h"

namespace vauldry {
namespace {

// Builds the disks: a FAT16 and an ext4 volume of the tree, an MBR disk
// holding both, that disk in VHDX and qcow2 containers, and disks with file
// systems outside their partitions.
test::ToolRun make_disks(const test::ScratchDir& dir) {
  return test::run_image_script(dir.path, R"(
    $t mke2fs -q -t ext4 -d tree ext4.part 8M
    $t truncate -s 20M fat16.part; $t mkfs.fat -F 16 fat16.part >/dev/null
    $t mcopy -s -i fat16.part tree/* ::/
    table='label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=16384, type=83\n'
    $t truncate -s 40M mbr.img; printf "$table" | $t sfdisk -q mbr.img
    $t dd if=fat16.part of=mbr.img bs=512 seek=2048 conv=notrunc status=none
    $t dd if=ext4.part of=mbr.img bs=512 seek=43008 conv=notrunc status=none
    $t qemu-img convert -O vhdx -o subformat=fixed mbr.img fixed.vhdx
    $t qemu-img convert -O vhdx -o subformat=dynamic mbr.img dynamic.vhdx
    # A child over its backing file, the ext4 partition's first MiB zeroed
    # in the child alone.
    mkdir chain; $t qemu-img convert -O qcow2 mbr.img chain/base.qcow2
    $t qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 chain/child.qcow2
    $t qemu-io -c 'write -z 22020096 1M' chain/child.qcow2 >/dev/null
    $t qemu-img convert -O raw chain/child.qcow2 child.raw
    mkdir moved; cp chain/child.qcow2 moved/; cp chain/base.qcow2 moved/renamed-base.qcow2
    # A FAT volume written after the last partition.
    $t truncate -s 60M after.img; printf "$table" | $t sfdisk -q after.img
    $t dd if=fat16.part of=after.img bs=512 seek=2048 conv=notrunc status=none
    $t dd if=ext4.part of=after.img bs=512 seek=43008 conv=notrunc status=none
    $t dd if=fat16.part of=after.img bs=512 seek=59392 conv=notrunc status=none
    # An ext2 volume at the disk's start, its partition table in its boot
    # block, and a FAT partition past its end.
    $t mke2fs -q -t ext2 -d tree ext2.part 8M
    $t truncate -s 40M behind.img
    printf 'label: dos\nstart=16384, size=40960, type=6\n' | $t sfdisk -q behind.img
    $t dd if=ext2.part of=behind.img bs=512 skip=1 seek=1 conv=notrunc status=none
    $t dd if=fat16.part of=behind.img bs=512 seek=16384 conv=notrunc status=none
    # A GPT without entries, a file system behind it at 1 MiB.
    $t truncate -s 30M empty-gpt.img; printf 'label: gpt\n' | $t sfdisk -q empty-gpt.img
    $t dd if=fat16.part of=empty-gpt.img bs=512 seek=2048 conv=notrunc status=none
  )");
}

class ScanLayers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::detector_is_windows_build()) {
      return;
    }
    dir_ = new test::ScratchDir;
    std::filesystem::create_directories(dir_->path / "tree" / "sub");
    dir_->write("tree/alpha.bmp", test::make_carrier({.width = 64, .height = 8}, "alpha"));
    dir_->write("tree/plain.bmp", test::make_bmp({.width = 20, .height = 3}));
    dir_->write("tree/sub/deep.bmp", test::make_carrier({.width = 32, .height = -5}, "deep"));
    const test::ToolRun made = make_disks(*dir_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    SKIP_IMAGES_ON_A_WINDOWS_BUILD();
    ASSERT_NE(dir_, nullptr);
  }
  static test::ScratchDir* dir_;
};
test::ScratchDir* ScanLayers::dir_ = nullptr;

// The regular files `fls -r -p` lists in `folder` with `fls_args`, each
// under `prefix`.
std::set<std::string> fls_paths(const std::filesystem::path& folder, const std::string& fls_args,
                                const std::string& prefix) {
  const test::ToolRun listed = test::run_image_script(folder, "$t fls -r -p " + fls_args);
  EXPECT_EQ(listed.status, 0) << fls_args << ": " << listed.err;
  std::set<std::string> paths;
  for (const test::FlsEntry& entry : test::fls_regular_entries(listed.out)) {
    paths.insert(prefix + entry.path);
  }
  return paths;
}

// What a scan gave: its files' paths, its error records ("PATH: words"),
// and its records by the file's name.
struct Scanned {
  std::set<std::string> files;
  std::vector<std::string> errors;
  std::vector<nlohmann::json> carriers;  // alpha.bmp and deep.bmp, wherever found
};

Scanned scanned(const test::ToolRun& run) {
  Scanned found;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    const std::string path = record["path"];
    if (record["verdict"] == "error") {
      found.errors.push_back(path + ": " + record["error"].get<std::string>());
      continue;
    }
    found.files.insert(path);
    if (path.ends_with("/alpha.bmp") || path.ends_with("/deep.bmp")) {
      found.carriers.push_back(record);
    }
  }
  return found;
}

struct LayerCase {
  const char* what;
  std::vector<std::string> args;
  // Each file system the layers hold: fls's arguments, and the records'
  // path before the file's own.
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<std::string> errors;  // the error records' starts, in order
  std::vector<std::string> said;    // what the summary says, each in its words
};

TEST_F(ScanLayers, EachLayerGivesTheFilesFlsListsThroughIt) {
  const LayerCase cases[] = {
      {"VHDX, fixed",
       {"--image", "fixed.vhdx"},
       {{"-i vhd -o 2048 fixed.vhdx", "fixed.vhdx/vol2/"},
        {"-i vhd -o 43008 fixed.vhdx", "fixed.vhdx/vol3/"}},
       {},
       {"vauldry-scan: image fixed.vhdx: VHDX, 41943040 bytes"}},
      {"VHDX, dynamic",
       {"--image", "dynamic.vhdx"},
       {{"-i vhd -o 2048 dynamic.vhdx", "dynamic.vhdx/vol2/"},
        {"-i vhd -o 43008 dynamic.vhdx", "dynamic.vhdx/vol3/"}},
       {},
       {"vauldry-scan: image dynamic.vhdx: VHDX, 41943040 bytes"}},
      // The child's own zeros hide the ext4 volume its backing file holds.
      {"qcow2 over its backing file",
       {"--image", "chain/child.qcow2"},
       {{"-o 2048 child.raw", "chain/child.qcow2/vol2/"}},
       {"chain/child.qcow2/vol3: no file system found: "},
       {"vauldry-scan: image chain/child.qcow2: qcow2 of 2 files",
        "vauldry-scan: layer chain/base.qcow2: backing file, read under chain/child.qcow2"}},
      {"qcow2 whose backing file is named with --parent",
       {"--image", "moved/child.qcow2", "--parent", "moved/renamed-base.qcow2"},
       {{"-o 2048 child.raw", "moved/child.qcow2/vol2/"}},
       {"moved/child.qcow2/vol3: no file system found: "},
       {"vauldry-scan: layer moved/renamed-base.qcow2: backing file, read under "
        "moved/child.qcow2"}},
      {"FAT after the last partition",
       {"--image", "after.img"},
       {{"-o 2048 after.img", "after.img/vol2/"},
        {"-o 43008 after.img", "after.img/vol3/"},
        {"-o 59392 after.img", "after.img/unalloc@30408704/"}},
       {},
       {"vauldry-scan: layer after.img/unalloc@30408704: unpartitioned space, a file system "
        "(fat16) at byte 30408704"}},
      {"ext2 behind an MBR",
       {"--image", "behind.img"},
       {{"-o 0 behind.img", "behind.img/unalloc@0/"}, {"-o 16384 behind.img", "behind.img/vol2/"}},
       {},
       {"vauldry-scan: layer behind.img/unalloc@0: unpartitioned space, a file system (ext2) at "
        "byte 0"}},
      {"a GPT without entries over a file system",
       {"--image", "empty-gpt.img"},
       {{"-o 2048 empty-gpt.img", "empty-gpt.img/unalloc@1048576/"}},
       {},
       {"vauldry-scan: layer empty-gpt.img/unalloc@1048576: unpartitioned space"}},
  };
  for (const LayerCase& layer : cases) {
    SCOPED_TRACE(layer.what);
    std::vector<std::string> args = {"--all", "--summary"};
    args.insert(args.end(), layer.args.begin(), layer.args.end());
    const test::ToolRun run = test::scan_jsonl_in(dir_->path, args);
    EXPECT_EQ(run.status, 1) << run.err;  // the carriers' findings, errors or not
    const Scanned found = scanned(run);
    std::set<std::string> listed;
    for (const auto& [fls_args, prefix] : layer.listed) {
      listed.merge(fls_paths(dir_->path, fls_args, prefix));
    }
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(found.files, listed);
    ASSERT_EQ(found.errors.size(), layer.errors.size()) << run.out;
    for (std::size_t i = 0; i < layer.errors.size(); ++i) {
      EXPECT_TRUE(found.errors[i].starts_with(layer.errors[i])) << found.errors[i];
    }
    EXPECT_EQ(found.carriers.size(), 2 * layer.listed.size());
    for (const nlohmann::json& carrier : found.carriers) {
      const std::string path = carrier["path"];
      test::expect_detector_agrees(
          carrier,
          (dir_->path / "tree" / (path.ends_with("/alpha.bmp") ? "alpha.bmp" : "sub/deep.bmp"))
              .string());
    }
    for (const std::string& words : layer.said) {
      EXPECT_NE(run.err.find(words), std::string::npos) << words << "\n" << run.err;
    }
  }
}

// What of a disk's unpartitioned space holds no file system is said, in
// the bytes mmls gives its unallocated stretches.
TEST_F(ScanLayers, UnpartitionedSpaceNotWalkedIsCounted) {
  const test::ToolRun mmls = test::run_image_script(dir_->path, "$t mmls mbr.img");
  ASSERT_EQ(mmls.status, 0) << mmls.err;
  std::uint64_t unallocated = 0;
  for (const std::string& line : test::split_lines(mmls.out)) {
    if (line.find("Unallocated") != std::string::npos) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      std::string slot;
      std::uint64_t start = 0;
      std::uint64_t end = 0;
      std::uint64_t length = 0;
      fields >> slot >> start >> end >> length;
      unallocated += length * 512;
    }
  }
  ASSERT_GT(unallocated, 0u);
  const test::ToolRun run = test::run_scanner_in(dir_->path, {"--summary", "--image", "mbr.img"});
  EXPECT_NE(run.err.find(", " + std::to_string(unallocated) +
                         " bytes of unpartitioned space with no file system not walked"),
            std::string::npos)
      << run.err;

  // --carve carves it: a carrier in the stretch after the last partition.
  const test::ScratchDir dir;
  const std::string carrier = test::make_carrier({.width = 40, .height = 6}, "unpartitioned");
  dir.write("carrier.bmp", carrier);
  constexpr std::uint64_t AT = 35 << 20;
  const test::ToolRun made = test::run_image_script(
      dir.path, "cp '" + (dir_->path / "mbr.img").string() +
                    "' disk.img\n$t dd if=carrier.bmp of=disk.img bs=1M seek=35 conv=notrunc "
                    "status=none");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun carved =
      test::scan_jsonl_in(dir.path, {"--carve", "--only-hidden", "--image", "disk.img"});
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& record : test::json_records(carved.out)) {
    if (record.value("offset", std::uint64_t{0}) == AT) {
      found.push_back(record);
    }
  }
  ASSERT_EQ(found.size(), 1u) << carved.out;
  EXPECT_EQ(found[0]["carved"], true);
  test::expect_detector_agrees(found[0], (dir.path / "carrier.bmp").string());
}

// Disks that cannot be read as they claim end in a record that says why,
// and options that would hold the scan are refused before it starts.
TEST_F(ScanLayers, WhatALayeredDiskCannotGiveIsSaid) {
  const test::ToolRun made = test::run_image_script(dir_->path, R"(
    mkdir -p loop; cd loop
    $t qemu-img create -q -f qcow2 -u -b b.qcow2 -F qcow2 a.qcow2 1M
    $t qemu-img create -q -f qcow2 -u -b a.qcow2 -F qcow2 b.qcow2 1M
    cd ..
    $t qemu-img create -q -f qcow2 -b mbr.img -F raw over-raw.qcow2
    cp fixed.vhdx torn.vhdx
    $t dd if=/dev/zero of=torn.vhdx bs=64K seek=1 count=2 conv=notrunc status=none
    rm -f fifo; mkfifo fifo
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::vector<std::string> args;
    const char* said;  // the error record's start, or the usage error's words
  };
  const Case cases[] = {
      {{"--image", "loop/a.qcow2"},
       "loop/a.qcow2: its chain of parents is longer than 32 disks (or loops): not read"},
      {{"--image", "over-raw.qcow2"},
       "over-raw.qcow2: a qcow2 disk over a backing file that is not qcow2 (mbr.img), which "
       "libqcow cannot read: convert it to raw first"},
      {{"--image", "torn.vhdx"}, "torn.vhdx: no volume system or file system found: "},
      {{"--image", "fixed.vhdx", "--parent", "fifo"}, "--parent fifo: not a regular file"},
      {{"--image", "fixed.vhdx", "--startup-key", "absent.bek"},
       "--startup-key absent.bek: not a regular file"},
      {{"--image", "fixed.vhdx", "--recovery-password", "123"},
       "--recovery-password: 48 digits in eight groups of six"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.said);
    const test::ToolRun run = test::scan_jsonl_in(dir_->path, each.args);
    EXPECT_EQ(run.status, 2) << run.err;
    const Scanned found = scanned(run);
    EXPECT_TRUE(found.files.empty()) << run.out;
    if (found.errors.empty()) {
      EXPECT_NE(run.err.find(std::string("vauldry-scan: ") + each.said), std::string::npos)
          << run.err;
    } else {
      ASSERT_EQ(found.errors.size(), 1u) << run.out;
      EXPECT_TRUE(found.errors[0].starts_with(each.said)) << found.errors[0];
    }
  }
  // A torn VHDX is read raw, and the record says what it looked like.
  const test::ToolRun torn = test::scan_jsonl_in(dir_->path, {"--image", "torn.vhdx"});
  EXPECT_NE(torn.out.find("it starts with a VHDX image's signature, but its header does not hold"),
            std::string::npos)
      << torn.out;
}

// A differencing VHD is read over its parent, found beside it by the name
// it stores or given with --parent; without it, the record names it.
TEST_F(ScanLayers, ADifferencingVhdIsReadOverItsParent) {
  const std::filesystem::path fixtures = test::shared_fixture("");
  if (!std::filesystem::exists(fixtures / "image-differential.vhd.xz")) {
    GTEST_SKIP() << "the shared fixtures (image.vhd, image-differential.vhd) are not at "
                 << fixtures;
  }
  const test::ScratchDir dir;
  const test::ToolRun made = test::run_image_script(dir.path, R"(
    mkdir beside alone
    $t xz -dc ')" + (fixtures / "image.vhd.xz").string() + R"(' > beside/image.vhd
    $t xz -dc ')" + (fixtures / "image-differential.vhd.xz").string() +
                                                                  R"(' > beside/child.vhd
    cp beside/child.vhd alone/child.vhd; cp beside/image.vhd parent-elsewhere.vhd
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  // The truth: the libyal tool names the parent, and fls lists the parent's
  // files, which the child's blocks do not change.
  const test::ToolRun info = test::run_image_script(dir.path, "$t vhdiinfo beside/child.vhd");
  ASSERT_NE(info.out.find("Parent filename\t\t: image.vhd"), std::string::npos) << info.out;
  const std::set<std::string> listed = fls_paths(dir.path, "beside/image.vhd", "");

  struct Case {
    std::vector<std::string> args;
    std::string prefix;
    const char* error;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {{"--image", "beside/child.vhd"},
       "beside/child.vhd/",
       nullptr,
       "layer beside/image.vhd: parent disk, read under beside/child.vhd"},
      {{"--image", "alone/child.vhd", "--parent", "parent-elsewhere.vhd"},
       "alone/child.vhd/",
       nullptr,
       "layer parent-elsewhere.vhd: parent disk, read under alone/child.vhd"},
      {{"--image", "alone/child.vhd"},
       "alone/child.vhd/",
       "alone/child.vhd: a differencing VHD whose parent \"image.vhd\" is not beside it: give it "
       "with --parent FILE",
       nullptr},
      // The parent alone: its footer's checksum fails, which libvhdi reads
      // past and the checks of a header that holds do not.
      {{"--image", "beside/image.vhd"},
       "beside/image.vhd/",
       nullptr,
       "beside/image.vhd: a VHD whose footer's checksum does not hold: read through libvhdi"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.args.back());
    std::vector<std::string> args = {"--all", "--summary"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    const test::ToolRun run = test::scan_jsonl_in(dir.path, args);
    const Scanned found = scanned(run);
    if (each.error != nullptr) {
      EXPECT_EQ(run.status, 2);
      EXPECT_TRUE(found.files.empty());
      EXPECT_EQ(found.errors, std::vector<std::string>{each.error});
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> wanted;
    for (const std::string& path : listed) {
      wanted.insert(each.prefix + path);
    }
    EXPECT_EQ(found.files, wanted);
    EXPECT_NE(run.err.find(each.said), std::string::npos) << run.err;
  }
}

// An encrypted volume is said as what it is, never as a volume without a
// file system: BitLocker needs its keys, LUKS and FileVault are opened
// elsewhere.
TEST_F(ScanLayers, EncryptedVolumesAreSaidAsSuch) {
  const test::ScratchDir dir;
  const test::ToolRun made = test::run_image_script(dir.path, R"(
    disk() { $t truncate -s 8M "$1"; printf 'label: dos\nstart=2048, type=7\n' | $t sfdisk -q "$1"; }
    # A BitLocker volume's boot sector: its signature at 3, and 55 AA.
    disk bitlocker.img
    printf '\353\130\220-FVE-FS-' | $t dd of=bitlocker.img bs=1 seek=1048576 conv=notrunc status=none
    printf '\125\252' | $t dd of=bitlocker.img bs=1 seek=$((1048576 + 510)) conv=notrunc status=none
    # A LUKS2 volume, made by cryptsetup on a file.
    disk luks.img; $t truncate -s 6M luks.part
    printf pass | $t cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 \
      --pbkdf-force-iterations 1000 luks.part -
    $t dd if=luks.part of=luks.img bs=512 seek=2048 conv=notrunc status=none
    # A Core Storage physical volume's header: version 1, block type 0x10,
    # "CS" at 88.
    disk filevault.img
    printf '\001\000\020\000' | $t dd of=filevault.img bs=1 seek=$((1048576 + 8)) conv=notrunc status=none
    printf 'CS' | $t dd of=filevault.img bs=1 seek=$((1048576 + 88)) conv=notrunc status=none
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::vector<std::string> args;
    const char* error;  // the record's, whole
    bool prefix_only;
  };
  const Case cases[] = {
      {{"--image", "bitlocker.img"},
       "bitlocker.img/vol2: BitLocker volume: give --recovery-password",
       false},
      // Keys given to what is only a boot sector: the library's reason, and
      // still a BitLocker volume.
      {{"--image", "bitlocker.img", "--recovery-password",
        "000000-000000-000000-000000-000000-000000-000000-000000"},
       "bitlocker.img/vol2: BitLocker volume: ",
       true},
      {{"--image", "luks.img"},
       "luks.img/vol2: LUKS volume: open it (cryptsetup open) and scan the opened device",
       false},
      {{"--image", "filevault.img"}, "filevault.img/vol2: FileVault volume: ", true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.args.back());
    std::vector<std::string> args = {"--summary", "--dfxml",   "case.xml",
                                     "--report",  "case.html", "--force"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    const test::ToolRun run = test::scan_jsonl_in(dir.path, args);
    EXPECT_EQ(run.status, 2) << run.err;
    const Scanned found = scanned(run);
    ASSERT_EQ(found.errors.size(), 1u) << run.out;
    if (each.prefix_only) {
      EXPECT_TRUE(found.errors[0].starts_with(each.error)) << found.errors[0];
      EXPECT_EQ(found.errors[0].find("give --recovery-password"), std::string::npos);
    } else {
      EXPECT_EQ(found.errors[0], each.error);
    }
    EXPECT_EQ(found.errors[0].find("no file system"), std::string::npos);
    // The summary and the DFXML list the layer, not opened, with its reason.
    const std::string words = found.errors[0].substr(found.errors[0].find(": ") + 2);
    EXPECT_NE(run.err.find(": not opened: " + words), std::string::npos) << run.err;
    const std::string volume = found.errors[0].substr(0, found.errors[0].find(": "));
    const test::ToolRun dfxml = test::run_shell("cat \"$2/case.xml\"", {dir.path.string()});
    EXPECT_NE(dfxml.out.find("<vauldry:layer>" + volume + "</vauldry:layer>"), std::string::npos)
        << dfxml.out;
    EXPECT_NE(dfxml.out.find("<vauldry:opened>0</vauldry:opened>"), std::string::npos);
    EXPECT_NE(dfxml.out.find("<vauldry:reason>" + words + "</vauldry:reason>"), std::string::npos)
        << dfxml.out;
    const test::ToolRun html = test::run_shell("cat \"$2/case.html\"", {dir.path.string()});
    EXPECT_NE(html.out.find("<th>Layer <span class=\"path\">" + volume + "</span></th>"),
              std::string::npos)
        << html.out;
    EXPECT_NE(html.out.find("not opened</span>: " + words), std::string::npos);
  }
}

// A layer's signature where a file system lies (a boot area, a FAT's name
// field: anyone's to write) hides none of its files: they are the files
// fls lists, and the signature is said.
TEST_F(ScanLayers, ALayerSignatureHidesNoFileSystem) {
  const test::ScratchDir dir;
  struct Case {
    const char* what;
    const char* image;
    const char* patch;  // a shell line that plants the signature
    const char* layer;  // the layer kind the summary names
  };
  const Case cases[] = {
      {"LUKS over ext4", "ext4.img",
       R"(printf 'LUKS\272\276\000\002' | $t dd of=ext4.img conv=notrunc status=none)",
       "LUKS volumes"},
      {"an LVM label over ext4", "ext4.img",
       R"(printf 'LABELONE\001\000\000\000\000\000\000\000\000\000\000\000\040\000\000\000LVM2 001' |
          $t dd of=ext4.img bs=1 seek=512 conv=notrunc status=none)",
       "LVM2 volumes"},
      {"BitLocker's name in a FAT volume", "fat.img",
       R"(printf -- '-FVE-FS-' | $t dd of=fat.img bs=1 seek=3 conv=notrunc status=none)",
       "BitLocker volumes"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const test::ToolRun made = test::run_image_script(
        dir.path, std::string("rm -f ext4.img fat.img; cp -r '") + (dir_->path / "tree").string() +
                      "' . 2>/dev/null || true\n"
                      "$t mke2fs -q -t ext4 -d tree ext4.img 4M\n"
                      "$t truncate -s 4M fat.img; $t mkfs.fat fat.img >/dev/null; "
                      "$t mcopy -s -i fat.img tree/* ::/\n" +
                      each.patch);
    ASSERT_EQ(made.status, 0) << made.err;
    const test::ToolRun run =
        test::scan_jsonl_in(dir.path, {"--all", "--summary", "--image", each.image});
    EXPECT_EQ(run.status, 1) << run.err;
    const Scanned found = scanned(run);
    EXPECT_TRUE(found.errors.empty()) << run.out;
    EXPECT_EQ(found.files, fls_paths(dir.path, each.image, std::string(each.image) + "/"));
    EXPECT_NE(run.err.find(std::string("layer ") + each.image + ": " + each.layer +
                           ", its signature over a file system"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace vauldry
