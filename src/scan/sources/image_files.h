// Files of disk images as a source (image_source.h walks the images): read
// through their image's data runs or the library, in the layers image →
// file system → file.
#pragma once

#include <string>

#include "scan/records/provenance.h"
#include "scan/sources/file_reader.h"

namespace vauldry::scan {

struct ImageFile;
struct ImageOrigin;

// A file of an image, or what of an image could not be read (its reason in
// the file's problem).
extern const SourceKind IMAGE_FILES;

// A task's file of an image, as the walk or the carver found it.
const ImageFile& image_file_of(const ScanTask& task);

// Opens it through its runs or the library (image_reading.h): every kind
// whose items are files of an image reads them so.
void open_image_file(const ScanTask& task, const FileAccess& access, const TaskFileUse& use);

// The layers of a file of an image: the image (`image`), its file system
// (`fs_offset`), the file (`inode`, `deleted`, `stream`).
LayerChain image_file_layers(const ImageOrigin& origin);

// The file's own layer (`inode`, `deleted`, `stream`) inside `file_system`.
LayerChain file_layer(LayerChain file_system, const ImageOrigin& origin);

// The layers every file of an image lies in: the image (or `within`, the
// layers down to the volume a library decoded inside it) and its file
// system.
LayerChain image_and_file_system_layers(const ImageOrigin& origin, LayerChain within = nullptr);

// The image file's own layer.
LayerChain image_layer(const std::string& image);

// The layers down to the volume a file's image handle reads (a shadow copy
// store, a logical volume), or none for the image file itself.
LayerChain volume_layers(const ImageFile& file);

// The CSV columns of those layers (--image).
inline constexpr LayerColumn IMAGE_FILE_COLUMNS[] = {
    {"image"}, {"fs_offset"}, {"inode"}, {"deleted"}, {"stream"}};

// The CSV columns of the partition that holds a file system (--image):
// after every other column, so those keep their places.
inline constexpr LayerColumn PARTITION_COLUMNS[] = {
    {"partition"}, {"partition_type"}, {"partition_start"}};

// The CSV columns of a volume a library decoded inside an image
// (volume_layers.h): the innermost one's.
inline constexpr LayerColumn VOLUME_LAYER_COLUMNS[] = {
    {"volume_kind"}, {"volume"}, {"volume_at"}, {"volume_created"}};

}  // namespace vauldry::scan
