// File times as an image's file system keeps them, to the digit of the
// second it keeps them to.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <optional>
#include <span>

#include "scan/records/scan_record.h"

namespace vauldry::scan {

// An NTFS time (100 ns since 1601, UTC, as a signed count); none for 0,
// which NTFS keeps where it holds no such time.
std::optional<FileTime> ntfs_time(std::span<const std::uint8_t> field);

// A file's times as its file system keeps them. NTFS's come from its
// standard information as stored (the library's conversion keeps 32 bits
// of seconds, so a time before 1970 or after 2106 would come out wrong).
// exFAT's from the file's directory entry, each with the UTC offset it
// carries (the library ignores it); one without a valid offset is local,
// read as FAT's. The ext file systems' from the inode, as the Linux kernel
// reads them: the seconds signed, the epoch bits and nanoseconds of the
// extra fields (the library reads the seconds unsigned, without the epoch
// bits); a nanosecond count of 10^9 or more is dropped, the time given to
// the second. FAT's as the library gives them (local times converted in
// the zone TZ names). A time of 0, or a FAT or exFAT zero date, is one the
// file system does not keep: FAT has no change time, ext2 and ext3 no
// creation time.
FileTimes times_of(const TSK_FS_INFO* fs, const TSK_FS_FILE* file);

}  // namespace vauldry::scan
