/*
 * Builds the provenance layers of a carved picture from its origin, whether a scan task carries
 * that origin or a caller passes it directly; reading the bytes is left to open_image_file.
 */
#include "scan/sources/carved_pictures.h"

#include <string>
#include <utility>

#include "scan/sources/image_files.h"
#include "scan/sources/image_reading.h"
#include "scan/sources/image_source.h"

namespace vauldry::scan {
namespace {

LayerChain carved_task_layers(const ScanTask& task) {
  const ImageFile& file = image_file_of(task);
  return carved_picture_layers(file.origin, volume_layers(file));
}

}  // namespace

const SourceKind CARVED_PICTURES{
    .name = "carved pictures", .open = open_image_file, .layers = carved_task_layers};

LayerChain carved_picture_layers(const ImageOrigin& origin, LayerChain within) {
  LayerFact carved = flag_fact("carved", true);
  carved.shown = Shown::mark;
  // Without an offset this text says byte 0, while the `offset` fact below stays null; 4096 gives
  // "at byte 4096 of the image".
  carved.text = "at byte " + std::to_string(origin.offset.value_or(0)) + " of the image";
  return add_layer(
      image_and_file_system_layers(origin, std::move(within)), "carved",
      {number_fact("inode", std::nullopt), flag_fact("deleted", false),
       text_fact("stream", std::nullopt), number_fact("offset", origin.offset), std::move(carved)});
}

}  // namespace vauldry::scan
