// Extraction: a finding's hidden bytes as the picture's top row holds them,
// written to a new file of their own in the extraction folder, with their
// SHA-256 for the chain of custody.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/hidden_data.h"
#include "scan/records/scan_record.h"

namespace vauldry::scan {

// Bytes a top row of `width` pixels holds after the 4 of the length: one in
// each pair of pixels from the left edge, floor(width / 2) - 4, or 0.
std::uint32_t top_row_message_capacity(std::uint16_t width);

// The hidden bytes in a top row (its stored bytes, as far as the file holds
// them): `length` of them when the row holds them all (complete), else
// every one the row's whole pixel pairs hold.
struct TopRowMessage {
  std::vector<std::uint8_t> bytes;
  bool complete = false;
};
TopRowMessage top_row_message(std::span<const std::uint8_t> top_row, std::uint16_t width,
                              EmbeddedLength length);

// A picture's base name made safe as part of a file name: no separator, no
// control character (C1 and bidirectional controls and line separators
// too), none of the characters Windows file systems refuse
// (< > : " | ? *), no ill-formed UTF-8 (each such byte or maximal ill-formed
// sequence becomes "_"), no leading dot, at most 160 bytes cut on a
// character boundary, never empty.
std::string safe_base_name(std::string_view path);

// The extraction file's name for the record at `position` (1-based, walk
// order): "000042-holiday.bmp.bin"; a later `attempt` (2, 3, ...) inserts
// ".2", ".3" before ".bin" when the first name is taken.
std::string extraction_name(RecordNumber position, std::string_view path, unsigned attempt = 1);

// SHA-256 of `bytes` (OpenSSL's libcrypto), and as 64 lowercase hex digits.
using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Creates the extraction folder (and its parents) when missing and opens it;
// gives its descriptor, or -1 with errno set.
int open_extraction_folder(const std::string& path);

// Writes `message` to a new file inside the folder (never over an existing
// one: the next attempt's name is tried instead) and describes it; gives 0,
// or the errno of the failure.
int write_extraction(int folder, RecordNumber position, std::string_view path,
                     const TopRowMessage& message, Extraction& extraction);

}  // namespace vauldry::scan
