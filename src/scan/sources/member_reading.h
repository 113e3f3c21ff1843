// What every kind of container shares for its members: a member read
// forward (a decoded stream) offered at positions, the names members are
// shown by, and the layer that says what a member is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "scan/records/left_out.h"
#include "scan/records/provenance.h"
#include "scan/sources/file_reader.h"
#include "scan/sources/positioned_read.h"

namespace vauldry::scan {

// A member whose bytes come forward only (decompressed, decoded), read at
// positions: a read at or past where the pass stands skips forward to it;
// one before begins a new pass from byte 0 (a finding's digests and its
// thumbnail read it again). Reads fill `into` but at the member's end.
struct ForwardMember {
  ForwardRead read{};                      // the pass under way
  std::function<ForwardRead()> restart{};  // a new pass from byte 0; empty: none can be had
  std::int64_t at = 0;                     // where the pass stands
  std::vector<std::uint8_t> head{};        // the first bytes, when kept: read from here
  bool head_is_all = false;                // and they are the whole member
};

// Reads the member's first `bytes` from a pass at its start into its head.
// Gives false with errno set when the read failed.
bool keep_member_head(ForwardMember& member, std::size_t bytes);

// Gives the bytes delivered, or -1 with errno set (ESPIPE: an earlier
// position, and no new pass to be had).
std::int64_t read_member_at(ForwardMember& member, std::int64_t offset,
                            std::span<std::uint8_t> into);

// Reads a forward member to its end, `scratch` at a time; gives the bytes
// it held from where it stood, or -1 with errno set.
std::int64_t read_member_to_end(ForwardMember& member, std::span<std::uint8_t> scratch);

// Whether the member's kept head starts with a BMP's signature.
bool head_is_a_picture(const ForwardMember& member);

struct ContainerContext;

// The size of a member whose container does not store it, from a pass at
// its start: its head is kept (so its scan does not begin the pass again),
// and the member is decoded to its end to learn the size only where its
// record or its own members need it (a BMP, --all, or a container the
// context's kinds open); else the size of its head.
std::int64_t learn_member_size(ForwardMember& member, const ContainerContext& context);

// Counts `bytes` decoded against the budget of the file outside all
// containers; past --max-expanded, the budget is exhausted and the words
// for the record that says so are given, else none.
std::string spend_decoded(const ContainerContext& context, std::uint64_t bytes);

// The names a container's members are shown by, after the container's
// path and a '/': the name as stored, its '/' kept as the member's own
// folders, so that every shown path reads as one chain of containers and
// names. A leading '/', an empty folder name, "." and ".." are shown with
// '%2F' and '%2E' (a name that climbs out of its container reads as
// inside it); every '%' is '%25' when the name holds "%2F", "%2E", "%25"
// or "%00" in either case. A name an earlier member took, or that names an
// earlier member's folder, gets "%00" and the member's place; a name
// whose folder is an earlier member is shown with every '/' as "%2F".
struct MemberNames {
  std::unordered_set<std::uint64_t> files{};    // shown names taken
  std::unordered_set<std::uint64_t> folders{};  // the folders they lie in
};

std::string member_shown_name(MemberNames& names, std::string_view stored, std::uint64_t place);

// The same for a member named by a path of names (a compound file's
// storages and stream): a slash inside a name is the name's own, "%2F",
// and an empty name "%00".
std::string member_shown_path(MemberNames& names, std::span<const std::string> parts,
                              std::uint64_t place);

// What a member is, as its container stores it.
struct MemberFacts {
  std::string container;                       // the container's kind ("zip", "mail", ...)
  std::optional<std::string> name{};           // as stored (bytes), where it has one
  std::optional<std::uint64_t> place{};        // among the container's members, from 1
  std::optional<std::uint64_t> stored_size{};  // what it takes in the container
  std::optional<std::string> method{};         // how it is stored ("deflate", "base64", ...)
  bool encrypted = false;
};

// The member's layer, inside its container's.
LayerChain member_layer(LayerChain container, const MemberFacts& facts);

// The CSV columns of members' layers, and of the messages of a mailbox.
inline constexpr LayerColumn MEMBER_COLUMNS[] = {
    {"container"},          {"member"},  {"member_place"}, {"stored_size"}, {"method"},
    {"encrypted", "false"}, {"message"}, {"subject"},      {"message_id"}};

struct ContainerContext;

// A member's file as its source opens it: a regular file of `size` bytes
// read through `read_at`, whose failed reads say `problem` (when set) and
// which, not scanned, is counted under `left_out`; both live in the member,
// which outlives the file.
TaskFile member_file(std::int64_t size, const FileTimes& times, PositionedRead read_at,
                     const std::string& problem, const std::optional<MemberLeftOut>& left_out);

// A task for a record that says why a member (or the rest of a container)
// was not scanned: `path` its shown path, `layers` where it lies.
ScanTask member_refusal(std::string path, std::string reason, std::optional<MemberLeftOut> left_out,
                        LayerChain layers, const ContainerContext& context);

}  // namespace vauldry::scan
