// Disk images as a source of files: the image (raw, split raw, E01, VMDK,
// VHD) is opened through The Sleuth Kit, its volume system walked partition
// by partition (or the file system at its start opened), and each file
// system walked from its root: allocated and deleted names alike, orphan
// files, and every named data stream of an NTFS file as a file of its own.
// Each directory's entries come in byte order of their names, depth first,
// as in the walk of a folder.
//
// A file's two reads are mapped through its data runs to the few image
// bytes they need, read straight from the image (no read-ahead cache);
// data the library must decode (compressed, encrypted) is read through the
// library with a file handle of the reading thread's own. What cannot be
// read (an image, a partition, a directory, a file) gives a task that
// carries the library's reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scan/records/image_facts.h"
#include "scan/sources/carving.h"
#include "scan/sources/file_reader.h"
#include "scan/sources/walk.h"

namespace vauldry::scan {

// Whether this build reads disk images (the Windows build does not).
bool images_supported();

// The image libraries this build reads with and their versions, for the
// case record: ("libtsk", "4.11.1"), ("libewf", ...); none without images.
std::vector<std::pair<std::string, std::string>> image_library_versions();

// Makes ZONE (an IANA name, or UTC) the zone FAT's local times are read in,
// or, when it is empty, names this computer's (TZ, else /etc/localtime);
// says which in `in_use`, or gives why not. Before the scan's threads start.
std::string use_fat_timezone(const std::string& zone, FatZone& in_use);

// Why `--image` cannot be used here, for the usage error.
inline constexpr const char* IMAGES_UNAVAILABLE =
    "--image is not available in this build (see the README)";

// Expands one image into tasks, in order: partitions in table order, then
// each file system's files, then, with `carve`, the pictures carved from its
// free space; a partition or an image without a file system the library
// recognises is an error, or with `carve` carved whole, as is unpartitioned
// space. False when `emit` stopped the walk or the stop came;
// `state.skipped` counts the names left out (a deleted name whose metadata a
// live file has taken over, what is neither a file nor a directory).
bool expand_image(const std::string& image, const CarveOptions& carve, WalkState& state,
                  const FileAccess& access, const EmitTask& emit);

// The files an image set is read from: its segments (a split raw or EWF
// set), a VMDK descriptor's extents, or the image alone; and those of the
// parent a layer names (a differencing VHD's, a VMDK's parentFileNameHint,
// a qcow backing file), looked for from the layer's folder as a reader
// looks for them, and so on up the chain; for keeping the scan's own
// output off them.
std::vector<std::string> image_set_files(const std::string& image);

// Whether a file at `path` would be taken for a segment of the set that
// `image` starts, were it there: in the image's folder, under the image's
// name, with a suffix of the set's counter (a split raw set's ".000" or
// ".aa" of the same width, an EWF set's ".E01" to ".EZZ"); for keeping the
// scan's own output out of the set.
bool takes_segment_name(const std::string& image, const std::string& path);

// How many files an image set is read from, by the names its segments take,
// without opening it (the library's open would leave the memory of its
// cache to the scan): for the descriptors the set will hold.
std::size_t image_set_size(const std::string& image);

struct ImageFile;

// Reads a file of an image for a task: gives `use` its reader (or why it
// cannot be read) and its origin.
void with_image_file(const ImageFile& file, const TaskFileUse& use);

}  // namespace vauldry::scan
