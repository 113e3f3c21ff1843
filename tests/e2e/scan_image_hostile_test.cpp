// Images that fight back: evidence never written over, damage never read
// as clean bytes, a few bytes never deciding what is scanned, and memory,
// time and records that stay bounded whatever the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

class ScanHostileImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::detector_is_windows_build()) {
      GTEST_SKIP() << "the Windows build refuses --image (see its own test)";
    }
    std::filesystem::create_directories(dir_.path / "tree" / "sub");
    // The carrier away from the volume's start and from its folder's
    // entries: in EWF chunks of its own.
    dir_.write("tree/pad.bin", std::string(300000, 'p'));
    dir_.write("tree/sub/aaa.bin", std::string(70000, 'a'));
    // A carrier small enough to be held in its NTFS record.
    dir_.write("small.bmp", test::make_carrier({.width = 32, .height = 4}, "small"));
    dir_.write("tree/sub/carrier.bmp",
               test::make_carrier({.width = 64, .height = 8}, "hidden here"));
  }

  // Errors and findings of a JSON Lines scan: "path: error", "path: preview".
  static std::vector<std::string> outcomes(const std::string& out) {
    std::vector<std::string> found;
    for (const nlohmann::json& record : test::json_records(out)) {
      if (record["verdict"] == "error") {
        found.push_back(record["path"].get<std::string>() + ": " +
                        record["error"].get<std::string>());
      } else if (record["verdict"] == "hidden") {
        found.push_back(record["path"].get<std::string>() + ": " +
                        record["preview"].get<std::string>());
      }
    }
    return found;
  }

  test::ScratchDir dir_;
};

// --report and --dfxml never write over a file of an image set, named
// first or later segment, --force or not.
TEST_F(ScanHostileImage, TheReportNeverReplacesEvidence) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t mke2fs -q -t ext4 -d tree ext4.img 8M
    $t split -b 2M -d -a 3 ext4.img split.
    sha256sum ext4.img split.* > before
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  // The image, a later segment, and the name the next segment would have
  // (a page there would join the set).
  for (const char* option : {"--report", "--dfxml"}) {
    for (const auto& [report, image] :
         {std::pair{"ext4.img", "ext4.img"}, std::pair{"split.002", "split.000"},
          std::pair{"split.004", "split.000"}}) {
      const test::ToolRun run =
          test::run_scanner_in(dir_.path, {"-q", option, report, "--force", "--image", image});
      EXPECT_EQ(run.status, 2) << option << " " << report;
      EXPECT_NE(run.err.find(std::string(option) + " " + report + " is "), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("a file of an image to be scanned"), std::string::npos) << run.err;
      EXPECT_FALSE(std::filesystem::exists(dir_.path / "split.004"));
    }
  }
  EXPECT_EQ(test::run_image_script(dir_.path, "sha256sum -c --quiet before").status, 0);
}

// A differencing VHD as its writer leaves it (no tool on the system makes
// one): a copy of the footer (512 bytes), the dynamic header (1024), the
// block table (one unallocated entry, in a sector of its own) and the
// footer. Fields are big-endian. Footer: cookie "conectix" at 0, features
// at 8, format version 1.0 at 12, the dynamic header's offset at 16, the
// disk's sizes at 40 and 48, its type at 60 (4: differencing), checksum at
// 64 (the ones' complement of the sum of every other byte). Dynamic header:
// cookie "cxsparse" at 0, data offset (none) at 8, the block table's offset
// at 16, version 1.0 at 24, table entries at 28, block size at 32, checksum
// at 36, the parent's file name at 64 (UTF-16BE, 512 bytes).
std::string differencing_vhd(std::string_view parent) {
  constexpr std::uint64_t BLOCK = 2 * 1024 * 1024;
  const auto put = [](std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      bytes[at + static_cast<std::size_t>(i)] =
          static_cast<char>(value >> (8 * (width - 1 - i)) & 0xFF);
    }
  };
  const auto seal = [&put](std::string& bytes, std::size_t checksum_at) {
    std::uint32_t sum = 0;
    for (const char byte : bytes) {
      sum += static_cast<unsigned char>(byte);
    }
    put(bytes, checksum_at, ~sum, 4);
  };
  std::string footer(512, '\0');
  footer.replace(0, 8, "conectix");
  put(footer, 8, 2, 4);
  put(footer, 12, 0x00010000, 4);
  put(footer, 16, 512, 8);
  put(footer, 40, BLOCK, 8);
  put(footer, 48, BLOCK, 8);
  put(footer, 60, 4, 4);
  seal(footer, 64);
  std::string header(1024, '\0');
  header.replace(0, 8, "cxsparse");
  put(header, 8, ~std::uint64_t{0}, 8);
  put(header, 16, 512 + 1024, 8);
  put(header, 24, 0x00010000, 4);
  put(header, 28, 1, 4);
  put(header, 32, BLOCK, 4);
  for (std::size_t i = 0; i < parent.size(); ++i) {
    header[64 + 2 * i + 1] = parent[i];  // ASCII: the high byte stays zero
  }
  seal(header, 36);
  return footer + header + std::string(512, '\xFF') + footer;
}

// Nor do they, --force or not, take a name a later segment of a set would
// take (after a gap, or an EWF set's past its 99th), nor the parent or
// backing file a layer names, looked for from the layer's folder; a name
// that is none of these is written.
TEST_F(ScanHostileImage, TheReportNeverJoinsASetNorTakesAParent) {
  std::filesystem::create_directories(dir_.path / "layers");
  dir_.write("layers/child.vhd", differencing_vhd("image.vhd"));
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t mke2fs -q -t ext4 -d tree ext4.img 8M
    $t split -b 4M --numeric-suffixes=1 -a 3 ext4.img ef.
    $t ewfacquire -u -q -c none -t ew ext4.img >/dev/null
    cd layers
    printf 'the parent' > image.vhd
    printf '# Disk DescriptorFile\nversion=1\ncreateType="monolithicSparse"\n' > child.vmdk
    printf 'parentFileNameHint="base.vmdk"\nRW 16384 SPARSE "child-s001.vmdk"\n' >> child.vmdk
    printf 'the parent' > base.vmdk
    $t qemu-img create -q -f qcow2 base.qcow2 1M
    $t qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 child.qcow2 1M
    cd ..; sha256sum ef.* ew.* layers/* > before
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    const char* image;
    const char* output;
    bool refused;
  };
  for (const char* option : {"--report", "--dfxml"}) {
    for (const Case& each :
         {Case{"ef.001", "ef.004", true}, Case{"ew.E01", "ew.E05", true},
          Case{"ew.E01", "ew.EAB", true}, Case{"layers/child.vhd", "layers/image.vhd", true},
          Case{"layers/child.vhd", "layers/../layers/image.vhd", true},
          Case{"layers/child.vmdk", "layers/base.vmdk", true},
          Case{"layers/child.qcow2", "layers/base.qcow2", true}, Case{"ef.001", "ef.xml", false},
          Case{"ew.E01", "ew.xml", false}}) {
      SCOPED_TRACE(std::string(option) + " " + each.output + " --image " + each.image);
      const bool existed = std::filesystem::exists(dir_.path / each.output);
      const test::ToolRun run = test::run_scanner_in(
          dir_.path, {"-q", option, each.output, "--force", "--image", each.image});
      const bool written = std::filesystem::exists(dir_.path / each.output);
      if (each.refused) {
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(std::string(option) + " " + each.output + " is "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("an image to be scanned: choose another place"), std::string::npos)
            << run.err;
        EXPECT_EQ(written, existed);  // and what existed is unchanged (below)
      } else {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(written);
        std::filesystem::remove(dir_.path / each.output);
      }
    }
  }
  EXPECT_EQ(test::run_image_script(dir_.path, "sha256sum -c --quiet before").status, 0);
}

// Damage is said: a flipped byte in the chunk of a carrier, in the chunk of
// its folder; a segment missing from an EWF set and from a split raw set.
TEST_F(ScanHostileImage, DamageIsSaidNeverReadAsZeros) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t truncate -s 8M fat.img; $t mkfs.fat fat.img >/dev/null
    $t mcopy -s -i fat.img tree/* ::/
    $t ewfacquire -u -q -c none -t fat fat.img >/dev/null
    # One byte of the carrier's pixels; one of its folder's entry.
    flip() {
      perl -0777 -pi -e 'my $i = index($_, $ENV{FIND}); die "not found" if $i < 0;
        substr($_, $i, 1) = chr(ord(substr($_, $i, 1)) ^ 0xff)' "$1"
    }
    declare -f flip > flip.sh
    cp fat.E01 pixels.E01; FIND=$(printf 'BM\066\006\000\000') flip pixels.E01
    cp fat.E01 folder.E01; FIND='CARRIER BMP' flip folder.E01
    head -c 6000000 /dev/urandom > noise.raw
    $t ewfacquire -u -q -c none -S 1M -t set noise.raw >/dev/null; rm set.E03
    $t split -b 1M -d -a 3 noise.raw part.; rm part.003
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun clean = test::scan_jsonl_in(dir_.path, {"--image", "fat.E01"});
  EXPECT_EQ(clean.status, 1) << clean.err;
  EXPECT_EQ(outcomes(clean.out), std::vector<std::string>{"fat.E01/sub/carrier.bmp: hidden here"});

  struct Case {
    const char* image;
    const char* said;
  };
  const Case cases[] = {
      {"pixels.E01", "pixels.E01/sub/carrier.bmp: the image's chunk at byte "},
      {"folder.E01",
       "folder.E01/sub: listed with damaged bytes read as zeros, so entries may "
       "be missing: the image's chunk at byte "},
      {"set.E01", "set.E01: set.E03 is missing from the set"},
      {"part.000", "part.000: part.003 is missing from the set"},
  };
  // Two images whose names merely count are no set with a gap.
  ASSERT_EQ(test::run_image_script(dir_.path, "cp fat.img disk.1; cp fat.img disk.2").status, 0);
  const test::ToolRun apart = test::scan_jsonl_in(dir_.path, {"--image", "disk.1"});
  EXPECT_EQ(apart.status, 1) << apart.out;
  for (const Case& c : cases) {
    const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--image", c.image});
    EXPECT_EQ(run.status, 2) << c.image << "\n" << run.out;
    bool said = false;
    for (const std::string& line : outcomes(run.out)) {
      said = said || line.starts_with(c.said);
      EXPECT_EQ(line.find("hidden here"), std::string::npos) << line;  // never as if clean
    }
    EXPECT_TRUE(said) << c.said << "\n" << run.out;
  }
  // NTFS: a damaged chunk of the MFT (here a small carrier's own record, its
  // bytes resident in it) costs the entries in it, said, and no more: the
  // library's search for orphans reads every entry, past the damage.
  const test::ToolRun ntfs = test::run_image_script(dir_.path, R"SH(
    $t truncate -s 16M ntfs.img; $t mkntfs -q -F -f ntfs.img >/dev/null 2>&1
    $t ntfscp -q ntfs.img tree/sub/carrier.bmp carrier.bmp
    echo filler > f.txt  # records that push the next one into another chunk
    for i in $(seq 60); do $t ntfscp -q ntfs.img f.txt f$i.txt; done
    $t ntfscp -q ntfs.img small.bmp small.bmp
    $t ewfacquire -u -q -c none -t ntfs ntfs.img >/dev/null
    source flip.sh; FIND=$(printf 'BM\266\001') flip ntfs.E01
  )SH");
  ASSERT_EQ(ntfs.status, 0) << ntfs.err;
  const test::ToolRun mft = test::scan_jsonl_in(dir_.path, {"--image", "ntfs.E01"});
  EXPECT_EQ(mft.status, 1) << mft.err;  // the intact carrier, besides the errors
  bool carrier = false;
  bool small = false;
  for (const std::string& line : outcomes(mft.out)) {
    carrier = carrier || line == "ntfs.E01/carrier.bmp: hidden here";
    small = small || (line.starts_with("ntfs.E01/small.bmp: ") &&
                      line.find("the image's chunk at byte ") != std::string::npos);
  }
  EXPECT_TRUE(carrier && small) << mft.out;

  // Carving reads on past a damaged stretch and says which bytes it could not.
  const test::ToolRun carved = test::scan_jsonl_in(dir_.path, {"--carve", "--image", "set.E01"});
  bool unreadable = false;
  for (const std::string& line : outcomes(carved.out)) {
    unreadable = unreadable ||
                 line.find("of the image cannot be read, so were not carved") != std::string::npos;
  }
  EXPECT_TRUE(unreadable) << carved.out;
}

// --verify reads the whole media once: its digests as the system's tools
// give them, held against those an E01 stores, whose acquisition facts the
// summary gives too; a chunk that fails its checksum fails it (status 2).
TEST_F(ScanHostileImage, VerifyHoldsTheMediaToItsStoredDigests) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t truncate -s 8M fat.img; $t mkfs.fat fat.img >/dev/null
    $t mcopy -s -i fat.img tree/* ::/
    $t ewfacquire -u -q -c none -C CASE-42 -e 'J. Doe' -E EV-7 -D 'usb stick' -t case fat.img >/dev/null
    cp case.E01 flipped.E01
    FIND=$(printf 'BM\066\006\000\000') perl -0777 -pi -e 'my $i = index($_, $ENV{FIND});
      die "not found" if $i < 0; substr($_, $i, 1) = chr(ord(substr($_, $i, 1)) ^ 0xff)' flipped.E01
    # The stored MD5 changed, in the hash and digest sections, each with its
    # Adler-32 made right again: an image whose media no longer matches.
    python3 - case.E01 tampered.E01 <<'PY'
import struct, sys, zlib
d = bytearray(open(sys.argv[1], 'rb').read())
at = 13
while at < len(d):
    kind = bytes(d[at:at + 16]).rstrip(b'\0')
    following = struct.unpack_from('<Q', d, at + 16)[0]
    body = at + 76
    for name, covered in ((b'hash', 32), (b'digest', 76)):
        if kind == name:
            d[body] ^= 1
            struct.pack_into('<I', d, body + covered, zlib.adler32(bytes(d[body:body + covered])))
    if following == at or kind == b'done':
        break
    at = following
open(sys.argv[2], 'wb').write(d)
PY
    for sum in md5sum sha1sum sha256sum; do $sum fat.img | cut -d' ' -f1; done
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> sums = test::split_lines(made.out);
  ASSERT_EQ(sums.size(), 3u);
  const std::string digests = "MD5 " + sums[0] + ", SHA-1 " + sums[1] + ", SHA-256 " + sums[2];

  const test::ToolRun raw =
      test::scan_jsonl_in(dir_.path, {"--summary", "--verify", "--image", "fat.img"});
  EXPECT_EQ(raw.status, 1) << raw.err;
  EXPECT_NE(raw.err.find("image fat.img: raw, 8388608 bytes (8.0 MiB); verification: read whole; "
                         "the image stores no digests to compare; " +
                         digests + "\n"),
            std::string::npos)
      << raw.err;

  const test::ToolRun stored = test::scan_jsonl_in(
      dir_.path, {"--summary", "--verify", "--report", "case.html", "--image", "case.E01"});
  EXPECT_EQ(stored.status, 1) << stored.err;
  for (const std::string& fact :
       {std::string("image case.E01: EWF (E01), 8388608 bytes (8.0 MiB), case_number "
                    "\"CASE-42\", evidence_number \"EV-7\", examiner_name \"J. Doe\", "
                    "description \"usb stick\""),
        ", stored MD5 " + sums[0], "; verification: the stored digests match; " + digests + "\n"}) {
    EXPECT_NE(stored.err.find(fact), std::string::npos) << fact << "\n" << stored.err;
  }

  // The report gives the same facts, and what was run.
  const std::string page = test::read_file(dir_.path_of("case.html"));
  for (const std::string& row :
       {std::string("<tr><th>Images scanned</th><td><div class=\"path\">case.E01</div>"),
        std::string("--verify --report case.html --image case.E01</code>"),
        std::string("<tr><th>case_number</th><td>CASE-42</td></tr>"),
        std::string("<tr><th>examiner_name</th><td>J. Doe</td></tr>"),
        "<tr><th>Stored MD5</th><td><code>" + sums[0] + "</code></td></tr>",
        std::string("<tr><th>Verification</th><td>the stored digests match</td></tr>"),
        "<tr><th>SHA-256</th><td><code>" + sums[2] + "</code></td></tr>"}) {
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }

  const test::ToolRun flipped = test::scan_jsonl_in(
      dir_.path, {"--summary", "--verify", "--report", "flipped.html", "--image", "flipped.E01"});
  EXPECT_EQ(flipped.status, 2) << flipped.err;
  const std::vector<std::string> found = outcomes(flipped.out);
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(
      found[0].starts_with("flipped.E01: --verify: the media cannot be read whole: the "
                           "image's chunk at byte "))
      << found[0];
  EXPECT_NE(flipped.err.find("; verification: FAILED: the media cannot be read whole"),
            std::string::npos)
      << flipped.err;
  // Media that no longer match their stored digest: status 2, though the
  // carrier in them is found.
  const test::ToolRun tampered =
      test::scan_jsonl_in(dir_.path, {"--summary", "--verify", "--image", "tampered.E01"});
  EXPECT_EQ(tampered.status, 2) << tampered.err;
  const std::vector<std::string> said = outcomes(tampered.out);
  ASSERT_EQ(said.size(), 2u) << tampered.out;
  EXPECT_TRUE(
      said[0].starts_with("tampered.E01: --verify: its MD5 is " + sums[0] + ", the image stores "))
      << said[0];
  EXPECT_EQ(said[1], "tampered.E01/sub/carrier.bmp: hidden here");
  EXPECT_NE(tampered.err.find("; verification: FAILED: its MD5 is "), std::string::npos)
      << tampered.err;
  EXPECT_NE(test::read_file(dir_.path_of("flipped.html"))
                .find("<tr><th>Verification</th><td><span class=\"partial\">FAILED</span>: the "
                      "media cannot be read whole"),
            std::string::npos);
}

// A carrier whose declared file size lies (0, 54) is carved all the same:
// its extent comes from its geometry.
TEST_F(ScanHostileImage, TheDeclaredSizeDoesNotHideACarrier) {
  std::string image(1 << 20, '\0');
  for (const auto& [at, declared] : {std::pair{4096u, 0u}, std::pair{65536u, 54u}}) {
    std::string carrier = test::make_carrier({.width = 64, .height = 8}, "size lies");
    test::put_le32(carrier, 2, declared);
    image.replace(at, carrier.size(), carrier);
  }
  dir_.write("lies.raw", image);
  const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--carve", "--image", "lies.raw"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> found = outcomes(run.out);
  ASSERT_EQ(found.size(), 3u) << run.out;
  EXPECT_TRUE(found[0].starts_with("lies.raw: no volume system or file system found; carved"));
  EXPECT_EQ(found[1], "lies.raw@4096: size lies");
  EXPECT_EQ(found[2], "lies.raw@65536: size lies");
}

// A carrier whose FAT entry has the volume-label bit (listings leave it
// out) is scanned under its name, BASE.EXT, with the bit said as a mark in
// every format; the volume's real label, which holds no bytes, is no file.
TEST_F(ScanHostileImage, AVolumeLabelBitHidesNoCarrier) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t truncate -s 8M label.img; $t mkfs.fat -n EVIDENCE label.img >/dev/null
    $t mcopy -i label.img tree/sub/carrier.bmp ::HIDE.BMP
    python3 - label.img <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    image = bytearray(f.read())
    at = image.find(b'HIDE    BMP')
    assert at > 0 and image.find(b'HIDE    BMP', at + 1) < 0
    image[at + 11] = 0x08
    f.seek(0)
    f.write(image)
PY
    inode=$($t fls label.img | sed -n 's/^r.r \([0-9]*\):\tHIDE    BMP (Volume Label Entry)$/\1/p')
    $t icat label.img "$inode" > hidden.bmp
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--all", "--image", "label.img"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> records = test::json_records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;  // the label EVIDENCE is none
  EXPECT_EQ(records[0]["path"], "label.img/HIDE.BMP");
  EXPECT_EQ(records[0]["volume_label"], true);
  test::expect_detector_agrees(records[0], dir_.path_of("hidden.bmp"));
  const test::ToolRun text = test::run_scanner_in(dir_.path, {"--image", "label.img"});
  EXPECT_TRUE(text.out.starts_with("label.img/HIDE.BMP (volume_label): hidden")) << text.out;
}

// A few bytes do not decide what is scanned: container signatures over the
// first KiB an ext2 volume leaves unused, a VHD footer's cookie over a FAT
// volume's last sector. --image-type raw reads them raw without a word.
TEST_F(ScanHostileImage, SignaturesAloneMakeNoContainer) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t mke2fs -q -t ext2 -d tree/sub ext2.img 4M
    cp ext2.img qcow.img; printf 'QFI\373\0\0\0\3' | dd of=qcow.img conv=notrunc status=none
    cp ext2.img vmdk.img; printf 'KDMV' | dd of=vmdk.img conv=notrunc status=none
    cp ext2.img ewf.img; printf 'EVF\011\015\012\377\000' | dd of=ewf.img conv=notrunc status=none
    $t truncate -s 8M vhd.img; $t mkfs.fat vhd.img >/dev/null
    $t mcopy -i vhd.img tree/sub/carrier.bmp ::/
    printf 'conectix' | dd of=vhd.img bs=512 seek=16383 conv=notrunc status=none
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* image : {"qcow.img", "vmdk.img", "ewf.img", "vhd.img"}) {
    SCOPED_TRACE(image);
    const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--image", image});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(outcomes(run.out).size(), 1u) << run.out;
    EXPECT_NE(run.err.find("but its header does not hold: read raw"), std::string::npos) << run.err;
    const test::ToolRun forced =
        test::scan_jsonl_in(dir_.path, {"--image-type", "raw", "--image", image});
    EXPECT_EQ(forced.status, 1);
    EXPECT_EQ(forced.err, "");
  }
}

// Bounded: a chain of 5,000 folders under a tight address-space limit; a
// file with three names, loaded once and reported under each; a partition
// table whose entries repeat one file system.
TEST_F(ScanHostileImage, DepthLinksAndRepeatsStayBounded) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t mke2fs -q -t ext4 -N 6000 deep.img 64M
    perl -e 'print "mkdir d\ncd d\n" x 5000; print "write tree/sub/carrier.bmp c.bmp\n"' > deep.cmds
    $t debugfs -w -f deep.cmds deep.img >/dev/null 2>&1
    $t mke2fs -q -t ext4 -d tree/sub links.img 4M
    $t debugfs -w -R "ln /carrier.bmp /second.bmp" links.img 2>/dev/null
    $t debugfs -w -R "ln /carrier.bmp /third.bmp" links.img 2>/dev/null
    $t debugfs -w -R "sif /carrier.bmp links_count 3" links.img 2>/dev/null
    $t truncate -s 20M repeat.img
    printf 'label: dos\nstart=2048, size=20480, type=6\n' | $t sfdisk -q repeat.img
    $t truncate -s 10M part.fat; $t mkfs.fat -F 16 part.fat >/dev/null
    $t mcopy -i part.fat tree/sub/carrier.bmp ::/
    $t dd if=part.fat of=repeat.img bs=512 seek=2048 conv=notrunc status=none
    for entry in 462 478; do  # two more entries, copies of the first
      $t dd if=repeat.img of=repeat.img bs=1 skip=446 seek=$entry count=16 conv=notrunc status=none
    done
    # the last one a sector longer: the same file system all the same
    printf '\001\120' | dd of=repeat.img bs=1 seek=490 conv=notrunc status=none
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  // 256 MiB of address space (a sanitizer build cannot start in that: it
  // runs without the limit).
  const test::ToolRun deep = test::run_scanner_shell(
      "cd \"$3\"; limit='prlimit --as=268435456'; $limit \"$2\" --version >/dev/null 2>&1 || "
      "limit=; $limit timeout 120 \"$2\" --format jsonl -j 2 --image deep.img",
      {dir_.path.string()});
  EXPECT_EQ(deep.status, 1) << deep.err;
  const std::vector<std::string> found = outcomes(deep.out);
  ASSERT_EQ(found.size(), 1u) << deep.err;
  EXPECT_EQ(found[0].size(),
            std::string("deep.img").size() + 5000 * 2 + std::string("/c.bmp: hidden here").size());

  const test::ToolRun links = test::scan_jsonl_in(dir_.path, {"--image", "links.img"});
  EXPECT_EQ(outcomes(links.out), (std::vector<std::string>{"links.img/carrier.bmp: hidden here",
                                                           "links.img/second.bmp: hidden here",
                                                           "links.img/third.bmp: hidden here"}));
  const test::ToolRun repeat = test::scan_jsonl_in(dir_.path, {"--image", "repeat.img"});
  EXPECT_EQ(outcomes(repeat.out),
            (std::vector<std::string>{
                "repeat.img/vol2/carrier.bmp: hidden here",
                "repeat.img/vol3: starts where repeat.img/vol2 does, which is scanned once",
                "repeat.img/vol4: starts where repeat.img/vol2 does, which is scanned once"}));
}

// A raw image cut short while it is scanned (the scan held by its output,
// then the image truncated to 60 %): the files whose bytes are gone get
// read errors, the rest of the walk goes on, and the scan ends as a scan
// ends, whatever reads the image (a mapping or positioned reads).
TEST_F(ScanHostileImage, AnImageTruncatedUnderTheScanGivesReadErrors) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    mkdir many
    for i in $(seq 1000 2999); do cat tree/sub/carrier.bmp tree/pad.bin | head -c 6000 > many/f$i.bmp; done
    $t mke2fs -q -t ext4 -b 4096 -d many cut.img 32M
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::run_scanner_shell(
      R"(cd "$3" && mkfifo out.fifo || exit 99
         timeout 120 "$2" --format jsonl -j 2 --image cut.img > out.fifo 2> err.txt &
         scanner=$!
         exec 3< out.fifo
         for i in 1 2 3 4 5; do IFS= read -r line <&3 && printf '%s\n' "$line"; done
         sleep 0.5  # the window fills while the output is held
         truncate -s $(( $(stat -c %s cut.img) * 6 / 10 )) cut.img
         cat <&3
         wait $scanner
         echo "status $?" >&2; cat err.txt >&2)",
      {dir_.path.string()});
  const std::vector<nlohmann::json> records = test::json_records(run.out);
  // Findings and errors: status 1, never a signal's.
  EXPECT_NE(run.err.find("status 1\n"), std::string::npos) << run.err;  // not 124, 130, 137
  std::size_t read_errors = 0;
  std::size_t scanned = 0;
  for (const nlohmann::json& record : records) {
    if (record["verdict"] == "error") {
      read_errors += record["error"] == "Input/output error" ? 1 : 0;
    } else {
      ++scanned;
    }
  }
  EXPECT_GT(scanned, 5u);
  EXPECT_GT(read_errors, 100u) << run.err;
  EXPECT_EQ(scanned + read_errors, records.size()) << run.out.substr(0, 2000);
  // Every file once, none lost with the bytes that went.
  std::set<std::string> paths;
  for (const nlohmann::json& record : records) {
    paths.insert(record["path"].get<std::string>());
  }
  EXPECT_EQ(records.size(), 2000u);
  EXPECT_EQ(paths.size(), 2000u);
}

// Names a hostile image makes look like another file's get a path of
// their own (the library lists each pair below under one path): on ext2 a
// '/' in a name, two entries of one name, a real root folder named like
// the library's "$OrphanFiles"; on NTFS a file named like another's
// stream. A name that merely looks escaped is escaped in turn.
TEST_F(ScanHostileImage, LookalikeNamesMakeNoOtherPath) {
  std::filesystem::create_directories(dir_.path / "names" / "x");
  std::filesystem::create_directories(dir_.path / "names" / "$OrphanFiles");
  const auto carrier = [](const char* message) {
    return test::make_carrier({.width = 32, .height = 4}, message);
  };
  dir_.write("names/x_y.bmp", carrier("slash"));
  dir_.write("names/x/y.bmp", carrier("folder"));
  dir_.write("names/a%2fb.bmp", carrier("percent"));
  dir_.write("names/aa.bmp", carrier("first"));
  dir_.write("names/ab.bmp", carrier("second"));
  dir_.write("names/$OrphanFiles/o.bmp", carrier("planted"));
  dir_.write("s1.bmp", carrier("stream"));
  dir_.write("s2.bmp", carrier("file"));
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t mke2fs -q -t ext2 -d names names.img 4M >/dev/null
    $t perl -0777 -pi -e 's{x_y\.bmp}{x/y.bmp}; s{ab\.bmp}{aa.bmp}' names.img
    $t fls -r -p names.img | grep -c -e 'x/y.bmp' -e 'aa.bmp' -e 'OrphanFiles'
    $t truncate -s 8M streams.img
    $t mkntfs -F -q -f streams.img >/dev/null 2>&1
    $t ntfscp -f streams.img tree/pad.bin a >/dev/null 2>&1
    $t ntfscp -f -N b streams.img s1.bmp a >/dev/null 2>&1
    $t ntfscp -f streams.img s2.bmp 'a:b' >/dev/null 2>&1
    $t fls -r -p streams.img | grep -c 'a:b$'
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out, "7\n2\n");  // what the library lists under shared paths
  const test::ToolRun names = test::scan_jsonl_in(dir_.path, {"--image", "names.img"});
  const std::vector<std::string> found = outcomes(names.out);
  ASSERT_EQ(found.size(), 6u) << names.out;
  EXPECT_EQ(found[0], "names.img/%24OrphanFiles/o.bmp: planted");
  EXPECT_EQ(found[1], "names.img/a%252fb.bmp: percent");
  EXPECT_EQ(found[2], "names.img/aa.bmp: first");
  EXPECT_TRUE(found[3].starts_with("names.img/aa.bmp%00")) << found[3];
  EXPECT_TRUE(found[3].ends_with(": second")) << found[3];
  EXPECT_EQ(found[4], "names.img/x/y.bmp: folder");
  EXPECT_EQ(found[5], "names.img/x%2Fy.bmp: slash");
  const test::ToolRun streams = test::scan_jsonl_in(dir_.path, {"--image", "streams.img"});
  EXPECT_EQ(outcomes(streams.out),
            (std::vector<std::string>{"streams.img/a:b: stream", "streams.img/a%3Ab: file"}));
}

// An empty image and an image of zeros are errors, carved or not.
TEST_F(ScanHostileImage, NothingToReadIsNeverClean) {
  dir_.write("empty.img", "");
  dir_.write("zeros.img", std::string(1 << 20, '\0'));
  for (const char* image : {"empty.img", "zeros.img"}) {
    for (const bool carve : {false, true}) {
      std::vector<std::string> args{"--image", image};
      if (carve) {
        args.insert(args.begin(), "--carve");
      }
      const test::ToolRun run = test::scan_jsonl_in(dir_.path, args);
      EXPECT_EQ(run.status, 2) << image << (carve ? " carved" : "");
      EXPECT_EQ(outcomes(run.out).size(), 1u) << run.out;
    }
  }
}

}  // namespace
}  // namespace vauldry
