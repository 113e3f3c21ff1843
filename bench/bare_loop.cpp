// The floor for the scanner's work, and the page-cache dropper of the cold
// runs.
//
//   bare_loop JOBS TREE [DIGESTED]
//                      a sorted walk of TREE (each folder's names in byte
//                      order), then per file: open, advise random access,
//                      read the 32-byte header and up to 1024 bytes at the
//                      top row, close, and one short line of output; JOBS
//                      threads share the files. The files named in DIGESTED
//                      (a NUL-separated list: the scan's findings) are also
//                      read whole for their MD5, SHA-1 and SHA-256, as the
//                      scan does for its findings.
//   bare_loop --drop   per file of a NUL-separated list on standard input:
//                      drop its pages from the page cache
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

std::uint32_t le(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | at[i];
  }
  return value;
}

void walk(const std::string& folder, std::vector<std::string>& files) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      entries.emplace_back(name, entry->d_type);
    }
  }
  closedir(listing);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, type] : entries) {
    const std::string path = folder + "/" + name;
    if (type == DT_DIR) {
      walk(path, files);
    } else if (type == DT_REG) {
      files.push_back(path);
    }
  }
}

void digest_whole(int fd) {
  EVP_MD_CTX* contexts[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
  const EVP_MD* kinds[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  for (int i = 0; i < 3; ++i) {
    EVP_DigestInit_ex(contexts[i], kinds[i], nullptr);
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  static thread_local std::vector<unsigned char> piece(1 << 20);
  off_t at = 0;
  for (ssize_t got; (got = pread(fd, piece.data(), piece.size(), at)) > 0; at += got) {
    for (EVP_MD_CTX* context : contexts) {
      EVP_DigestUpdate(context, piece.data(), static_cast<std::size_t>(got));
    }
  }
  for (EVP_MD_CTX* context : contexts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
  }
}

// The two reads; false when the file could not be opened or read.
bool two_reads(const std::string& path, bool digested) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) {
    return false;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  unsigned char buffer[1024] = {};
  bool read = pread(fd, buffer, 32, 0) == 32;
  if (read) {
    const std::int64_t width = le(buffer + 18, 2);
    const auto height = static_cast<std::int32_t>(le(buffer + 22, 4));
    const std::int64_t rows = height > 1 ? (height & 0xFFFF) - 1 : 0;
    const std::int64_t offset =
        std::max<std::int64_t>(le(buffer + 10, 4), 32) + rows * ((3 * width + 3) & ~3);
    read = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset)) >= 0;
  }
  if (digested) {
    digest_whole(fd);
  }
  close(fd);
  return read;
}

std::vector<std::string> nul_list(std::istream& in) {
  std::vector<std::string> paths;
  std::string list(std::istreambuf_iterator<char>(in), {});
  for (std::size_t start = 0, end; (end = list.find('\0', start)) != std::string::npos;
       start = end + 1) {
    paths.push_back(list.substr(start, end - start));
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--drop") {
    for (const std::string& path : nul_list(std::cin)) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
      }
    }
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: bare_loop JOBS TREE [DIGESTED] | bare_loop --drop\n";
    return 2;
  }
  const int jobs = std::stoi(argv[1]);
  std::unordered_set<std::string> digested;
  if (argc == 4) {
    std::ifstream list(argv[3], std::ios::binary);
    for (std::string& path : nul_list(list)) {
      digested.insert(std::move(path));
    }
  }
  std::vector<std::string> files;
  walk(argv[2], files);
  std::atomic<std::size_t> next{0};
  std::mutex output;
  std::vector<std::thread> threads;
  for (int i = 0; i < jobs; ++i) {
    threads.emplace_back([&] {
      std::string lines;
      for (std::size_t at; (at = next++) < files.size();) {
        const std::string& path = files[at];
        lines += path;
        lines += two_reads(path, digested.contains(path)) ? ": read\n" : ": error\n";
        if (lines.size() >= 64 * 1024) {
          const std::lock_guard lock(output);
          std::fwrite(lines.data(), 1, lines.size(), stdout);
          lines.clear();
        }
      }
      const std::lock_guard lock(output);
      std::fwrite(lines.data(), 1, lines.size(), stdout);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return 0;
}
