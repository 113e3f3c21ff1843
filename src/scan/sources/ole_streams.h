// OLE compound files (.doc, .xls, .ppt, .msg), through libolecf: every
// stream is a member, shown by its path of storage names, read where it
// lies. A stream of OLE1 native data ("\x01Ole10Native", a package object)
// holds an embedded file, a member of its own shown below the stream by
// its label and read as a range of it.
#pragma once

#include "scan/sources/container.h"

namespace vauldry::scan {

extern const ContainerKind OLE_FILES;

// The members' source: each read through the open compound file.
extern const SourceKind OLE_STREAMS;

}  // namespace vauldry::scan
