#include "scan/sources/mail_messages.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/sources/member_reading.h"

namespace vauldry::scan {
namespace {

// The container as the library reads it: every stream over it (the
// parser's, each part's) reads through its positioned reader at the
// stream's own position, so a part's bytes are read where they lie.
struct MailInput {
  const TaskFile* file = nullptr;
  int error = 0;  // the last failed read's errno
};

// The library's stream over the container, bounded as it asks.
struct PositionedStream {
  GMimeStream stream;
  MailInput* input;
  gboolean ended;  // a read came back short: the file ends there
};

struct PositionedStreamClass {
  GMimeStreamClass stream;
};

constexpr const char* STREAM_TYPE = "VauldryMailInput";

PositionedStream& positioned(GMimeStream* stream) {
  return *reinterpret_cast<PositionedStream*>(stream);
}

std::int64_t stream_end(GMimeStream* stream) {
  const std::int64_t size = positioned(stream).input->file->size;
  return stream->bound_end != -1 ? std::min<std::int64_t>(stream->bound_end, size) : size;
}

ssize_t stream_read(GMimeStream* stream, char* buffer, size_t length) {
  PositionedStream& self = positioned(stream);
  const std::int64_t end = stream_end(stream);
  if (self.ended || stream->position >= end) {
    return 0;
  }
  const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(
      end - stream->position,
      static_cast<std::int64_t>(std::min<std::size_t>(length, std::size_t{SSIZE_MAX}))));
  const std::int64_t got = self.input->file->read_at(
      stream->position, std::span(reinterpret_cast<std::uint8_t*>(buffer), wanted));
  if (got < 0) {
    self.input->error = errno;
    return -1;
  }
  if (static_cast<std::size_t>(got) < wanted) {
    self.ended = TRUE;
  }
  stream->position += got;
  return static_cast<ssize_t>(got);
}

ssize_t stream_write(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}

int stream_flush(GMimeStream*) {
  return 0;
}

int stream_close(GMimeStream*) {
  return 0;
}

gboolean stream_eos(GMimeStream* stream) {
  return positioned(stream).ended || stream->position >= stream_end(stream);
}

int stream_reset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  positioned(stream).ended = FALSE;
  return 0;
}

gint64 stream_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  const std::int64_t end = std::max<std::int64_t>(stream_end(stream), stream->bound_start);
  const std::int64_t base = whence == GMIME_STREAM_SEEK_SET   ? 0
                            : whence == GMIME_STREAM_SEEK_CUR ? stream->position
                                                              : end;
  const std::int64_t to = offset > 0 && base > INT64_MAX - offset
                              ? end
                              : std::clamp(base + offset, stream->bound_start, end);
  stream->position = to;
  positioned(stream).ended = FALSE;
  return to;
}

gint64 stream_tell(GMimeStream* stream) {
  return stream->position;
}

gint64 stream_length(GMimeStream* stream) {
  return std::max<std::int64_t>(stream_end(stream) - stream->bound_start, 0);
}

GType stream_type();

GMimeStream* new_stream(MailInput& input, gint64 start, gint64 end) {
  auto* stream = static_cast<GMimeStream*>(g_object_new(stream_type(), nullptr));
  positioned(stream).input = &input;
  g_mime_stream_construct(stream, start, end);
  return stream;
}

GMimeStream* stream_substream(GMimeStream* stream, gint64 start, gint64 end) {
  return new_stream(*positioned(stream).input, start, end);
}

void stream_class_init(gpointer type_class, gpointer) {
  auto& stream = *static_cast<GMimeStreamClass*>(type_class);
  stream.read = stream_read;
  stream.write = stream_write;
  stream.flush = stream_flush;
  stream.close = stream_close;
  stream.eos = stream_eos;
  stream.reset = stream_reset;
  stream.seek = stream_seek;
  stream.tell = stream_tell;
  stream.length = stream_length;
  stream.substream = stream_substream;
}

// The library, set up once for every worker, and the stream type it reads
// the container through.
GType stream_type() {
  static std::once_flag ready;
  std::call_once(ready, [] {
    g_mime_init();
    g_type_register_static_simple(GMIME_TYPE_STREAM, STREAM_TYPE, sizeof(PositionedStreamClass),
                                  stream_class_init, sizeof(PositionedStream), nullptr,
                                  static_cast<GTypeFlags>(0));
  });
  return g_type_from_name(STREAM_TYPE);
}

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

using ParserOptions = std::unique_ptr<GMimeParserOptions, void (*)(GMimeParserOptions*)>;

// The first damage the parser saw in the current message, in words.
void note_damage(gint64 offset, GMimeParserWarning code, const gchar*, gpointer data) {
  const char* words = nullptr;
  switch (code) {
    case GMIME_WARN_TRUNCATED_MESSAGE:
      words = "the message is cut short";
      break;
    case GMIME_WARN_MALFORMED_MESSAGE:
      words = "the message is malformed";
      break;
    case GMIME_WARN_MALFORMED_MULTIPART:
      words = "a multipart holds no parts";
      break;
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
      words = "a multipart has no boundary";
      break;
    case GMIME_CRIT_NESTING_OVERFLOW:
      words = "parts nested deeper than the mail library reads";
      break;
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      words = "a part has neither headers nor content";
      break;
    default:
      return;
  }
  auto& damage = *static_cast<std::string*>(data);
  if (damage.empty()) {
    damage = words;
    if (offset >= 0) {
      damage += " (byte " + std::to_string(offset) + ")";
    }
  }
}

bool decodes(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_BASE64 ||
         encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
         encoding == GMIME_CONTENT_ENCODING_UUENCODE;
}

std::string encoding_words(GMimeContentEncoding encoding) {
  const char* words = encoding == GMIME_CONTENT_ENCODING_DEFAULT
                          ? nullptr
                          : g_mime_content_encoding_to_string(encoding);
  return words != nullptr ? words : "7bit";
}

// One part, decoded from where it lies in the container as it is read;
// read again through a pass of its own (a finding's digests).
struct MailMember {
  const ContainerContext* context = nullptr;  // of its message: the depth its members lie at
  MailInput* input = nullptr;
  Owned<GMimeStream> content{};  // its bytes as stored; none for a part without content
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
  std::int64_t size = 0;
  LayerChain layers{};
  ForwardMember pass{};
  Owned<GMimeStream> reading{};  // the pass under way: the stored bytes through the decoder
  std::string problem{};         // why a read failed, in the reader's words or a limit's
  std::optional<MemberLeftOut> left_out{};
};

std::int64_t read_part(MailMember& member, std::span<std::uint8_t> into) {
  const ContainerContext& context = *member.context;
  if (stopping(context.access)) {
    errno = ECANCELED;
    return -1;
  }
  if (!member.problem.empty()) {
    errno = EBADMSG;  // a limit, once reached, holds for every pass
    return -1;
  }
  if (!member.reading || into.empty()) {
    return 0;
  }
  GMimeStream* reading = member.reading.get();
  member.input->error = 0;
  ssize_t got = 0;
  // The decoder may take a block of the stored bytes and give nothing back
  // yet (a uuencoded part's first line): read on to its end.
  while (got == 0 && !g_mime_stream_eos(reading)) {
    got = g_mime_stream_read(reading, reinterpret_cast<char*>(into.data()), into.size());
    if (stopping(context.access)) {
      errno = ECANCELED;
      return -1;
    }
  }
  if (got < 0) {
    const int error = member.input->error != 0 ? member.input->error : EIO;
    if (error != ECANCELED) {
      const TaskFile& file = *member.input->file;
      member.problem = read_failure_text(file, error);
    }
    errno = error;
    return -1;
  }
  member.problem = spend_decoded(context, static_cast<std::uint64_t>(got));
  if (!member.problem.empty()) {
    member.left_out = MemberLeftOut::limit;
    errno = EBADMSG;
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

// A new pass over the part: its stored bytes from their start, through a
// decoder of its transfer encoding.
ForwardRead new_pass(MailMember& member) {
  member.reading.reset();
  if (member.content) {
    GMimeStream* content = member.content.get();
    const Owned<GMimeStream> stored(
        g_mime_stream_substream(content, content->bound_start, content->bound_end));
    member.reading.reset(g_mime_stream_filter_new(stored.get()));
    if (decodes(member.encoding)) {
      const Owned<GMimeFilter> decoder(g_mime_filter_basic_new(member.encoding, FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(member.reading.get()), decoder.get());
    }
  }
  return [&member](std::span<std::uint8_t> into) { return read_part(member, into); };
}

const MailMember& member_of(const ScanTask& task) {
  return *static_cast<const MailMember*>(task.item.get());
}

void open_member(const ScanTask& task, const FileAccess&, const TaskFileUse& use) {
  // The source's item is the container's while it expands it; reads move it.
  auto& member = const_cast<MailMember&>(member_of(task));
  TaskFile file = member_file(
      member.size, {},
      [&member](std::int64_t offset, std::span<std::uint8_t> into) {
        return read_member_at(member.pass, offset, into);
      },
      member.problem, member.left_out);
  file.sequential = true;
  use(file);
}

LayerChain member_layers(const ScanTask& task) {
  return member_of(task).layers;
}

std::optional<std::string> text_of(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// The layer of a message: its number in the mailbox (none for a message
// inside a message), its subject and its Message-ID.
LayerChain message_layer(LayerChain outer, std::optional<std::uint64_t> number,
                         GMimeMessage* message) {
  LayerFact place = number_fact("message", number);
  place.shown = Shown::row;
  place.label = "Message";
  LayerFact subject = text_fact("subject", text_of(g_mime_message_get_subject(message)));
  subject.shown = Shown::row;
  subject.label = "Subject";
  LayerFact id = text_fact("message_id", text_of(g_mime_message_get_message_id(message)));
  id.shown = Shown::row;
  id.label = "Message-ID";
  return add_layer(std::move(outer), "message",
                   {std::move(place), std::move(subject), std::move(id)});
}

// A container's walk over its messages and their parts.
struct MailWalk {
  const ContainerContext& context;
  const YieldTask& yield;
  MailInput& input;
  std::string container_path;
  LayerChain container_layers;
  std::uint64_t members = 0;  // parts met, over all messages
  bool more = true;           // false: a limit, a stop or the output ended the walk
  bool stopped = false;       // a stop, or the output said stop
};

void give(MailWalk& walk, ScanTask task) {
  if (!walk.yield(std::move(task))) {
    walk.stopped = true;
    walk.more = false;
  }
}

void yield_part(MailWalk& walk, const ContainerContext& context, GMimePart* part, std::string path,
                LayerChain layers) {
  auto member = std::make_shared<MailMember>();
  member->context = &context;
  member->input = &walk.input;
  member->layers = std::move(layers);
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content != nullptr) {
    GMimeStream* stored = g_mime_data_wrapper_get_stream(content);
    if (stored != nullptr) {
      member->content.reset(static_cast<GMimeStream*>(g_object_ref(stored)));
    }
    member->encoding = g_mime_data_wrapper_get_encoding(content);
  }
  member->pass.read = new_pass(*member);
  member->pass.restart = [&member = *member] { return new_pass(member); };
  // The first bytes say what the part is: kept, so its scan does not begin
  // the pass again.
  keep_member_head(member->pass, CONTAINER_HEAD_SIZE);
  if (member->content && !decodes(member->encoding)) {
    member->size = std::max<std::int64_t>(g_mime_stream_length(member->content.get()), 0);
  } else {
    member->size = learn_member_size(member->pass, context);  // known only at its end
  }
  give(walk, ScanTask{.path = std::move(path),
                      .source = &MAIL_MEMBERS,
                      .item = member,
                      .depth = context.depth,
                      .budget = &context.budget});
}

// The name a part stores for itself: its file name, or a forwarded
// message's.
std::optional<std::string> stored_name(GMimeObject* object) {
  if (GMIME_IS_PART(object)) {
    return text_of(g_mime_part_get_filename(GMIME_PART(object)));
  }
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  return text_of(name != nullptr ? name : g_mime_object_get_content_type_parameter(object, "name"));
}

MemberFacts part_facts(GMimeObject* object, std::optional<std::string> name, std::uint64_t place) {
  MemberFacts facts{.container = "mail", .name = std::move(name), .place = place};
  if (GMIME_IS_PART(object)) {
    GMimePart* part = GMIME_PART(object);
    facts.method = encoding_words(g_mime_part_get_content_encoding(part));
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* stored = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (stored != nullptr && stored->bound_end != -1) {
      facts.stored_size =
          static_cast<std::uint64_t>(std::max<gint64>(stored->bound_end - stored->bound_start, 0));
    }
  } else {
    const char* encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    facts.method = encoding != nullptr
                       ? encoding_words(g_mime_content_encoding_from_string(encoding))
                       : "7bit";
  }
  return facts;
}

// Yields the parts of `message` depth first, each after `path` and a '/',
// inside `layers`; a message inside it is walked in turn, `nesting` deeper.
void walk_message(MailWalk& walk, GMimeMessage* message, const std::string& path,
                  const LayerChain& layers, unsigned nesting) {
  ContainerContext context = walk.context;  // its members lie `nesting` deeper
  context.depth += nesting;
  const ContainerLimits& limits = context.options.limits;
  MemberNames names;
  std::uint64_t place = 0;
  std::vector<GMimeObject*> pending;
  if (GMimeObject* body = g_mime_message_get_mime_part(message); body != nullptr) {
    pending.push_back(body);
  }
  while (!pending.empty() && walk.more) {
    if (context.budget.exhausted || stopping(context.access)) {
      walk.stopped = stopping(context.access);
      walk.more = false;
      return;
    }
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart); i-- > 0;) {
        pending.push_back(g_mime_multipart_get_part(multipart, i));
      }
      continue;
    }
    if (!GMIME_IS_PART(object) && !GMIME_IS_MESSAGE_PART(object)) {
      continue;
    }
    if (++walk.members > limits.members) {
      give(walk, member_refusal(walk.container_path,
                                "limit reached: more than " + std::to_string(limits.members) +
                                    " members (--max-members)",
                                MemberLeftOut::limit, walk.container_layers, walk.context));
      walk.more = false;
      return;
    }
    ++place;
    std::optional<std::string> name = stored_name(object);
    std::string member_path =
        path + "/" +
        member_shown_name(names, name ? *name : "part " + std::to_string(place), place);
    LayerChain member_layers = member_layer(layers, part_facts(object, std::move(name), place));
    if (GMIME_IS_PART(object)) {
      yield_part(walk, context, GMIME_PART(object), std::move(member_path),
                 std::move(member_layers));
      continue;
    }
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner == nullptr) {
      continue;
    }
    // A message inside a message is a container inside a container.
    if (context.depth + 1 > limits.depth) {
      give(walk, member_refusal(std::move(member_path),
                                "not opened: containers nested deeper than " +
                                    std::to_string(limits.depth) + " (--max-depth)",
                                MemberLeftOut::limit, std::move(member_layers), context));
      continue;
    }
    walk_message(walk, inner, member_path, message_layer(member_layers, std::nullopt, inner),
                 nesting + 1);
  }
}

bool expand_mail(const ScanTask& container, const TaskFile& file,
                 const LayerChain& container_layers, const ContainerContext& context,
                 const YieldTask& yield) {
  const std::string container_path = task_path(container);
  std::array<std::uint8_t, 5> start{};
  const std::int64_t got = file.read_at(0, start);
  if (got < 0) {
    const int error = errno;
    return error != ECANCELED &&
           yield(member_refusal(container_path, "not opened: " + read_failure_text(file, error),
                                MemberLeftOut::damaged, container_layers, context));
  }
  const bool mbox = got == 5 && std::memcmp(start.data(), "From ", 5) == 0;
  MailInput input{.file = &file};
  const Owned<GMimeStream> stream(new_stream(input, 0, -1));
  const Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  // Parts point into a container read at positions; one read forward (a
  // mailbox inside a compressed file) has each message's parts copied as
  // the parser passes them, so it is never read backwards.
  g_mime_parser_set_persist_stream(parser.get(), file.sequential ? FALSE : TRUE);
  const ParserOptions options(g_mime_parser_options_new(), g_mime_parser_options_free);
  std::string damage;
  g_mime_parser_options_set_warning_callback(options.get(), note_damage, &damage);
  MailWalk walk{.context = context,
                .yield = yield,
                .input = input,
                .container_path = container_path,
                .container_layers = container_layers};
  for (std::uint64_t number = 1; walk.more; ++number) {
    if (context.budget.exhausted || stopping(context.access) || g_mime_parser_eos(parser.get())) {
      break;
    }
    damage.clear();
    input.error = 0;
    const Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    if (stopping(context.access)) {
      return false;
    }
    if (input.error != 0) {
      give(walk, member_refusal(container_path,
                                "unreadable after " + std::to_string(number - 1) +
                                    " messages: " + read_failure_text(file, input.error),
                                MemberLeftOut::damaged, container_layers, context));
      break;
    }
    if (!message) {
      if (number == 1) {
        give(walk, member_refusal(container_path, "not opened: no message the mail library reads",
                                  MemberLeftOut::damaged, container_layers, context));
      } else if (!g_mime_parser_eos(parser.get())) {
        give(walk, member_refusal(container_path,
                                  "damaged after " + std::to_string(number - 1) +
                                      " messages: no further message found",
                                  MemberLeftOut::damaged, container_layers, context));
      }
      break;
    }
    const std::string path =
        mbox ? container_path + "/message " + std::to_string(number) : container_path;
    const LayerChain layers =
        mbox ? message_layer(container_layers, number, message.get()) : container_layers;
    walk_message(walk, message.get(), path, layers, 0);
    if (walk.more && !damage.empty()) {
      give(walk,
           member_refusal(path, "damaged: " + damage, MemberLeftOut::damaged, layers, context));
    }
    if (!mbox) {
      break;
    }
  }
  return !walk.stopped && !stopping(context.access);
}

// The header fields mail is known by, among the first lines of a message.
bool known_field(std::string_view name) {
  constexpr std::string_view KNOWN[] = {"From",         "To",           "Subject",  "Date",
                                        "Message-ID",   "MIME-Version", "Received", "Return-Path",
                                        "Content-Type", "Delivered-To"};
  return std::any_of(std::begin(KNOWN), std::end(KNOWN), [name](std::string_view known) {
    return name.size() == known.size() &&
           std::equal(name.begin(), name.end(), known.begin(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
  });
}

// A header field's name before its ':', or empty when the line is none.
std::string_view field_name(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return {};
  }
  const std::string_view name = line.substr(0, colon);
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 127;
  });
  return printable ? name : std::string_view{};
}

bool recognises_mail(std::span<const std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("BM")) {
    return false;
  }
  if (text.starts_with("From ")) {
    return true;  // an mbox
  }
  unsigned known = 0;
  bool first = true;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      break;  // the headers end
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (first) {
        return false;
      }
      continue;  // a field's value, folded
    }
    const std::string_view name = field_name(line);
    if (name.empty()) {
      if (first) {
        return false;
      }
      break;
    }
    first = false;
    known += known_field(name) ? 1 : 0;
  }
  return known >= 2;
}

}  // namespace

const SourceKind MAIL_MEMBERS{
    .name = "parts of mail", .open = open_member, .layers = member_layers};

const ContainerKind MAIL{.name = "mail", .recognises = recognises_mail, .expand = expand_mail};

}  // namespace vauldry::scan
