// Names of an image's files as records show them, escaped so that no two
// files of an image share a path.
#pragma once

#include <string>
#include <string_view>

namespace vauldry::scan {

// A name as records show it, so that no two files of an image share a
// path. A name in an image may hold '/' (only the operating system forbids
// it), and on NTFS and HFS+ ':' (which would read as a stream): such a
// name, and
// one that could be taken for a shown form (holding "%2F", "%25", "%3A",
// "%24" or "%00", in either case), is shown with each '%' as "%25", each
// '/' as "%2F" and, where streams are, each ':' as "%3A". Every other name is shown
// as it is. The walk adds two marks of its own (`open_frame`): "%24" for
// the '$' of a real root entry named like the library's "$OrphanFiles",
// and "%00INODE" after the second of two entries with one name.
std::string shown_name(std::string_view name, bool streams);

}  // namespace vauldry::scan
