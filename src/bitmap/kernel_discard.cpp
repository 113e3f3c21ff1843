#include "kernel_discard.h"

#include <algorithm>

#if VAULDRY_KERNEL_SKIP
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vauldry {

#if VAULDRY_KERNEL_SKIP
namespace {

// One sendfile or splice call moves at most this much.
constexpr std::int64_t KERNEL_CHUNK_SIZE = std::int64_t{1} << 30;

// Names the get area of any stream buffer. Pointers to these protected
// members may be formed through a derived class and applied to the base.
struct GetArea : std::streambuf {
  static std::int64_t buffered(std::streambuf& buffer) {
    return (buffer.*&GetArea::egptr)() - (buffer.*&GetArea::gptr)();
  }
  static void consume(std::streambuf& buffer, std::int64_t count) {
    (buffer.*&GetArea::gbump)(static_cast<int>(count));
  }
};

bool kernel_refuses(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ESPIPE ||
         error == EAGAIN || error == EBADF;
}

struct KernelDiscard {
  std::int64_t passed = 0;  // bytes the descriptor moved forward
  bool met_end = false;     // the source ended (or failed) before `count`
};

// Passes up to `count` bytes of `fd` to /dev/null, stopping early where the
// kernel refuses the descriptor.
KernelDiscard discard_in_kernel(int fd, std::int64_t count) {
  KernelDiscard result;
  const int saved_errno = errno;
  struct stat status {};
  const int sink =
      count > 0 && fstat(fd, &status) == 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (sink < 0) {
    errno = saved_errno;
    return result;
  }
  const bool from_pipe = S_ISFIFO(status.st_mode);
  while (result.passed < count) {
    const auto step = static_cast<std::size_t>(std::min(count - result.passed, KERNEL_CHUNK_SIZE));
    const ssize_t moved = from_pipe ? splice(fd, nullptr, sink, nullptr, step, SPLICE_F_MOVE)
                                    : sendfile(sink, fd, nullptr, step);
    if (moved > 0) {
      result.passed += moved;
    } else if (moved == 0) {
      result.met_end = true;
      break;
    } else if (errno != EINTR) {
      // A read error counts as the end; a refusal leaves the rest to reads,
      // and errno as it was.
      result.met_end = !kernel_refuses(errno);
      if (!result.met_end) {
        errno = saved_errno;
      }
      break;
    }
  }
  close(sink);
  return result;
}

}  // namespace

std::int64_t skip_through_kernel(std::istream& in, std::int64_t count) {
  auto* file = dynamic_cast<DescriptorBuffer*>(in.rdbuf());
  if (file == nullptr || !in || count <= 0) {
    return 0;
  }
  // The stream's buffer holds bytes already read from the descriptor: they
  // come first, and taking them must not make the buffer read ahead again.
  const std::int64_t buffered = std::min(count, GetArea::buffered(*file));
  GetArea::consume(*file, buffered);
  const KernelDiscard kernel = discard_in_kernel(file->fd(), count - buffered);
  if (kernel.met_end) {
    in.setstate(std::ios::eofbit | std::ios::failbit);
  }
  return buffered + kernel.passed;
}

#else

std::int64_t skip_through_kernel(std::istream&, std::int64_t) {
  return 0;
}

#endif

}  // namespace vauldry
