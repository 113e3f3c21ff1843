/*
 * Says where a file of a disk image lies as a chain of layers, from the image through its file
 * system to the file, and hands the opening of such files to with_image_file. Each layer is built
 * around the chain outside it, so the functions are called from the outside in. IMAGE_FILES joins
 * both halves for tasks whose item is an ImageFile.
 */
#include "scan/sources/image_files.h"

#include <memory>
#include <optional>
#include <utility>

#include "scan/sources/image_reading.h"
#include "scan/sources/image_source.h"

namespace vauldry::scan {
namespace {

// Adds the file's layer to the chain kept on its open file system when that chain was made for the
// same byte offset; otherwise builds the outer layers anew from the origin. A file without a file
// system handle, such as a carved picture, takes the second way.
LayerChain image_file_task_layers(const ScanTask& task) {
  const ImageFile& file = image_file_of(task);
  // The file system's layers are made once, for all its files.
  const bool shared = file.fs && file.fs->layers && file.origin.fs_offset &&
                      static_cast<std::int64_t>(*file.origin.fs_offset) == file.fs->fs->offset;
  return shared ? file_layer(file.fs->layers, file.origin)
                : file_layer(image_and_file_system_layers(file.origin, volume_layers(file)),
                             file.origin);
}

}  // namespace

LayerChain volume_layers(const ImageFile& file) {
  // Null makes image_and_file_system_layers begin with the image's own path instead.
  return file.image ? file.image->layers : nullptr;
}

LayerChain image_layer(const std::string& image) {
  LayerFact path = path_fact("image", image);
  path.shown = Shown::row;
  path.label = "Image";
  return add_layer({}, "image", {std::move(path)});
}

const ImageFile& image_file_of(const ScanTask& task) {
  // The cast is unchecked: the item must be an ImageFile, and the reference lasts only as long as
  // something holds that item.
  return *static_cast<const ImageFile*>(task.item.get());
}

void open_image_file(const ScanTask& task, const FileAccess&, const TaskFileUse& use) {
  with_image_file(image_file_of(task), use);
}

const SourceKind IMAGE_FILES{
    .name = "files of disk images", .open = open_image_file, .layers = image_file_task_layers};

LayerChain image_and_file_system_layers(const ImageOrigin& origin, LayerChain within) {
  LayerFact fs_offset = number_fact("fs_offset", origin.fs_offset);
  fs_offset.shown = Shown::row;
  fs_offset.label = "File system at";
  fs_offset.before = "byte ";
  // The partition of the image's volume system that holds it, numbered as
  // mmls numbers its entries (and as its path's "volN" says); none for an
  // unpartitioned image or a layer's volume.
  const Partition* partition = origin.partition.get();
  // Without a partition the three facts stay in the list with no value, so the layer has the same
  // facts in the same order.
  LayerFact number = number_fact(
      "partition", partition != nullptr ? std::optional(partition->number) : std::nullopt);
  number.shown = Shown::row;
  number.label = "Partition";
  LayerFact type = text_fact("partition_type",
                             partition != nullptr ? std::optional(partition->type) : std::nullopt);
  // The label is the name of the fact this text joins, "partition", not that fact's row label,
  // "Partition".
  type.shown = Shown::joined;
  type.label = "partition";
  type.before = ", ";
  LayerFact start = number_fact(
      "partition_start", partition != nullptr ? std::optional(partition->start) : std::nullopt);
  start.shown = Shown::joined;
  start.label = "partition";
  start.before = ", from sector ";
  return std::make_shared<const Layer>(
      Layer{.outer = within ? std::move(within) : image_layer(origin.image),
            .kind = "file system",
            .facts = {std::move(fs_offset), std::move(number), std::move(type), std::move(start)},
            .path = origin.fs_path});
}

LayerChain file_layer(LayerChain file_system, const ImageOrigin& origin) {
  LayerFact inode = number_fact("inode", origin.inode);
  inode.shown = Shown::row;
  inode.label = "Inode";
  inode.dfxml = "inode";
  LayerFact deleted = flag_fact("deleted", origin.deleted);
  deleted.shown = Shown::mark;
  deleted.dfxml = "alloc";
  // DFXML's alloc says the opposite of `deleted`: a deleted file has alloc false.
  deleted.dfxml_inverse = true;
  LayerFact stream = text_fact("stream", origin.stream);
  stream.shown = Shown::joined;
  stream.label = "inode";
  stream.before = ", stream ";
  std::vector<LayerFact> facts{std::move(inode), std::move(deleted), std::move(stream)};
  if (origin.volume_label) {
    // Said only where it is so: the entry hides its data from a listing.
    LayerFact label = flag_fact("volume_label", true);
    label.shown = Shown::mark;
    label.text = "a FAT entry with the volume-label bit, which hides it from a listing";
    facts.push_back(std::move(label));
  }
  return add_layer(std::move(file_system), "file", std::move(facts));
}

LayerChain image_file_layers(const ImageOrigin& origin) {
  // With no `within`, the chain starts at origin.image, so the layers of a volume decoded inside
  // the image are not in it.
  return file_layer(image_and_file_system_layers(origin), origin);
}

}  // namespace vauldry::scan
