// Archives and compressed files, through libarchive: zip (Office Open XML
// and OpenDocument files among them), 7z, rar, tar, cpio, cab, xar, ar and
// lone gzip, bzip2, xz, lzma, lzip, zstd, lz4 and compress files (a
// compressed tar is one container). Each regular entry is a member, read
// forward as the library decodes it; a zip's entries are found through its
// central directory, so those that are not pictures are never decoded.
#pragma once

#include "scan/sources/container.h"

namespace vauldry::scan {

extern const ContainerKind ARCHIVES;

// The members' source: each read through the open container.
extern const SourceKind ARCHIVE_MEMBERS;

}  // namespace vauldry::scan
