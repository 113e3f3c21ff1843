// --verify: an image's whole media hashed and held against the digests its
// container stores.
#pragma once

#include "scan/records/image_facts.h"
#include "scan/sources/image_walk.h"

namespace vauldry::scan {

// --verify: the whole media read once, in order, its digests taken and
// held against those the container stores. A stretch that cannot be read
// (a chunk that fails its checksum) fails the verification. False: a stop.
bool verify_media(ImageWalk& walk, ImageFacts& facts);

}  // namespace vauldry::scan
