// The archive kind in the scan itself, with the system's calls behind a
// seam: a stop that comes while a compressed archive is decoded ends the
// scan within one read of it.
#include "scan/sources/archive_members.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "scan/scanner.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry::scan {
namespace {

TEST(ArchiveMembers, AStopWhileDecodingEndsWithinOneRead) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "src");
  // Twenty pictures of noise, so the archive is read in many pieces.
  std::mt19937 random(36);
  const test::BmpLayout layout{.width = 600, .height = 600};
  for (int i = 0; i < 20; ++i) {
    std::string picture = test::make_bmp(layout);
    for (std::size_t at = 54; at < picture.size(); ++at) {
      picture[at] = static_cast<char>(random());
    }
    test::hide_message(picture, layout, "member " + std::to_string(i));
    dir.write("src/p" + std::to_string(100 + i) + ".bmp", picture);
  }
  const test::ToolRun made =
      test::run_shell("cd \"$2\" && timeout 60 tar -C src -czf pictures.tar.gz . && rm -r src",
                      {dir.path.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  struct Reads {
    std::atomic<int> archive_fd{-1};
    std::atomic<int> count{0};
    std::atomic<int> after_stop{0};
  } reads;
  constexpr int STOP_AT = 40;
  const FileAccess system = system_file_access();
  FileAccess access = system;
  access.open = [&](const FileTarget& file, OpenHow how) {
    const int fd = system.open(file, how);
    if (std::string_view(file.name).ends_with("pictures.tar.gz")) {
      reads.archive_fd = fd;
    }
    return fd;
  };
  access.pread = [&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
    if (fd == reads.archive_fd) {
      reads.after_stop += reads.count >= STOP_AT ? 1 : 0;
      ++reads.count;
    }
    return system.pread(fd, buffer, count, offset);
  };
  access.stop = [&] { return reads.count >= STOP_AT ? SIGINT : 0; };

  ScanOptions options;
  options.paths = {dir.path_of("pictures.tar.gz")};
  options.format = OutputFormat::jsonl;
  options.jobs = 2;
  options.containers = container_kinds();
  std::ostringstream out;
  std::ostringstream status;
  const ScanTotals totals = scan(options, out, status, access);
  EXPECT_EQ(totals.stopped_by, SIGINT);
  EXPECT_LE(reads.after_stop.load(), 1) << "reads of the archive after the stop";
  EXPECT_GT(totals.members, 0u);
  EXPECT_LT(totals.members, 20u);
  // Without the stop the same archive gives all twenty.
  access.stop = [] { return 0; };
  reads.count = -1'000'000;
  std::ostringstream whole;
  EXPECT_EQ(scan(options, whole, status, access).members, 20u);
}

// A finding read again for its digests: its zip is opened again and walked
// to it through the central directory, the entries before it passed over
// without being read, let alone decoded.
TEST(ArchiveMembers, AFindingReadAgainPassesOverTheEntriesBeforeIt) {
  const test::ScratchDir dir;
  const test::BmpLayout layout{.width = 64, .height = 8};
  dir.write("carrier.bmp", test::make_carrier(layout, "last of many"));
  const test::ToolRun made = test::run_shell(
      "cd \"$2\" && timeout 60 python3 - <<'PY'\n"
      "import os, zipfile\n"
      "with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for i in range(40): z.writestr('noise%03d.bin' % i, os.urandom(1 << 20))\n"
      "  z.write('carrier.bmp', 'carrier.bmp')\n"
      "PY",
      {dir.path.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Reads {
    std::atomic<int> archive_fd{-1};
    std::atomic<std::int64_t> bytes{0};
  } reads;
  const FileAccess system = system_file_access();
  FileAccess access = system;
  access.open = [&](const FileTarget& file, OpenHow how) {
    const int fd = system.open(file, how);
    if (std::string_view(file.name).ends_with("many.zip")) {
      reads.archive_fd = fd;
    }
    return fd;
  };
  access.pread = [&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
    const std::int64_t got = system.pread(fd, buffer, count, offset);
    reads.bytes += fd == reads.archive_fd && got > 0 ? got : 0;
    return got;
  };
  ScanOptions options;
  options.paths = {dir.path_of("many.zip")};
  options.format = OutputFormat::jsonl;
  options.only_hidden = true;
  options.containers = container_kinds();
  std::ostringstream out;
  std::ostringstream status;
  const ScanTotals totals = scan(options, out, status, access);
  EXPECT_EQ(totals.hidden, 1u) << out.str();
  EXPECT_NE(out.str().find("\"file_sha256\":\""), std::string::npos) << out.str();
  // Each pass reads a block at each entry's header (40 x 64 KiB); a second
  // pass that decoded the 40 MiB before the finding would read them all.
  EXPECT_LT(reads.bytes.load(), std::int64_t{16} << 20);
}

}  // namespace
}  // namespace vauldry::scan
