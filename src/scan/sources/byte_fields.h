// Fixed-width fields of on-disk headers (pictures, containers, boot
// sectors), read from bytes the caller has checked are long enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vauldry::scan {

inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

// Whether `bytes` hold `magic` at `offset` (false when they are too short).
inline bool holds_at(std::span<const std::uint8_t> bytes, std::size_t offset,
                     std::string_view magic) {
  return bytes.size() >= offset + magic.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, magic.size()) ==
             magic;
}

}  // namespace vauldry::scan
