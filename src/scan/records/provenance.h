// Where a file came from, said once: the layers it lies in, outermost first
// (image → file system → file; a carved picture's image → file system →
// carved range). Each layer is a kind and its facts in order; a fact is a
// key (its JSON member, CSV column and DFXML vauldry: element), a value and
// how the text format and the report show it. Sources describe their
// layers; records and evidence render any chain the same way, so a layer
// inside a layer needs no new code. A file of a walked folder has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vauldry::scan {

enum class FactType {
  none,    // not known or not kept: null, an empty cell
  number,  // unsigned decimal
  flag,    // true or false
  text,    // a name as stored (a stream's): <code> in the report
  path,    // a path as given (an image's): shown as paths are
};

// How the text format and the HTML report show a fact; the machine formats
// (JSON, CSV, DFXML) show every fact.
enum class Shown {
  data,    // nowhere else
  row,     // a report row of its own: `label`, then `before`, the value, `after`
  joined,  // added to the report row of the fact keyed `label` in its layer: `before`,
           // the value, `after`
  mark,    // a flag that, set, follows the text path as " (key)" and gives the report a
           // "State" row: the key, then the fact's text
};

struct LayerFact {
  std::string_view key;
  FactType type = FactType::none;
  std::uint64_t number = 0;
  bool flag = false;
  std::string text{};  // the value of text and path facts; a mark's words in the report
  Shown shown = Shown::data;
  std::string_view label{};
  std::string_view before{};
  std::string_view after{};
  // The standard DFXML element the fact also is ("inode"), or empty;
  // `dfxml_inverse`: a flag written as 0 when set ("alloc" of "deleted").
  std::string_view dfxml{};
  bool dfxml_inverse = false;
};

// One layer, with the layer it lies in: layers are shared by everything
// inside them (one image layer for all its files).
struct Layer {
  std::shared_ptr<const Layer> outer{};
  std::string_view kind;  // "image", "file system", "file", "carved", ...
  std::vector<LayerFact> facts{};
  // A file system's: the path its files are shown under ("disk.img/vol2"),
  // which the DFXML names them within and groups them by; no fact of the
  // record.
  std::string path{};
};

using LayerChain = std::shared_ptr<const Layer>;  // the innermost layer, or none

// Makes a layer inside `outer`.
LayerChain add_layer(LayerChain outer, std::string_view kind, std::vector<LayerFact> facts);

// The layers of a chain, outermost first.
std::vector<const Layer*> layers_of(const LayerChain& chain);

// Calls `visit` on every fact of the chain, outermost layer first.
template <typename Visit>
void for_each_fact(const LayerChain& chain, Visit visit) {
  constexpr std::size_t ON_STACK = 16;
  const Layer* held[ON_STACK];
  std::size_t depth = 0;
  for (const Layer* layer = chain.get(); layer != nullptr; layer = layer->outer.get()) {
    ++depth;
  }
  if (depth > ON_STACK) {
    for (const Layer* layer : layers_of(chain)) {
      for (const LayerFact& fact : layer->facts) {
        visit(*layer, fact);
      }
    }
    return;
  }
  std::size_t at = depth;
  for (const Layer* layer = chain.get(); layer != nullptr; layer = layer->outer.get()) {
    held[--at] = layer;
  }
  for (std::size_t i = 0; i < depth; ++i) {
    for (const LayerFact& fact : held[i]->facts) {
      visit(*held[i], fact);
    }
  }
}

// The innermost fact keyed `key`, or none.
const LayerFact* find_fact(const LayerChain& chain, std::string_view key);

// Facts of each type, with no presentation; set the rest after.
LayerFact number_fact(std::string_view key, std::optional<std::uint64_t> value);
LayerFact flag_fact(std::string_view key, bool value);
LayerFact text_fact(std::string_view key, std::optional<std::string> value);
LayerFact path_fact(std::string_view key, std::string value);

// The marks a layer may set, as the text format writes them after a path: a
// path that holds one is quoted, so it never reads as the mark.
inline constexpr std::string_view TEXT_MARKS[] = {" (deleted)", " (carved)", " (volume_label)"};

// A CSV column of a kind of layer, declared where the kind is: its key,
// and the cell of a record without that fact (which JSON Lines also gives,
// as a JSON literal, when it is not empty).
struct LayerColumn {
  std::string_view key;
  std::string_view absent{};
};

}  // namespace vauldry::scan
