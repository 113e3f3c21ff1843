/*
 * Reads container members whose bytes come only in order, and gives members their sizes, shown
 * names, layers and refusals. The start of a pass is kept as a head, the pass may be run on to its
 * end to learn the size, and later reads at an offset come from the head or the pass, which starts
 * over to go backwards. These steps share a ForwardMember, whose `at` says how far its pass has
 * come. Names are made unique through a MemberNames shared by one container's members, so they
 * depend on the order of calls. A refusal travels as an ordinary task whose file opens with an
 * error.
 */
#include "scan/sources/member_reading.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "scan/sources/container.h"

namespace vauldry::scan {
namespace {

// Reads up to `into.size()` bytes of the pass, across short reads.
std::int64_t read_pass(ForwardMember& member, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::int64_t got = member.read(into.subspan(done));
    if (got < 0) {
      return -1;
    }
    // Zero means the end, while a short read only loops again; so a result below the size asked
    // for tells callers that the member ends there.
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  member.at += static_cast<std::int64_t>(done);
  return static_cast<std::int64_t>(done);
}

// True when the name already holds "%2F", "%2E", "%25" (hex letters in either case) or "%00", the
// forms the shown names write themselves. Left alone, a stored "a%2Fb" would read like a name with
// a slash of its own.
bool holds_shown_form(std::string_view name) {
  for (std::size_t at = name.find('%'); at != std::string_view::npos; at = name.find('%', at + 1)) {
    if (at + 2 < name.size()) {
      const char first = name[at + 1];
      const char second = static_cast<char>(name[at + 2] | 0x20);
      if ((first == '2' && (second == 'f' || second == 'e' || second == '5')) ||
          (first == '0' && name[at + 2] == '0')) {
        return true;
      }
    }
  }
  return false;
}

// The name sets hold these hashes, not the names; two names that collide merely count as the same,
// which costs the later one a changed spelling.
std::uint64_t hash_of(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

struct MemberRefusal {
  std::string reason;
  std::optional<MemberLeftOut> left_out;
  LayerChain layers;
};

const MemberRefusal& refusal_of(const ScanTask& task) {
  return *static_cast<const MemberRefusal*>(task.item.get());
}

void open_refusal(const ScanTask& task, const FileAccess&, const TaskFileUse& use) {
  const MemberRefusal& refusal = refusal_of(task);
  TaskFile file{.error = EIO, .refusal = refusal.reason};
  // Refers into the task's item, so the file must not be used after the task lets go of it.
  file.left_out = [&refusal] { return refusal.left_out; };
  use(file);
}

LayerChain refusal_layers(const ScanTask& task) {
  return refusal_of(task).layers;
}

const SourceKind MEMBER_REFUSALS{
    .name = "members not scanned", .open = open_refusal, .layers = refusal_layers};

}  // namespace

ScanTask member_refusal(std::string path, std::string reason, std::optional<MemberLeftOut> left_out,
                        LayerChain layers, const ContainerContext& context) {
  return {.path = std::move(path),
          .source = &MEMBER_REFUSALS,
          .item = std::make_shared<const MemberRefusal>(
              MemberRefusal{std::move(reason), left_out, std::move(layers)}),
          .depth = context.depth,
          .budget = &context.budget};
}

// `problem` and `left_out` are held by reference, so a failure that arises during a read is seen
// when asked for afterwards. Both must outlive the file.
TaskFile member_file(std::int64_t size, const FileTimes& times, PositionedRead read_at,
                     const std::string& problem, const std::optional<MemberLeftOut>& left_out) {
  TaskFile file{
      .kind = FileKind::regular, .size = size, .read_at = std::move(read_at), .times = times};
  file.read_error_text = [&problem](int) { return problem; };
  file.left_out = [&left_out] { return left_out; };
  return file;
}

std::int64_t read_member_at(ForwardMember& member, std::int64_t offset,
                            std::span<std::uint8_t> into) {
  const auto kept = static_cast<std::int64_t>(member.head.size());
  // The head answers only when it covers the whole request, or is the whole member. With 512 bytes
  // kept of a longer member, 100 bytes at 400 come from it, but 100 at 500 go to the pass.
  if (offset >= 0 && (offset + static_cast<std::int64_t>(into.size()) <= kept ||
                      (member.head_is_all && offset <= kept))) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(kept - offset, std::ssize(into)));
    std::copy_n(member.head.begin() + offset, count, into.begin());
    return static_cast<std::int64_t>(count);
  }
  if (offset < member.at) {
    if (!member.restart) {
      errno = ESPIPE;
      return -1;
    }
    // A new pass begins at byte 0, so `at` goes back with it; the loop below then reads up to the
    // offset again.
    member.read = member.restart();
    member.at = 0;
    if (!member.read) {
      errno = EIO;
      return -1;
    }
  }
  std::array<std::uint8_t, 16 * 1024> skipped{};
  while (member.at < offset) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(offset - member.at, static_cast<std::int64_t>(skipped.size())));
    const std::int64_t got = read_pass(member, std::span(skipped).first(wanted));
    if (got <= 0) {
      return got;  // the end before the offset: nothing there
    }
  }
  return read_pass(member, into);
}

// Call this on a fresh pass: the head is later served as the member's bytes from offset 0. After a
// failure it is left empty.
bool keep_member_head(ForwardMember& member, std::size_t bytes) {
  member.head.resize(bytes);
  const std::int64_t got = read_pass(member, member.head);
  if (got < 0) {
    member.head.clear();
    return false;
  }
  member.head.resize(static_cast<std::size_t>(got));
  // A member of exactly `bytes` bytes does not count as complete, since nothing has shown its end
  // yet; a later read there finds it through the pass.
  member.head_is_all = static_cast<std::size_t>(got) < bytes;
  return true;
}

// Counts from where the pass stands, not from the member's start, and leaves it at the end, so a
// later read before that point outside the head needs a restart.
std::int64_t read_member_to_end(ForwardMember& member, std::span<std::uint8_t> scratch) {
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t got = member.read(scratch);
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      return total;
    }
    member.at += got;
    total += got;
  }
}

bool head_is_a_picture(const ForwardMember& member) {
  return member.head.size() >= 2 && member.head[0] == 'B' && member.head[1] == 'M';
}

// An empty head with `head_is_all` set is an empty member and is not read again. The result is the
// full size only if the end was reached; otherwise it is a lower bound.
std::int64_t learn_member_size(ForwardMember& member, const ContainerContext& context) {
  if (member.head.empty() && !member.head_is_all) {
    keep_member_head(member, CONTAINER_HEAD_SIZE);
  }
  const auto head = static_cast<std::int64_t>(member.head.size());
  // Decoding to the end costs time and budget, so a member that is no picture, no known container
  // and not wanted by `all` reports just its head's length.
  if (member.head_is_all || !(head_is_a_picture(member) || context.options.all ||
                              container_kind(context.kinds, member.head) != nullptr)) {
    return head;
  }
  std::array<std::uint8_t, 64 * 1024> scratch{};
  return head + std::max<std::int64_t>(read_member_to_end(member, scratch), 0);
}

// An empty result means go on. The limit itself is allowed: with 1000 as the most, a total of 1000
// passes and 1001 sets `exhausted`, which stays set for whatever else shares the budget.
std::string spend_decoded(const ContainerContext& context, std::uint64_t bytes) {
  const std::uint64_t most = context.options.limits.expanded_bytes;
  context.budget.expanded += bytes;
  if (context.budget.expanded <= most) {
    return {};
  }
  context.budget.exhausted = true;
  return "limit reached: more than " + std::to_string(most) +
         " bytes decoded from the file that holds it (--max-expanded)";
}

namespace {

// One name of a member's path as shown: "." and ".." as "%2E", a slash of
// its own as "%2F", every '%' as "%25" where the path holds a shown form.
void append_shown_part(std::string& shown, std::string_view part, bool escape_percent) {
  // Only a whole part counts, as it would read as a step in the path; "a..b" stays as it is.
  if (part == "." || part == "..") {
    for (std::size_t dot = 0; dot < part.size(); ++dot) {
      shown += "%2E";
    }
    return;
  }
  for (const char c : part) {
    shown += c == '%' && escape_percent ? std::string_view("%25")
             : c == '/'                 ? std::string_view("%2F")
                                        : std::string_view(&c, 1);
  }
}

// The shown path made unique among its container's: `last_slash` is where
// its folder ends.
std::string unique_shown(MemberNames& names, std::string shown, std::size_t last_slash,
                         std::uint64_t place) {
  // An earlier member's name as this one's folder: the slashes are the
  // name's own, so it cannot read as that member's member.
  bool folder_is_a_file = false;
  for (std::size_t at = shown.find('/'); at != std::string::npos; at = shown.find('/', at + 1)) {
    if (names.files.contains(hash_of(std::string_view(shown).substr(0, at)))) {
      folder_is_a_file = true;
      break;
    }
  }
  if (folder_is_a_file) {
    std::string flat;
    for (const char c : shown) {
      flat += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    shown = std::move(flat);
    last_slash = std::string::npos;
  }
  const std::uint64_t key = hash_of(shown);
  // After "a/b", a member named "a" clashes with a folder; at place 7 it becomes "a%007". Places
  // must therefore differ within a container.
  if (names.files.contains(key) || names.folders.contains(key)) {
    shown += "%00" + std::to_string(place);
  }
  names.files.insert(hash_of(shown));
  // Records "a" and "a/b" for "a/b/c", so a later file of either name is caught above.
  for (std::size_t at = shown.find('/'); at != std::string::npos && at <= last_slash;
       at = shown.find('/', at + 1)) {
    names.folders.insert(hash_of(std::string_view(shown).substr(0, at)));
  }
  return shown;
}

}  // namespace

// Splits the stored name at its slashes: "a/b" keeps its folder, while "/a" becomes "%2Fa" and
// "a//b" becomes "a%2F%2Fb", as an empty side makes the slash part of the name.
std::string member_shown_name(MemberNames& names, std::string_view stored, std::uint64_t place) {
  const bool escape_percent = holds_shown_form(stored);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = stored.find('/', start);
    parts.push_back(stored.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  std::string shown;
  shown.reserve(stored.size() + 8);
  std::size_t last_slash = std::string::npos;  // where the shown folder ends
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      // A slash between two names is a folder's; any other is the name's own.
      if (!parts[i - 1].empty() && !parts[i].empty()) {
        last_slash = shown.size();
        shown += '/';
      } else {
        shown += "%2F";
      }
    }
    append_shown_part(shown, parts[i], escape_percent);
  }
  return unique_shown(names, std::move(shown), last_slash, place);
}

// Here the parts come already split, so a slash inside one is its own and each join is a folder's:
// "a", "", "b" gives "a/%00/b".
std::string member_shown_path(MemberNames& names, std::span<const std::string> parts,
                              std::uint64_t place) {
  bool escape_percent = false;
  for (const std::string& part : parts) {
    // One part with a shown form escapes '%' in them all, so the whole path reads by one rule.
    escape_percent = escape_percent || holds_shown_form(part);
  }
  std::string shown;
  std::size_t last_slash = std::string::npos;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      last_slash = shown.size();
      shown += '/';
    }
    if (parts[i].empty()) {
      shown += "%00";  // a name the format leaves empty
    }
    append_shown_part(shown, parts[i], escape_percent);
  }
  return unique_shown(names, std::move(shown), last_slash, place);
}

LayerChain member_layer(LayerChain container, const MemberFacts& facts) {
  LayerFact kind = text_fact("container", facts.container);
  kind.shown = Shown::row;
  kind.label = "Container";
  LayerFact name = text_fact("member", facts.name);
  name.shown = Shown::row;
  name.label = "Member";
  LayerFact place = number_fact("member_place", facts.place);
  place.shown = Shown::joined;
  // Matches the key of the name fact, "member", not its label "Member"; the method below does the
  // same with "container". Place 3 reads " (member 3)".
  place.label = "member";
  place.before = " (member ";
  place.after = ")";
  LayerFact stored = number_fact("stored_size", facts.stored_size);
  stored.shown = Shown::row;
  stored.label = "Stored";
  stored.after = " bytes";
  LayerFact method = text_fact("method", facts.method);
  method.shown = Shown::joined;
  method.label = "container";
  method.before = ", ";
  LayerFact encrypted = flag_fact("encrypted", facts.encrypted);
  return add_layer(std::move(container), "member",
                   {std::move(kind), std::move(name), std::move(place), std::move(stored),
                    std::move(method), std::move(encrypted)});
}

}  // namespace vauldry::scan
