// A store's file is the same as an earlier view's only where everything
// that decides its bytes is: entry, sequence number, size, stream, data
// runs and resident bytes, and none of its clusters among those the store
// copied.
#include "scan/sources/shadow_copies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vauldry::scan {
namespace {

constexpr std::uint64_t FS_AT = 1 << 20;

ImageFile live_file() {
  ImageFile file;
  file.origin = {.image = "disk.raw", .fs_offset = FS_AT, .inode = 40};
  file.place = DataPlace::runs;
  file.size = 6000;
  file.initialized = 6000;
  file.runs = {{.file_offset = 0, .length = 8192, .image_offset = FS_AT + 5 * 4096}};
  return file;
}

TEST(SnapshotDigests, AStoresFileIsTheSameOnlyWhereEverythingThatDecidesItsBytesIs) {
  struct Case {
    const char* what;
    std::function<void(ImageFile&, std::uint64_t&)> change;  // to the store's copy
    bool copied_block = false;  // the store copied the block its first cluster lies in
    bool same;
  };
  const Case cases[] = {
      {"nothing changed", [](ImageFile&, std::uint64_t&) {}, false, true},
      {"the entry reused (its sequence number raised)",
       [](ImageFile&, std::uint64_t& sequence) { ++sequence; }, false, false},
      {"another entry", [](ImageFile& file, std::uint64_t&) { file.origin.inode = 41; }, false,
       false},
      {"another size", [](ImageFile& file, std::uint64_t&) { file.size = 6001; }, false, false},
      {"its data moved", [](ImageFile& file, std::uint64_t&) { file.runs[0].image_offset += 4096; },
       false, false},
      {"a stream of it",
       [](ImageFile& file, std::uint64_t&) { file.origin.stream = std::string(1, 's'); }, false,
       false},
      {"its resident bytes",
       [](ImageFile& file, std::uint64_t&) {
         file.place = DataPlace::resident;
         file.runs.clear();
         file.resident = {1, 2, 3};
       },
       false, false},
      {"its clusters among those the store copied", [](ImageFile&, std::uint64_t&) {}, true, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    SnapshotDigests digests;
    const ImageFile live = live_file();
    EXPECT_FALSE(same_in_earlier_view(digests, live, 3));  // the live volume: nothing before it
    end_view(digests);
    digests.store = true;
    if (each.copied_block) {
      digests.copied = {5 * 4096 / STORE_BLOCK_BYTES * STORE_BLOCK_BYTES};
    }
    ImageFile stored = live_file();
    std::uint64_t sequence = 3;
    each.change(stored, sequence);
    EXPECT_EQ(same_in_earlier_view(digests, stored, sequence), each.same);
  }
}

}  // namespace
}  // namespace vauldry::scan
