/*
 * Loads libyal libraries into separate namespaces, looks up their calls, turns their errors into
 * one line of text, and lets them read from a ByteSource. Loaded libraries sit in a table guarded
 * by a mutex and are not unloaded. For reading, libyal_byte_handle wraps a ByteSource in a
 * ByteInput and gives libbfio the callbacks below, which get that ByteInput back as their io
 * handle. Once the handle is initialised it owns the ByteInput, and freeing the handle frees both.
 */
#include "scan/sources/libyal_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace vauldry::scan {
namespace {

// libbfio's types, as its header declares them (not included here: each
// library's own header declares its own copy).
using BfioError = std::intptr_t;
using BfioHandle = std::intptr_t;

using FreeIo = int (*)(std::intptr_t**, BfioError**);
using CloneIo = int (*)(std::intptr_t**, std::intptr_t*, BfioError**);
using OpenIo = int (*)(std::intptr_t*, int, BfioError**);
using CloseIo = int (*)(std::intptr_t*, BfioError**);
using ReadIo = ssize_t (*)(std::intptr_t*, std::uint8_t*, std::size_t, BfioError**);
using WriteIo = ssize_t (*)(std::intptr_t*, const std::uint8_t*, std::size_t, BfioError**);
using SeekIo = off64_t (*)(std::intptr_t*, off64_t, int, BfioError**);
using ExistsIo = int (*)(std::intptr_t*, BfioError**);
using IsOpenIo = int (*)(std::intptr_t*, BfioError**);
using SizeIo = int (*)(std::intptr_t*, std::uint64_t*, BfioError**);
using HandleInitialize = int(BfioHandle**, std::intptr_t*, FreeIo, CloneIo, OpenIo, CloseIo, ReadIo,
                             WriteIo, SeekIo, ExistsIo, IsOpenIo, SizeIo, std::uint8_t,
                             BfioError**);
using HandleOpen = int(BfioHandle*, int, BfioError**);
using HandleFree = int(BfioHandle**, BfioError**);
using ErrorFree = void(BfioError**);

// libbfio's flag for a handle that owns its io handle, and its access flag
// for reading.
constexpr std::uint8_t BFIO_FLAG_IO_HANDLE_MANAGED = 0x01;
constexpr int BFIO_ACCESS_READ = 0x01;

// One handle's bytes, and where the library stands in them.
struct ByteInput {
  ByteSource source;
  // Moved by read_input and seek_input; it may lie past the end but is never negative.
  std::int64_t at = 0;
};

// The library sees the pointer as an opaque intptr_t pointer and hands it back unchanged; it does
// not point at an integer.
ByteInput* input_of(std::intptr_t* io_handle) {
  return reinterpret_cast<ByteInput*>(io_handle);
}

int free_input(std::intptr_t** io_handle, BfioError**) {
  delete input_of(*io_handle);
  *io_handle = nullptr;
  return 1;
}

// The copy starts at the source's position and moves on its own from there, though both read
// through copies of the same function.
int clone_input(std::intptr_t** destination, std::intptr_t* source, BfioError**) {
  auto* copy = new (std::nothrow) ByteInput(*input_of(source));
  *destination = reinterpret_cast<std::intptr_t*>(copy);
  return copy != nullptr ? 1 : -1;
}

int open_input(std::intptr_t*, int access, BfioError**) {
  // Refuses any access bit other than reading: 0x01 leaves 0 and passes, 0x03 leaves 0x02 and
  // fails.
  return (access & ~BFIO_ACCESS_READ) == 0 ? 1 : -1;
}

// There is nothing to close: the bytes stay readable until free_input deletes them. For this
// callback 0 is the success value, not 1.
int close_input(std::intptr_t*, BfioError**) {
  return 0;
}

ssize_t read_input(std::intptr_t* io_handle, std::uint8_t* buffer, std::size_t size, BfioError**) {
  ByteInput& input = *input_of(io_handle);
  // At or past the end the read gives 0 bytes, which means end of data and not a failure; it also
  // keeps the subtraction below above zero.
  if (input.at >= input.source.size) {
    return 0;
  }
  // Cuts the request at the end of the source: with a size of 1000 and the position at 900, a
  // request for 512 bytes asks for 100.
  const auto wanted = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(size), input.source.size - input.at));
  const std::int64_t got = input.source.read_at(input.at, {buffer, wanted});
  if (got < 0) {
    return -1;
  }
  // Moves on by what was delivered, not by what was asked, so the next read continues after a
  // short one.
  input.at += got;
  return static_cast<ssize_t>(got);
}

ssize_t write_input(std::intptr_t*, const std::uint8_t*, std::size_t, BfioError**) {
  return -1;  // evidence is never written
}

// Accepts a position past the end, where reads then give 0 bytes, and refuses one before the start
// without moving. With a size of 1000, -100 from SEEK_END gives 900.
off64_t seek_input(std::intptr_t* io_handle, off64_t offset, int whence, BfioError**) {
  ByteInput& input = *input_of(io_handle);
  std::int64_t to = offset;
  if (whence == SEEK_CUR) {
    to += input.at;
  } else if (whence == SEEK_END) {
    to += input.source.size;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if (to < 0) {
    return -1;
  }
  input.at = to;
  return to;
}

int input_exists(std::intptr_t*, BfioError**) {
  return 1;
}

// A ByteInput has no closed state, so it counts as open from the moment it is made.
int input_is_open(std::intptr_t*, BfioError**) {
  return 1;
}

int input_size(std::intptr_t* io_handle, std::uint64_t* size, BfioError**) {
  *size = static_cast<std::uint64_t>(input_of(io_handle)->source.size);
  return 1;
}

}  // namespace

void* load_libyal(const char* soname, std::string& problem) {
  struct Loaded {
    void* library = nullptr;
    std::string problem;
  };
  static std::mutex lock;
  static std::map<std::string, Loaded, std::less<>> loaded;
  // Held during the load as well, so two threads asking for the same library cannot each use up a
  // namespace on it.
  const std::lock_guard held(lock);
  auto found = loaded.find(std::string_view(soname));
  if (found == loaded.end()) {
    Loaded once;
    // RTLD_NOW resolves the library's symbols at once, so a missing one fails here with a message
    // and not later in the middle of a read.
    once.library = dlmopen(LM_ID_NEWLM, soname, RTLD_NOW | RTLD_LOCAL);
    if (once.library == nullptr) {
      const char* words = dlerror();
      once.problem = words != nullptr ? words : soname;
    }
    // A failure is stored too: later requests get null and the same words without another attempt.
    found = loaded.emplace(soname, std::move(once)).first;
  }
  problem = found->second.problem;
  return found->second.library;
}

void* libyal_call(void* library, const char* name) {
  // Passing null on as null lets bind_libyal simply report false for a library that was not
  // loaded.
  return library != nullptr ? dlsym(library, name) : nullptr;
}

// Takes the error by reference and always leaves it null, so the caller can use the same variable
// for its next call. Callers also use it just to free an error, ignoring the text.
std::string libyal_error(void* library, const char* prefix, void*& error,
                         const std::string& fallback) {
  if (error == nullptr) {
    return fallback;
  }
  using Sprint = int(void*, char*, std::size_t);
  using Free = void(void**);
  Sprint* sprint = nullptr;
  Free* free = nullptr;
  bind_libyal(library, (std::string(prefix) + "_error_backtrace_sprint").c_str(), sprint);
  bind_libyal(library, (std::string(prefix) + "_error_free").c_str(), free);
  std::string words;
  // A library without this call leaves `words` empty, and the result is then the fallback.
  if (sprint != nullptr) {
    char text[2048] = {};
    if (sprint(error, text, sizeof text) > 0) {
      words = text;
    }
  }
  if (free != nullptr) {
    free(&error);
  }
  error = nullptr;
  // One line: the library gives a line per call level, outermost first.
  std::string line;
  for (const char c : words) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then be
    // taken for a control character; UTF-8 text passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      // Adds one separator for a run of line breaks, since after "; " the line ends in a space:
      // "open failed\r\nno such file\n" becomes "open failed; no such file; " and the loop below
      // trims the end.
      if (!line.empty() && line.back() != ' ') {
        line += "; ";
      }
    } else {
      line += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) {
    line.pop_back();
  }
  return line.empty() ? fallback : line;
}

namespace {

// The call that frees a libbfio error: libbfio's own, or, in a library
// whose copy of libbfio does not export it (libvslvm's), libcerror's, whose
// errors libbfio's are.
ErrorFree* bfio_error_free(void* library) {
  ErrorFree* free_error = nullptr;
  if (!bind_libyal(library, "libbfio_error_free", free_error)) {
    bind_libyal(library, "libcerror_error_free", free_error);
  }
  return free_error;
}

}  // namespace

void* libyal_byte_handle(void* library, ByteSource source) {
  HandleInitialize* initialize = nullptr;
  HandleOpen* open = nullptr;
  HandleFree* free = nullptr;
  ErrorFree* free_error = bfio_error_free(library);
  // All calls are looked up before anything is allocated, so a missing one needs no cleanup.
  if (!bind_libyal(library, "libbfio_handle_initialize", initialize) ||
      !bind_libyal(library, "libbfio_handle_open", open) ||
      !bind_libyal(library, "libbfio_handle_free", free) || free_error == nullptr) {
    return nullptr;
  }
  auto* input = new (std::nothrow) ByteInput{.source = std::move(source)};
  if (input == nullptr) {
    return nullptr;
  }
  BfioHandle* handle = nullptr;
  BfioError* error = nullptr;
  if (initialize(&handle, reinterpret_cast<std::intptr_t*>(input), free_input, clone_input,
                 open_input, close_input, read_input, write_input, seek_input, input_exists,
                 input_is_open, input_size, BFIO_FLAG_IO_HANDLE_MANAGED, &error) != 1) {
    free_error(&error);
    // The library takes over `input` only when initialising succeeds, so here it is still ours to
    // delete.
    delete input;
    return nullptr;
  }
  if (open(handle, BFIO_ACCESS_READ, &error) != 1) {
    free_error(&error);
    // From here on the handle owns `input` and frees it through free_input; deleting it here as
    // well would free it twice.
    free(&handle, &error);
    free_error(&error);
    return nullptr;
  }
  return handle;
}

// Does nothing for a null handle and sets the handle to null after freeing, so a second call is
// harmless. A library handle that reads through it must be closed first, as OpenGroup's destructor
// does.
void free_libyal_byte_handle(void* library, void*& handle) {
  HandleFree* free = nullptr;
  ErrorFree* free_error = bfio_error_free(library);
  if (handle == nullptr || !bind_libyal(library, "libbfio_handle_free", free) ||
      free_error == nullptr) {
    return;
  }
  auto* bfio = static_cast<BfioHandle*>(handle);
  BfioError* error = nullptr;
  free(&bfio, &error);
  free_error(&error);
  handle = nullptr;
}

}  // namespace vauldry::scan
