/*
 * Computes MD5, SHA-1 and SHA-256 of a file in one forward pass, feeding each piece read to three
 * contexts. The digests are set only after all of the size has been read; a failed setup or read
 * returns early with an error and no digests, while bytes_read still counts what was read.
 */
#include "scan/evidence/file_hashes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Cuts the buffer to the digest's own length, 16 bytes for MD5 and 32 for SHA-256. It ends the
// context, so it runs once for each.
std::string finish(EVP_MD_CTX* context) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  return hex_text(std::span(digest).first(length));
}

}  // namespace

HashedFile hash_file(std::int64_t size, const PositionedRead& read_at) {
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  HashedFile hashed;
  std::array<Context, 3> contexts{Context(EVP_MD_CTX_new(), EVP_MD_CTX_free),
                                  Context(EVP_MD_CTX_new(), EVP_MD_CTX_free),
                                  Context(EVP_MD_CTX_new(), EVP_MD_CTX_free)};
  const std::array<const EVP_MD*, 3> kinds{EVP_md5(), EVP_sha1(), EVP_sha256()};
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (!contexts[i] || EVP_DigestInit_ex(contexts[i].get(), kinds[i], nullptr) != 1) {
      hashed.error = ENOMEM;
      return hashed;
    }
  }
  // At least one byte, at most 1 MiB. A size of 0 skips the loop and gives the digests of empty
  // input.
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, PIECE)));
  for (std::int64_t at = 0; at < size;) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), size - at));
    const std::int64_t got = read_at(at, std::span(piece).first(wanted));
    if (got < 0) {
      hashed.error = errno;
      return hashed;
    }
    if (got == 0) {
      hashed.error = EIO;  // shorter than its size: the digests would be of another file
      hashed.ended_at = at;
      return hashed;
    }
    // Only the bytes got are hashed; a short read just makes the next one start sooner.
    for (const Context& context : contexts) {
      EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
    }
    at += got;
    hashed.bytes_read += static_cast<std::uint64_t>(got);
  }
  hashed.hashes = FileHashes{.md5 = finish(contexts[0].get()),
                             .sha1 = finish(contexts[1].get()),
                             .sha256 = finish(contexts[2].get())};
  return hashed;
}

}  // namespace vauldry::scan
