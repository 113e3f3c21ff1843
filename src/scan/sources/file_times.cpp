// File times of an image's files: NTFS's read from its records as stored,
// the others as the library gives them; and the zone FAT's local times are
// read in.
#include "scan/sources/file_times.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "scan/sources/byte_fields.h"
#include "scan/sources/image_source.h"

// The ext file systems' own record, for their inode size (after libtsk.h,
// which it needs).
#include <tsk/fs/tsk_ext2fs.h>

namespace vauldry::scan {

std::optional<FileTime> ntfs_time(std::span<const std::uint8_t> field) {
  const auto ticks =
      static_cast<std::int64_t>(le32(field, 0) | (std::uint64_t{le32(field, 4)} << 32));
  if (ticks == 0) {
    return std::nullopt;
  }
  constexpr std::int64_t TICKS = 10000000;
  constexpr std::int64_t FROM_1601 = 11644473600;  // seconds from 1601 to 1970
  const std::int64_t whole = ticks / TICKS - (ticks % TICKS < 0 ? 1 : 0);
  const std::int64_t rest = ticks - whole * TICKS;
  return FileTime{.seconds = whole - FROM_1601,
                  .nanoseconds = static_cast<std::uint32_t>(rest * 100),
                  .digits = 7};
}

FileTimes times_of(const TSK_FS_INFO* fs, const TSK_FS_FILE* file) {
  const TSK_FS_META* meta = file->meta;
  if (TSK_FS_TYPE_ISNTFS(fs->ftype)) {
    // The library takes the file without const; it only looks.
    const TSK_FS_ATTR* information =
        tsk_fs_file_attr_get_type(const_cast<TSK_FS_FILE*>(file), TSK_FS_ATTR_TYPE_NTFS_SI, 0, 0);
    tsk_error_reset();
    if (information != nullptr && (information->flags & TSK_FS_ATTR_RES) != 0 &&
        information->rd.buf != nullptr && information->rd.buf_size >= 32) {
      const std::span<const std::uint8_t> held(information->rd.buf, 32);
      return {.modified = ntfs_time(held.subspan(8)),
              .accessed = ntfs_time(held.subspan(24)),
              .changed = ntfs_time(held.subspan(16)),
              .created = ntfs_time(held.subspan(0))};
    }
  }
  // The digits of the second each keeps: NTFS counts 100 ns, ext4 with
  // inodes larger than 128 bytes nanoseconds, FAT and exFAT 10 ms for some
  // times.
  int digits = 0;
  int created_digits = 0;
  if (TSK_FS_TYPE_ISNTFS(fs->ftype)) {
    digits = created_digits = 7;
  } else if (TSK_FS_TYPE_ISEXT(fs->ftype)) {
    const bool large = reinterpret_cast<const EXT2FS_INFO*>(fs)->inode_size > 128;
    digits = created_digits = large ? 9 : 0;
  } else if (fs->ftype == TSK_FS_TYPE_EXFAT) {
    digits = created_digits = 2;
  } else if (TSK_FS_TYPE_ISFAT(fs->ftype)) {
    created_digits = 2;
  }
  const auto time = [](time_t seconds, std::uint32_t nanoseconds,
                       int kept) -> std::optional<FileTime> {
    if (seconds == 0 && nanoseconds == 0) {
      return std::nullopt;
    }
    return FileTime{.seconds = static_cast<std::int64_t>(seconds),
                    .nanoseconds = kept > 0 ? nanoseconds : 0,
                    .digits = kept};
  };
  return {
      .modified = time(meta->mtime, meta->mtime_nano, digits),
      .accessed = time(meta->atime, meta->atime_nano, TSK_FS_TYPE_ISFAT(fs->ftype) ? 0 : digits),
      .changed = time(meta->ctime, meta->ctime_nano, digits),
      .created = time(meta->crtime, meta->crtime_nano, created_digits)};
}

std::string use_fat_timezone(const std::string& zone) {
  // The library converts FAT's local times with mktime(), in the zone TZ
  // names. A name glibc does not know would silently be UTC.
  const std::string file = "/usr/share/zoneinfo/" + zone;
  if (zone != "UTC" && (zone.find("..") != std::string::npos || zone.starts_with('/') ||
                        !std::filesystem::is_regular_file(file))) {
    return "--fat-timezone " + zone +
           ": no such time zone (give an IANA name such as Europe/Berlin, or UTC)";
  }
  setenv("TZ", zone == "UTC" ? "UTC0" : (":" + zone).c_str(), 1);
  tzset();
  return {};
}

}  // namespace vauldry::scan
