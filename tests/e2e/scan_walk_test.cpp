// Walks as deep as trees go: past PATH_MAX, with few descriptors to hold
// folders open, and never out of the tree through a folder swapped for a
// link while the walk is inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/deep_tree.h"
#include "support/embedder.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

#define SKIP_FOR_A_WINDOWS_BUILD()                                                       \
  if (test::detector_is_windows_build()) {                                               \
    GTEST_SKIP() << "paths beyond 32,767 characters and POSIX links mean nothing there"; \
  }

std::string carrier(const std::string& message) {
  return test::make_carrier({.width = 64, .height = 4}, message);
}

// 3,000 folders of 50-byte names (a path of 153 KB), a file in each, a
// carrier at the bottom: found, its path whole, its bytes extracted; also
// with a soft limit of 64 descriptors.
TEST(ScanWalk, ATreeDeeperThanAPathCanNameIsWalkedToTheBottom) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  const test::DeepTree tree = test::make_deep_tree(dir.path_of("tree"), 3000, 50, "carrier.bmp",
                                                   carrier("at the bottom"), "notes.txt", "text");
  const std::string expected = tree.bottom + "/carrier.bmp";
  ASSERT_GT(expected.size(), 150000u);
  for (const char* limit : {"", "ulimit -Sn 64 && "}) {
    SCOPED_TRACE(limit);
    const std::string out = dir.path_of(*limit == '\0' ? "out" : "out-64");
    const test::ToolRun run =
        test::run_scanner_shell(std::string(limit) + R"("$2" --format jsonl --extract "$3" "$4")",
                                {out, dir.path_of("tree")});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<nlohmann::json> found = test::json_records(run.out);
    ASSERT_EQ(found.size(), 1u) << run.out.substr(0, 300);
    EXPECT_EQ(found[0]["path"].get<std::string>().size(), expected.size());
    EXPECT_EQ(found[0]["path"], expected);
    EXPECT_EQ(found[0]["preview"], "at the bottom");
    EXPECT_EQ(test::read_file(out + "/" + found[0]["extracted"].get<std::string>()),
              "at the bottom");
  }
}

// At the smallest limit of open files the scan accepts (below it, it says
// so and scans nothing), with many jobs asked for and every evidence file
// held: fewer jobs and a smaller window, never an error for a file. The
// tree has a carrier in each of many folders (a window of tasks from
// different folders) and at every level of a deep branch (folders let go
// of and opened again).
TEST(ScanWalk, TheSmallestLimitAcceptedGivesNoErrorForAFile) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  for (int i = 0; i < 60; ++i) {
    const std::string folder = "tree/w" + std::to_string(i);
    std::filesystem::create_directories(dir.path / folder);
    dir.write(folder + "/c.bmp", carrier("wide " + std::to_string(i)));
  }
  std::filesystem::create_directories(dir.path / "tree/z");
  test::make_deep_tree(dir.path_of("tree/z"), 100, 8, "c.bmp", carrier("bottom"), "e.bmp",
                       carrier("every level"));
  const test::ToolRun run = test::run_scanner_shell(
      R"(for n in $(seq 12 200); do
           prlimit --nofile=$n "$2" -j 16 --format jsonl --extract "$3/ex" --report "$3/r.html" \
             --dfxml "$3/d.xml" "$3/tree" > "$3/out" 2> "$3/err"
           status=$?
           grep -q "too few open files allowed: the limit is $n," "$3/err" || break
           [ $status = 2 ] && [ ! -s "$3/out" ] && [ ! -e "$3/ex" ] || exit 99
         done
         echo "$n" >&2; cat "$3/err" >&2; cat "$3/out"; exit $status)",
      {dir.path.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> found = test::json_records(run.out);
  EXPECT_EQ(found.size(), 60u + 100u + 1u) << run.err;
  std::vector<std::string> extracted;
  for (const nlohmann::json& record : found) {
    EXPECT_EQ(record["verdict"], "hidden") << record.dump();
    extracted.push_back(record.value("extracted", ""));
  }
  std::vector<std::string> in_folder;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path / "ex")) {
    in_folder.push_back(entry.path().filename().string());
  }
  std::sort(extracted.begin(), extracted.end());
  std::sort(in_folder.begin(), in_folder.end());
  EXPECT_EQ(in_folder, extracted);
  EXPECT_GT(std::filesystem::file_size(dir.path / "r.html"), 0u);
  EXPECT_GT(std::filesystem::file_size(dir.path / "d.xml"), 0u);
}

// What a file costs the scan in heap allocations, counted by a preload
// shim: a tree five times larger costs at most one allocation more per
// file (its record's path), in every format, so no per-file allocation in
// the walk, the workers' hand-over or the formatting comes back unnoticed.
TEST(ScanWalk, AFileCostsAtMostOneAllocation) {
  SKIP_FOR_A_WINDOWS_BUILD();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator comes first";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator comes first";
#endif
#endif
  const test::ScratchDir dir;
  const std::string plain = test::make_bmp({.width = 40, .height = 6});
  for (const int files : {100, 500}) {
    for (int i = 0; i < files; ++i) {
      // Names made by appending: g++ 12 warns of "literal" + std::string.
      std::string tree = "t";
      tree += std::to_string(files);
      std::string folder = "f";
      folder += std::to_string(i / 100);
      std::string name = "p";
      name += std::to_string(i);
      name += ".bmp";
      std::filesystem::create_directories(dir.path / tree / folder);
      test::write_file((dir.path / tree / folder / name).string(), plain);
    }
  }
  for (const char* format : {"text", "jsonl", "csv"}) {
    const test::ToolRun run = test::run_scanner_shell(
        R"(for files in 100 500; do
             COUNT_ALLOCATIONS_TO="$3/count$files" LD_PRELOAD="$4" "$2" -j 2 --format "$5" \
               "$3/t$files" > "$3/out" || exit
             # every file has its record (a CSV has its header too)
             [ $(grep -c 'p[0-9]*\.bmp' "$3/out") = $files ] || exit 98
           done
           echo $(( $(cat "$3/count500") - $(cat "$3/count100") )))",
        {dir.path.string(), VAULDRY_COUNT_ALLOCATIONS, format});
    ASSERT_EQ(run.status, 0) << run.err;
    const double per_file = std::stod(run.out) / 400;
    EXPECT_LE(per_file, 1.25) << format;
  }
}

// A path longer than PATH_MAX named as an argument or in a list, a file and
// a folder alike.
TEST(ScanWalk, NamedPathsLongerThanPathMax) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  const test::DeepTree tree =
      test::make_deep_tree(dir.path.string(), 100, 50, "carrier.bmp", carrier("named"));
  const std::string file = tree.bottom + "/carrier.bmp";
  ASSERT_GT(file.size(), 4096u);
  const std::string list = dir.write("list", file + '\0');
  const test::ToolRun run = test::run_scanner_process(
      {"--format", "jsonl", "--files-from", list, "-0", file, tree.bottom});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> found = test::json_records(run.out);
  ASSERT_EQ(found.size(), 3u) << run.out.substr(0, 300);
  for (const nlohmann::json& record : found) {
    EXPECT_EQ(record["path"], file);
    EXPECT_EQ(record["verdict"], "hidden");
  }
}

// Past MAX_PATH (260) as well: the Windows build walks by long paths.
TEST(ScanWalk, PathsBeyondMaxPathOnEverySystem) {
  const test::ScratchDir dir;
  std::string folder = "tree";
  for (int level = 0; level < 8; ++level) {
    folder += '/' + test::deep_folder_name(level, 50);
  }
  std::filesystem::create_directories(dir.path / folder);
  dir.write(folder + "/carrier.bmp", carrier("beyond MAX_PATH"));
  const test::ToolRun run = test::run_scanner_process({"--format", "jsonl", dir.path_of("tree")});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> found = test::json_records(run.out);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["preview"], "beyond MAX_PATH");
  EXPECT_GT(found[0]["path"].get<std::string>().size(), 400u);
}

// A folder swapped for a link to another tree of the same shape, and back,
// every half millisecond while scans run: no record ever comes from the
// other tree.
TEST(ScanWalk, AFolderSwappedForALinkNeverLeadsOutOfTheTree) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  for (const char* side : {"ev/sub", "other"}) {
    for (int d = 0; d < 60; ++d) {
      const std::string folder = std::string(side) + "/d" + std::to_string(100 + d);
      std::filesystem::create_directories(dir.path / folder);
      for (int p = 0; p < 4; ++p) {
        dir.write(folder + "/p" + std::to_string(p) + ".bmp",
                  carrier(std::string(side) == "other" ? "outside" : "inside"));
      }
    }
  }
  const test::ToolRun run = test::run_scanner_shell(
      R"(cd "$3" || exit 9
         perl -e 'my $end = time + 3;
                  while (time < $end) {
                    rename "ev/sub", "ev/held"; symlink "../other", "ev/sub";
                    select(undef, undef, undef, 0.0005);
                    unlink "ev/sub"; rename "ev/held", "ev/sub";
                    select(undef, undef, undef, 0.0005);
                  }' &
         swapper=$!
         runs=0
         while kill -0 $swapper 2>/dev/null; do
           "$2" -q -j 4 ev >> records 2>/dev/null
           runs=$((runs + 1))
         done
         wait $swapper
         echo "$runs runs, $(grep -c inside records) inside, $(grep -c outside records) outside")",
      {dir.path.string()});
  int runs = 0;
  int inside = 0;
  int outside = -1;
  ASSERT_EQ(
      std::sscanf(run.out.c_str(), "%d runs, %d inside, %d outside", &runs, &inside, &outside), 3)
      << run.out << run.err;
  EXPECT_GE(runs, 5);
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0);
}

}  // namespace
}  // namespace vauldry
