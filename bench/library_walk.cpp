// The library's own floor for an image walk that could read its files:
// fls -r -p's walk (every name, deleted and orphan ones too, with its full
// path printed), plus each regular file's data attribute loaded, as a scan
// needs it to find the file's bytes.
//
//   library_walk IMAGE
#include <tsk/libtsk.h>

#include <cstdio>

namespace {

TSK_WALK_RET_ENUM visit(TSK_FS_FILE* file, const char* path, void*) {
  if (file->meta != nullptr && file->meta->type == TSK_FS_META_TYPE_REG) {
    if (tsk_fs_file_attr_get(file) == nullptr) {
      tsk_error_reset();
    }
  }
  std::printf("%s%s\n", path, file->name->name);
  return TSK_WALK_CONT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: library_walk IMAGE\n");
    return 2;
  }
  TSK_IMG_INFO* image = tsk_img_open_utf8_sing(argv[1], TSK_IMG_TYPE_DETECT, 0);
  TSK_FS_INFO* fs = image == nullptr ? nullptr : tsk_fs_open_img(image, 0, TSK_FS_TYPE_DETECT);
  if (fs == nullptr) {
    tsk_error_print(stderr);
    return 1;
  }
  const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(
      TSK_FS_DIR_WALK_FLAG_RECURSE | TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC);
  const int status = tsk_fs_dir_walk(fs, fs->root_inum, flags, visit, nullptr);
  tsk_fs_close(fs);
  tsk_img_close(image);
  return status == 0 ? 0 : 1;
}
