/*
 * Renders the catalogue for debugging as one line, trees in the map's key order, separated by
 * commas.
 */
#include "engine/src/meta.h"

namespace vosk {

std::string Meta::debug() const {
  std::string out = "Meta { inner: {";
  bool first = true;
  for (const auto& [name, root] : inner) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", name, root);
  }
  out += "} }";
  return out;
}

}  // namespace vosk
