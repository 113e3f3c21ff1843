// Text helpers the record formats and the HTML report share: UTF-8
// checks, quoting of paths for a person, hex and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vauldry::scan {

// Bytes as lowercase hex digits, two a byte.
std::string hex_text(std::span<const std::uint8_t> bytes);
void append_hex_text(std::string& out, std::span<const std::uint8_t> bytes);

// Valid UTF-8: each maximal ill-formed subsequence of `bytes` becomes U+FFFD.
// `replaced` says whether any did.
std::string valid_utf8(std::string_view bytes, bool& replaced);

// Length of the well-formed UTF-8 sequence at `at`, or, when it is not one,
// the length of its maximal ill-formed subpart (at least 1) as a negative.
int utf8_sequence_at(std::string_view bytes, std::size_t at);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The path for a person, on one line: as it is when it is printable UTF-8,
// else in bash's $'...' quoting with escapes for every byte that is not,
// and \uHHHH for characters that would act on a terminal or on the text
// around them rather than show (C1 controls, line and paragraph
// separators, bidirectional controls).
std::string display_path(std::string_view path);
// The same, in the $'...' form even when it is plain (a name that ends
// like one of the text format's own marks).
std::string display_path(std::string_view path, bool always_quoted);
// The same, added to `out`.
void append_display_path(std::string& out, std::string_view path, bool always_quoted);

// Whether the well-formed UTF-8 sequence at `at` is a character that
// display_path quotes as \uHHHH.
bool invisible_character_at(std::string_view bytes, std::size_t at);

// 1536 -> "1.5 KiB": bytes in binary units, one decimal.
std::string human_bytes(std::uint64_t bytes);

// A command line as one line of text, each word as display_path shows it.
std::string command_line_text(const std::vector<std::string>& words);

}  // namespace vauldry::scan
