/*
 * Presents bytes decoded from a volume to The Sleuth Kit as an image of its own, so that the
 * library's calls can work on it. The library calls back into the read function here, which checks
 * the range, takes the caller's mutex and asks the byte source. Such a source can be a window onto
 * another open image, so layers can stack. The opened record owns its source, its share of the
 * mutex and whatever must outlive it, until the library closes it.
 */
#include "scan/sources/layer_image.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace vauldry::scan {
namespace {

// The record the library is given: its own first, so the image's record
// is where this one starts.
struct LayerImage {
  TSK_IMG_INFO info;
  // Plain pointers keep the struct standard-layout, which the casts between it and its first
  // member rely on.
  ByteSource* bytes;
  std::shared_ptr<std::mutex>* lock;
  std::shared_ptr<const void>* keep;
};

ssize_t read_layer(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t length) {
  const auto& layer = *reinterpret_cast<LayerImage*>(image);
  if (offset < 0 || offset >= layer.bytes->size) {
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ_OFF);
    tsk_error_set_errstr("offset %lld is past the volume's end", static_cast<long long>(offset));
    return -1;
  }
  // Cut at the volume's end: with 1000 bytes, a read of 512 at 900 asks for 100. The check above
  // leaves at least one.
  const auto wanted = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(length), layer.bytes->size - offset));
  std::int64_t got = 0;
  {
    // The mutex is shared, so layers given the same one take turns; it must not be null.
    const std::lock_guard held(**layer.lock);
    got = layer.bytes->read_at(offset, {reinterpret_cast<std::uint8_t*>(buffer), wanted});
  }
  if (got < 0) {
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("the volume's bytes at %lld cannot be read",
                         static_cast<long long>(offset));
    return -1;
  }
  return static_cast<ssize_t>(got);
}

void close_layer(TSK_IMG_INFO* image) {
  auto* layer = reinterpret_cast<LayerImage*>(image);
  delete layer->bytes;
  delete layer->lock;
  delete layer->keep;
  pthread_mutex_destroy(&image->cache_lock.mutex);
  delete layer;
}

void print_layer(TSK_IMG_INFO*, FILE* out) {
  std::fputs("a volume decoded below the file system\n", out);
}

}  // namespace

TSK_IMG_INFO* open_layer_image(ByteSource bytes, std::shared_ptr<std::mutex> lock,
                               std::shared_ptr<const void> keep) {
  // Taken before the move below empties `bytes`.
  const std::int64_t size = bytes.size;
  auto* layer = new (std::nothrow) LayerImage{};
  auto* held_bytes = new (std::nothrow) ByteSource(std::move(bytes));
  auto* held_lock = new (std::nothrow) std::shared_ptr<std::mutex>(std::move(lock));
  auto* held_keep = new (std::nothrow) std::shared_ptr<const void>(std::move(keep));
  TSK_IMG_INFO* image = nullptr;
  if (layer != nullptr && held_bytes != nullptr && held_lock != nullptr && held_keep != nullptr &&
      size > 0) {
    layer->bytes = held_bytes;
    layer->lock = held_lock;
    layer->keep = held_keep;
    image = tsk_img_open_external(layer, size, 512, read_layer, close_layer, print_layer);
  }
  // Nothing took ownership, so all four are freed here (deleting null does nothing); the error
  // state is cleared, so null comes back without a library reason.
  if (image == nullptr) {
    tsk_error_reset();
    delete held_bytes;
    delete held_lock;
    delete held_keep;
    delete layer;
  }
  return image;
}

// Known by its read callback, which only images opened here carry.
bool serialises_reads(const TSK_IMG_INFO* image) {
  return image != nullptr && image->read == read_layer;
}

ByteSource image_range(std::shared_ptr<const ImageHandle> image, std::int64_t offset,
                       std::int64_t size) {
  return {
      .read_at =
          [image = std::move(image), offset, size](std::int64_t at, std::span<std::uint8_t> into) {
            // Outside the range is an end of data, not an error as in `read_layer`.
            if (at < 0 || at >= size) {
              return std::int64_t{0};
            }
            const auto wanted = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(into.size()), size - at));
            return read_image(*image, offset + at, into.first(wanted));
          },
      .size = size};
}

std::shared_ptr<ImageHandle> layer_handle(TSK_IMG_INFO* opened, std::string image_path,
                                          LayerChain layers, std::function<int()> stop) {
  auto handle = std::make_shared<ImageHandle>();
  handle->opened = opened;
  handle->path = std::move(image_path);
  handle->layers = std::move(layers);
  read_until_stopped(*handle, std::move(stop));
  return handle;
}

}  // namespace vauldry::scan
