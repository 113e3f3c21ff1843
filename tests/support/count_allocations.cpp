// A preload shim for the benches and the tests: counts the process's heap
// allocations (malloc, calloc, realloc, and the aligned ones; operator new
// comes through malloc) and writes the count to the file
// $COUNT_ALLOCATIONS_TO at exit.
//
//   c++ -O2 -shared -fPIC -o count_allocations.so tests/support/count_allocations.cpp
//   COUNT_ALLOCATIONS_TO=count LD_PRELOAD=./count_allocations.so vauldry-scan ...
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

}  // extern "C"

namespace {

std::atomic<unsigned long> allocations{0};

void counted() {
  allocations.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((destructor)) void report() {
  const char* path = std::getenv("COUNT_ALLOCATIONS_TO");
  if (path == nullptr) {
    return;
  }
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%lu\n", allocations.load());
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line, static_cast<std::size_t>(length)) < 0) {
      std::perror(path);
    }
    close(fd);
  }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  counted();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  counted();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  counted();
  return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  counted();
  *block = __libc_memalign(alignment, size);
  return *block == nullptr ? ENOMEM : 0;
}

}  // extern "C"
