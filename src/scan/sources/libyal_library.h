// The libyal libraries the layers below a file system are read with
// (libqcow, libvhdi, libvshadow, libvslvm, libbde), each loaded in a
// link-map namespace of its own, where its symbols are its own: libyal's
// libraries (libewf, which The Sleuth Kit links, among them) each export
// their own copies of the helper libraries they share (libcdata,
// libcerror, libbfio), of other versions, and whichever is loaded first
// would serve every one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vauldry::scan {

// Loads the library `soname` ("libvshadow.so.1") for the run, the first
// time it is asked for; gives null and why not. A process has few
// namespaces to give (glibc: 16), so each library is loaded once and stays.
void* load_libyal(const char* soname, std::string& problem);

// The call `name` of a loaded library, or null.
void* libyal_call(void* library, const char* name);

// Binds `call` to the library's call of the same name; false when the
// library lacks it.
template <typename Call>
bool bind_libyal(void* library, const char* name, Call*& call) {
  call = reinterpret_cast<Call*>(libyal_call(library, name));
  return call != nullptr;
}

// The words of a libyal error (`prefix`: the library's, "libvshadow"), on
// one line, the innermost cause last; frees the error. `fallback` when
// there is none.
std::string libyal_error(void* library, const char* prefix, void*& error,
                         const std::string& fallback);

// Bytes a library reads through its libbfio: a positioned reader (bytes
// delivered, or -1 with errno) and the size.
struct ByteSource {
  std::function<std::int64_t(std::int64_t offset, std::span<std::uint8_t> into)> read_at;
  std::int64_t size = 0;
};

// A libbfio handle over `source`, made with the libbfio that `library`
// reads through (its own copy, or the one it was linked with), opened
// for reading. Null when it cannot be made.
void* libyal_byte_handle(void* library, ByteSource source);

// Frees such a handle.
void free_libyal_byte_handle(void* library, void*& handle);

}  // namespace vauldry::scan
