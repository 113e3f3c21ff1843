/*
 * Builds and reads chains of layers in which each layer points to the one outside it, so a chain
 * is held by its innermost layer. New layers wrap an existing chain without changing it, which
 * lets many chains share the same outer layers. The fact makers give each value its type, which is
 * none where an optional value is missing.
 */
#include "scan/records/provenance.h"

#include <algorithm>
#include <utility>

namespace vauldry::scan {

LayerChain add_layer(LayerChain outer, std::string_view kind, std::vector<LayerFact> facts) {
  return std::make_shared<const Layer>(
      Layer{.outer = std::move(outer), .kind = kind, .facts = std::move(facts)});
}

std::vector<const Layer*> layers_of(const LayerChain& chain) {
  std::vector<const Layer*> layers;
  for (const Layer* layer = chain.get(); layer != nullptr; layer = layer->outer.get()) {
    layers.push_back(layer);
  }
  // The links lead from the innermost layer outwards, so the collected order is turned round. The
  // pointers stay valid only while the chain is held.
  std::reverse(layers.begin(), layers.end());
  return layers;
}

const LayerFact* find_fact(const LayerChain& chain, std::string_view key) {
  for (const Layer* layer = chain.get(); layer != nullptr; layer = layer->outer.get()) {
    // Searched from the back, so of two facts with one key in a layer the later one is found.
    for (auto fact = layer->facts.rbegin(); fact != layer->facts.rend(); ++fact) {
      if (fact->key == key) {
        return &*fact;
      }
    }
  }
  return nullptr;
}

LayerFact number_fact(std::string_view key, std::optional<std::uint64_t> value) {
  return {
      .key = key, .type = value ? FactType::number : FactType::none, .number = value.value_or(0)};
}

LayerFact flag_fact(std::string_view key, bool value) {
  return {.key = key, .type = FactType::flag, .flag = value};
}

LayerFact text_fact(std::string_view key, std::optional<std::string> value) {
  // The type is settled before the value is moved from, since members are initialised in the order
  // written.
  return {.key = key,
          .type = value ? FactType::text : FactType::none,
          .text = std::move(value).value_or(std::string{})};
}

LayerFact path_fact(std::string_view key, std::string value) {
  return {.key = key, .type = FactType::path, .text = std::move(value)};
}

}  // namespace vauldry::scan
