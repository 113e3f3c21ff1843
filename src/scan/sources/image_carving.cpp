// Carving glue: the carver run over an image's free space and over
// stretches without a file system, telling the status line how far it is.
#include "scan/sources/image_carving.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "scan/text/text.h"

namespace vauldry::scan {

bool say_progress(ImageWalk& walk, const CarveStage& stage, std::uint64_t at,
                  std::uint64_t bytes_read) {
  if (!walk.state.progress) {
    return !stopping(walk.access);
  }
  const std::uint64_t total = stage.end - stage.start;
  const std::uint64_t done = std::clamp(at, stage.start, stage.end) - stage.start;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stage.began).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) of a string
  // put before a temporary one here.
  std::string text = stage.doing;
  text.append(" ").append(display_path(stage.path)).append(": ").append(human_bytes(done));
  text.append(" of ").append(human_bytes(total));
  if (rate > 0) {
    text += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s, " +
            std::to_string(std::llround(static_cast<double>(total - done) / rate)) + " s left";
  }
  return walk.state.progress(text, bytes_read);
}

bool say_progress_done(ImageWalk& walk) {
  return walk.state.progress ? walk.state.progress({}, 0) : !stopping(walk.access);
}

namespace {

// The carver's walk over a file system's free blocks: each run of
// consecutive free blocks is carved as one range. The stop is looked at
// inside the library's walk too, which can spend long on a large volume
// between two runs.
struct FreeSpace {
  ImageWalk& walk;
  const CarveRegion& region;
  const TSK_FS_INFO* fs;
  const CarveStage& stage;
  std::uint64_t start = 0;  // the run being gathered, in image bytes
  std::uint64_t end = 0;
  std::uint64_t blocks = 0;  // met by the walk
  bool go_on = true;
};

bool carve_gathered(FreeSpace& free) {
  if (free.end > free.start) {
    free.go_on = carve_range(free.walk.carver, free.region, free.start, free.end, free.walk.access,
                             free.walk.emit);
  }
  free.start = free.end = 0;
  return free.go_on;
}

TSK_WALK_RET_ENUM free_block(const TSK_FS_BLOCK* block, void* context) {
  auto& free = *static_cast<FreeSpace*>(context);
  const std::uint64_t start = static_cast<std::uint64_t>(free.fs->offset) +
                              static_cast<std::uint64_t>(block->addr) * free.fs->block_size;
  // A run is carved when it ends, or when it is large: carving keeps pace
  // with the walk over one long stretch of free space.
  constexpr std::uint64_t LONGEST_GATHERED = std::uint64_t{64} << 20;
  if ((start != free.end || free.end - free.start >= LONGEST_GATHERED) && !carve_gathered(free)) {
    return TSK_WALK_STOP;
  }
  constexpr std::uint64_t BLOCKS_BETWEEN_LOOKS = 4096;
  if (++free.blocks % BLOCKS_BETWEEN_LOOKS == 0 && !say_progress(free.walk, free.stage, start, 0)) {
    free.go_on = false;
    return TSK_WALK_STOP;
  }
  if (free.end == 0) {
    free.start = start;
  }
  free.end = start + free.fs->block_size;
  return TSK_WALK_CONT;
}

}  // namespace

bool in_free_space(TSK_FS_INFO* fs, std::uint64_t at) {
  const auto block =
      static_cast<TSK_DADDR_T>((at - static_cast<std::uint64_t>(fs->offset)) / fs->block_size);
  bool free = false;
  const auto mark_free = [](const TSK_FS_BLOCK*, void* found) {
    *static_cast<bool*>(found) = true;
    return TSK_WALK_STOP;
  };
  const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
                                                              TSK_FS_BLOCK_WALK_FLAG_AONLY);
  if (block < fs->first_block || block > fs->last_block ||
      tsk_fs_block_walk(fs, block, block, flags, mark_free, &free) != 0) {
    tsk_error_reset();
  }
  return free;
}

namespace {

// Carves the slack of the files the walk of `fs` met, batch by batch, at
// `path:slack`.
bool carve_file_slack(ImageWalk& walk, TSK_FS_INFO* fs, const std::string& path,
                      const CarveStage& stage) {
  const CarveRegion region{.image = walk.image,
                           .path = path + ":slack",
                           .fs_offset = static_cast<std::uint64_t>(fs->offset),
                           .partition = walk.partition,
                           .fs_path = path};
  CarveStage slack_stage = stage;
  slack_stage.path = region.path;
  walk.carver.progress = [&](std::uint64_t at, std::uint64_t bytes) {
    return say_progress(walk, slack_stage, at, bytes);
  };
  std::vector<SlackRange> batch;
  bool go_on = true;
  while (go_on && next_slack_batch(walk.carver, batch)) {
    std::erase_if(batch, [fs](const SlackRange& range) { return in_free_space(fs, range.start); });
    go_on = carve_slack(walk.carver, region, batch, walk.access, walk.emit);
  }
  walk.carver.progress = nullptr;
  const std::uint64_t lost = walk.carver.slack.lost;
  walk.carver.slack = {};  // after a stop, what was not carved is let go
  return go_on && (lost == 0 || emit_problem(walk, region.path,
                                             "the slack of " + std::to_string(lost) +
                                                 " files could not be read back from a temporary "
                                                 "file, so was not carved",
                                             nullptr, std::nullopt, region.fs_offset));
}

}  // namespace

bool carve_free_space(ImageWalk& walk, TSK_FS_INFO* fs, const std::string& path) {
  const CarveRegion region{.image = walk.image,
                           .path = path,
                           .fs_offset = static_cast<std::uint64_t>(fs->offset),
                           .partition = walk.partition,
                           .fs_path = path};
  const auto fs_start = static_cast<std::uint64_t>(fs->offset);
  const CarveStage stage{
      .path = path,
      .start = fs_start,
      .end = fs_start + static_cast<std::uint64_t>(fs->block_count) * fs->block_size};
  walk.carver.progress = [&](std::uint64_t at, std::uint64_t bytes) {
    return say_progress(walk, stage, at, bytes);
  };
  FreeSpace free{.walk = walk, .region = region, .fs = fs, .stage = stage};
  const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
                                                              TSK_FS_BLOCK_WALK_FLAG_AONLY);
  if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block, flags, free_block, &free) != 0) {
    tsk_error_reset();  // what was gathered before the error is still carved
  }
  const bool finished = free.go_on && carve_gathered(free);
  walk.carver.progress = nullptr;
  return finished && carve_file_slack(walk, fs, path, stage) && say_progress_done(walk);
}

bool carve_whole(ImageWalk& walk, const std::string& path, std::uint64_t start, std::uint64_t end) {
  const CarveRegion region{
      .image = walk.image, .path = path, .fs_offset = std::nullopt, .partition = walk.partition};
  const CarveStage stage{.path = path, .start = start, .end = end};
  walk.carver.progress = [&](std::uint64_t at, std::uint64_t bytes) {
    return say_progress(walk, stage, at, bytes);
  };
  const bool finished = carve_range(walk.carver, region, start, end, walk.access, walk.emit);
  walk.carver.progress = nullptr;
  return finished && say_progress_done(walk);
}

}  // namespace vauldry::scan
