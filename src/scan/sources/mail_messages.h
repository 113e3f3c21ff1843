// Mail, through GMime: an mbox (messages after "From " lines) or a single
// message (.eml), known by its first bytes. Every leaf part of every
// message is a member, decoded from its transfer encoding (base64,
// quoted-printable, x-uuencode) as it is read; a forwarded message
// (message/rfc822) is opened in turn, its parts below a segment of its
// own. The mailbox is read through the container's positioned reader and
// never held whole: a part's bytes are read where they lie.
#pragma once

#include "scan/sources/container.h"

namespace vauldry::scan {

extern const ContainerKind MAIL;

// The members' source: each part decoded from the open container.
extern const SourceKind MAIL_MEMBERS;

}  // namespace vauldry::scan
