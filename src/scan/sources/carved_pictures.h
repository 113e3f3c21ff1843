// Pictures carved from an image's free space as a source (carving.h finds
// them): read as a stretch of the image from their header on, in the layers
// image → file system → carved range.
#pragma once

#include "scan/records/provenance.h"
#include "scan/sources/file_reader.h"

namespace vauldry::scan {

struct ImageFile;
struct ImageOrigin;

extern const SourceKind CARVED_PICTURES;

// The layers of a carved picture: the image (`image`), the file system
// whose free space held it (`fs_offset`), and the range (`inode` and
// `stream` null, `deleted` false, then `offset` of its header and `carved`).
LayerChain carved_picture_layers(const ImageOrigin& origin, LayerChain within = nullptr);

// The CSV columns of the carved range's own facts (--carve): a record that
// is not carved says `carved` false, in JSON Lines too.
inline constexpr LayerColumn CARVED_COLUMNS[] = {{"offset"}, {"carved", "false"}};

}  // namespace vauldry::scan
