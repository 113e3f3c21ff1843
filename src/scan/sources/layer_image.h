// A volume that a library decodes below the file system (a qcow2 disk, a
// differencing VHD's chain, a shadow copy store, an LVM logical volume, a
// BitLocker volume), offered to The Sleuth Kit as an image of its own, and
// the handle its files are read through.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "scan/records/provenance.h"
#include "scan/sources/image_reading.h"
#include "scan/sources/libyal_library.h"

namespace vauldry::scan {

// An image of its own over `bytes`, or null. The libraries behind are not
// thread-safe, and volumes of one (the logical volumes of a group, the
// stores of a volume) share its handle: every read takes `lock`, which the
// volumes of one handle share. `keep` is held until the image is closed
// (the library's handles, the image read through).
TSK_IMG_INFO* open_layer_image(ByteSource bytes, std::shared_ptr<std::mutex> lock,
                               std::shared_ptr<const void> keep);

// Whether `image` is one open_layer_image made, whose reads it serialises
// itself.
bool serialises_reads(const TSK_IMG_INFO* image);

// The bytes [offset, offset + size) of an open image (a partition, a
// volume), for a library to read through.
ByteSource image_range(std::shared_ptr<const ImageHandle> image, std::int64_t offset,
                       std::int64_t size);

// A handle for a layer's image (`opened`, from open_layer_image or the
// library) inside the image file `image_path`: the layers its files lie
// in, read through a reader that fails once `stop` says so.
std::shared_ptr<ImageHandle> layer_handle(TSK_IMG_INFO* opened, std::string image_path,
                                          LayerChain layers, std::function<int()> stop);

}  // namespace vauldry::scan
