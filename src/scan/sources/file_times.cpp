// File times of an image's files: NTFS's, exFAT's and the ext file
// systems' read from their records as stored, FAT's as the library gives
// them; and the zone FAT's local times are read in.
#include "scan/sources/file_times.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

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

namespace {

// Bytes of a file system at `offset` from its start; false where they
// cannot be read whole. The library takes the file system without const;
// a read only looks.
bool read_fs_bytes(const TSK_FS_INFO* fs, std::uint64_t offset, std::span<std::uint8_t> into) {
  const ssize_t got = tsk_fs_read(const_cast<TSK_FS_INFO*>(fs), static_cast<TSK_OFF_T>(offset),
                                  reinterpret_cast<char*>(into.data()), into.size());
  tsk_error_reset();
  return got == static_cast<ssize_t>(into.size());
}

// Days from 1970-01-01 to a civil date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// One exFAT time: a DOS date and time (2 s steps), a count of 10 ms
// (0 to 199, for the times that keep it) and the UTC offset byte (bit 7
// set: valid; the low 7 bits a signed count of 15 minutes). None for a zero
// date. Without a valid offset the time is local, in the FAT zone, as the
// library reads it: `local` is the library's time.
std::optional<FileTime> exfat_time(std::uint16_t date, std::uint16_t clock, std::uint8_t tens,
                                   std::uint8_t offset, bool keeps_tens, time_t local,
                                   std::uint32_t local_nanoseconds) {
  if (date == 0) {
    return std::nullopt;
  }
  const int digits = keeps_tens ? 2 : 0;
  if ((offset & 0x80) == 0) {
    if (local == 0) {
      return std::nullopt;  // a date the library does not take
    }
    return FileTime{.seconds = static_cast<std::int64_t>(local),
                    .nanoseconds = keeps_tens ? local_nanoseconds : 0,
                    .digits = digits};
  }
  const int month = (date >> 5) & 0x0F;
  const int day = date & 0x1F;
  // A field out of its range (hour 31, minute 60) is no time, not the
  // next day's.
  if (month < 1 || month > 12 || day < 1 || (clock >> 11) > 23 || ((clock >> 5) & 0x3F) > 59 ||
      (clock & 0x1F) > 29) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(1980 + (date >> 9), month, day);
  std::int64_t seconds =
      days * 86400 + (clock >> 11) * 3600 + ((clock >> 5) & 0x3F) * 60 + (clock & 0x1F) * 2;
  std::uint32_t nanoseconds = 0;
  if (keeps_tens && tens < 200) {
    seconds += tens / 100;
    nanoseconds = static_cast<std::uint32_t>(tens % 100) * 10000000u;
  }
  // The offset's 7 bits as a signed count of quarter hours east of UTC.
  const int quarters = (offset & 0x40) != 0 ? (offset & 0x7F) - 128 : offset & 0x7F;
  seconds -= std::int64_t{quarters} * 15 * 60;
  return FileTime{.seconds = seconds, .nanoseconds = nanoseconds, .digits = digits};
}

// An exFAT file's times from its File directory entry, which the library's
// metadata address names: the address counts the 32-byte entries of the
// cluster heap from 3 (as the library numbers them). None where the address
// names no File entry (the library's own files, the root).
std::optional<FileTimes> exfat_times(const TSK_FS_INFO* fs, const TSK_FS_META* meta) {
  constexpr TSK_INUM_T FIRST_ENTRY = 3;
  if (meta->addr < FIRST_ENTRY) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 512> boot{};
  if (!read_fs_bytes(fs, 0, boot)) {
    return std::nullopt;
  }
  const std::uint64_t heap_sector = le32(boot, 88);
  const unsigned sector_shift = boot[108];
  if (sector_shift < 9 || sector_shift > 12) {
    return std::nullopt;
  }
  const std::uint64_t entries_per_sector = (std::uint64_t{1} << sector_shift) / 32;
  const std::uint64_t index = meta->addr - FIRST_ENTRY;
  const std::uint64_t offset = ((heap_sector + index / entries_per_sector) << sector_shift) +
                               index % entries_per_sector * 32;
  std::array<std::uint8_t, 32> entry{};
  // 0x85 a File entry in use, 0x05 one whose set was deleted.
  if (!read_fs_bytes(fs, offset, entry) || (entry[0] & 0x7F) != 0x05) {
    return std::nullopt;
  }
  // Times without a valid offset are local, in the FAT zone: a file with
  // one such time (a zero date is none) is said to be read in it.
  const bool local = (le16(entry, 10) != 0 && (entry[22] & 0x80) == 0) ||
                     (le16(entry, 14) != 0 && (entry[23] & 0x80) == 0) ||
                     (le16(entry, 18) != 0 && (entry[24] & 0x80) == 0);
  return FileTimes{
      .modified = exfat_time(le16(entry, 14), le16(entry, 12), entry[21], entry[23], true,
                             meta->mtime, meta->mtime_nano),
      .accessed = exfat_time(le16(entry, 18), le16(entry, 16), 0, entry[24], false, meta->atime, 0),
      .changed = std::nullopt,  // exFAT keeps none
      .created = exfat_time(le16(entry, 10), le16(entry, 8), entry[20], entry[22], true,
                            meta->crtime, meta->crtime_nano),
      .basis = local ? TimeBasis::fat_zone : TimeBasis::utc_offsets};
}

// Whether an ext group holds a copy of the superblock (and so of the
// group descriptors): all do, or with sparse superblocks groups 0, 1 and
// the powers of 3, 5 and 7.
bool ext_group_has_super(std::uint64_t group, bool sparse) {
  if (!sparse || group <= 1) {
    return true;
  }
  for (const std::uint64_t base : {3u, 5u, 7u}) {
    std::uint64_t power = base;
    while (power < group) {
      power *= base;
    }
    if (power == group) {
      return true;
    }
  }
  return false;
}

// One ext time as the Linux kernel reads it: the 32-bit field signed, and,
// where the inode's extra space holds the field's extra word, its low 2
// bits as the seconds' bits 32 and 33 and its upper 30 bits as
// nanoseconds. A nanosecond count of 10^9 or more is no fraction of a
// second: the time is given to the second, which the seconds field and the
// epoch bits keep on their own. None for 0, which the library and the file
// system both use for a time not kept.
std::optional<FileTime> ext_time(std::span<const std::uint8_t> inode, std::size_t field,
                                 std::optional<std::size_t> extra) {
  std::int64_t seconds = static_cast<std::int32_t>(le32(inode, field));
  std::uint32_t nanoseconds = 0;
  int digits = 0;
  if (extra) {
    const std::uint32_t word = le32(inode, *extra);
    seconds += std::int64_t{word & 3} << 32;
    nanoseconds = word >> 2;
    digits = 9;
    if (nanoseconds >= 1000000000u) {
      nanoseconds = 0;
      digits = 0;
    }
  }
  if (seconds == 0 && nanoseconds == 0) {
    return std::nullopt;
  }
  return FileTime{.seconds = seconds, .nanoseconds = nanoseconds, .digits = digits};
}

// An ext inode's times from its bytes: the group descriptor gives the
// group's inode table, the inode is its index there. None where the bytes
// cannot be found or are not the inode the library read (its size and
// link count differ).
std::optional<FileTimes> ext_times(const TSK_FS_INFO* fs, const TSK_FS_META* meta) {
  const auto* ext = reinterpret_cast<const EXT2FS_INFO*>(fs);
  const std::span<const std::uint8_t> super(reinterpret_cast<const std::uint8_t*>(ext->fs),
                                            sizeof(ext2fs_sb));
  const auto at = [&](const std::uint8_t* field) {
    return static_cast<std::size_t>(field - reinterpret_cast<const std::uint8_t*>(ext->fs));
  };
  const std::uint64_t inodes = le32(super, at(ext->fs->s_inodes_count));
  const std::uint64_t per_group = le32(super, at(ext->fs->s_inodes_per_group));
  const std::uint64_t blocks_per_group = le32(super, at(ext->fs->s_blocks_per_group));
  const std::uint64_t inode_size = ext->inode_size;
  if (meta->addr < 1 || meta->addr > inodes || per_group == 0 || inode_size < 128 ||
      inode_size > 4096 || fs->block_size == 0) {
    return std::nullopt;
  }
  const std::uint32_t incompat = le32(super, at(ext->fs->s_feature_incompat));
  const bool wide = (incompat & EXT2FS_FEATURE_INCOMPAT_64BIT) != 0;
  const std::uint64_t desc_size = wide ? le16(super, at(ext->fs->s_desc_size)) : 32;
  if (desc_size < 32 || desc_size > fs->block_size) {
    return std::nullopt;
  }
  const std::uint64_t group = (meta->addr - 1) / per_group;
  const std::uint64_t per_block = fs->block_size / desc_size;
  const std::uint64_t meta_group = group / per_block;
  std::uint64_t desc_at = 0;
  if ((incompat & EXT2FS_FEATURE_INCOMPAT_META_BG) != 0 &&
      meta_group >= le32(super, at(ext->fs->s_first_meta_bg))) {
    // A meta group's descriptors sit in the block after its first group's
    // superblock copy (or at the group's start).
    const std::uint64_t first = meta_group * per_block;
    const bool sparse = (le32(super, at(ext->fs->s_feature_ro_compat)) &
                         EXT2FS_FEATURE_RO_COMPAT_SPARSE_SUPER) != 0;
    const std::uint64_t block = ext->first_data_block + first * blocks_per_group +
                                (ext_group_has_super(first, sparse) ? 1 : 0);
    desc_at = block * fs->block_size + group % per_block * desc_size;
  } else {
    desc_at = static_cast<std::uint64_t>(ext->groups_offset) + group * desc_size;
  }
  std::array<std::uint8_t, 64> desc{};
  if (!read_fs_bytes(fs, desc_at, std::span(desc).first(desc_size >= 64 ? 64 : 32))) {
    return std::nullopt;
  }
  std::uint64_t table = le32(desc, 8);
  if (wide && desc_size >= 64) {
    table |= std::uint64_t{le32(desc, 40)} << 32;
  }
  std::array<std::uint8_t, 4096> bytes{};
  const std::span<std::uint8_t> inode = std::span(bytes).first(inode_size);
  if (!read_fs_bytes(fs, table * fs->block_size + (meta->addr - 1) % per_group * inode_size,
                     inode)) {
    return std::nullopt;
  }
  // The inode the library read: the same size's low word and link count.
  if (le32(inode, 4) != static_cast<std::uint32_t>(meta->size) ||
      le16(inode, 26) != static_cast<std::uint16_t>(meta->nlink)) {
    return std::nullopt;
  }
  // The extra space's size, and whether a field of it (4 bytes at
  // `offset`) fits there.
  const std::size_t extra_size = inode_size > 128 ? le16(inode, 128) : 0;
  const auto fits = [&](std::size_t offset) -> std::optional<std::size_t> {
    if (offset + 4 <= 128 + extra_size && offset + 4 <= inode_size) {
      return offset;
    }
    return std::nullopt;
  };
  return FileTimes{.modified = ext_time(inode, 0x10, fits(0x88)),
                   .accessed = ext_time(inode, 0x08, fits(0x8C)),
                   .changed = ext_time(inode, 0x0C, fits(0x84)),
                   .created = fits(0x90) ? ext_time(inode, 0x90, fits(0x94)) : std::nullopt,
                   .basis = TimeBasis::utc};
}

}  // namespace

FileTimes times_of(const TSK_FS_INFO* fs, const TSK_FS_FILE* file) {
  const TSK_FS_META* meta = file->meta;
  if (fs->ftype == TSK_FS_TYPE_EXFAT) {
    if (std::optional<FileTimes> kept = exfat_times(fs, meta)) {
      return *kept;
    }
  } else if (TSK_FS_TYPE_ISEXT(fs->ftype)) {
    if (std::optional<FileTimes> kept = ext_times(fs, meta)) {
      return *kept;
    }
  }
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
              .created = ntfs_time(held.subspan(0)),
              .basis = TimeBasis::utc};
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
  // FAT and exFAT give no date before 1980: 0 is a zero date, whatever the
  // 10 ms count beside it.
  const bool fat = TSK_FS_TYPE_ISFAT(fs->ftype);
  const auto time = [fat](time_t seconds, std::uint32_t nanoseconds,
                          int kept) -> std::optional<FileTime> {
    if (seconds == 0 && (nanoseconds == 0 || fat)) {
      return std::nullopt;
    }
    return FileTime{.seconds = static_cast<std::int64_t>(seconds),
                    .nanoseconds = kept > 0 ? nanoseconds : 0,
                    .digits = kept};
  };
  FileTimes times{.modified = time(meta->mtime, meta->mtime_nano, digits),
                  .accessed = time(meta->atime, meta->atime_nano, fat ? 0 : digits),
                  .changed = time(meta->ctime, meta->ctime_nano, digits),
                  .created = time(meta->crtime, meta->crtime_nano, created_digits),
                  .basis = fat ? TimeBasis::fat_zone : TimeBasis::utc};
  if (times.accessed && fs->ftype != TSK_FS_TYPE_EXFAT && fat) {
    // FAT keeps the access day alone, which the library gives as that
    // day's local midnight: the day is read back in the same zone.
    const auto local = static_cast<time_t>(times.accessed->seconds);
    std::tm day{};
    if (localtime_r(&local, &day) != nullptr) {
      times.accessed = FileTime{
          .seconds = days_from_civil(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday) * 86400,
          .date_only = true};
    }
  }
  return times;
}

std::string use_fat_timezone(const std::string& zone, FatZone& in_use) {
  if (zone.empty()) {
    // The zone mktime() reads in: TZ's (a name, or a file's path such as
    // the ":/etc/localtime" the scanner sets when TZ is unset), else the
    // file /etc/localtime.
    const char* tz = std::getenv("TZ");
    std::string name = tz == nullptr ? "/etc/localtime" : tz + (*tz == ':' ? 1 : 0);
    const bool system_file = name == "/etc/localtime";
    const std::string from =
        system_file ? "/etc/localtime on this computer" : "TZ on this computer";
    if (name.empty()) {
      in_use = {.name = "UTC", .from = from};
      return {};
    }
    std::error_code failed;
    if (name.starts_with('/')) {
      // A zone file: named by the zoneinfo entry it links to, if it does.
      const bool file = std::filesystem::is_regular_file(name, failed);
      const std::string target = std::filesystem::read_symlink(name, failed).string();
      const std::size_t named = failed ? std::string::npos : target.find("zoneinfo/");
      if (!file) {
        // glibc reads UTC when the file is not there (a link to nothing).
        in_use = {.name = "UTC", .from = from + " names no zone file (" + name + "): UTC"};
        return {};
      }
      if (named != std::string::npos) {
        name = target.substr(named + 9);
      }
    } else if (name.find("..") != std::string::npos ||
               !std::filesystem::is_regular_file("/usr/share/zoneinfo/" + name, failed)) {
      // Not a zone's name: a POSIX rule ("EST5EDT", "<+03>-3") or, if it is
      // none, nothing glibc knows, which it reads as UTC.
      const std::regex POSIX_RULE(
          "(?:[A-Za-z]{3,}|<[A-Za-z0-9+-]{3,}>)[+-]?[0-9]{1,2}(?::[0-9]{2}){0,2}"
          "(?:(?:[A-Za-z]{3,}|<[A-Za-z0-9+-]{3,}>)(?:[+-]?[0-9]{1,2}(?::[0-9]{2}){0,2})?"
          "(?:,[^,]+,[^,]+)?)?");
      if (!std::regex_match(name, POSIX_RULE)) {
        in_use = {.name = "UTC", .from = from + " names no zone (" + name + "): UTC"};
        return {};
      }
    }
    in_use = {.name = name, .from = from};
    return {};
  }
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
  in_use = {.name = zone, .from = "option --fat-timezone"};
  return {};
}

}  // namespace vauldry::scan
