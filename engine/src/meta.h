// Meta: the collection catalogue, the content of the page META_PID. An ordered map from
// tree name to the page id of the tree's root. Its byte form is in serialization.h.
//
// A value; the page cache changes the catalogue only on a private copy that it installs by
// compare-and-swap.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/debug_format.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"

namespace vosk {

struct Meta {
  std::map<IVec, PageId> inner;

  std::optional<PageId> get_root(const IVec& name) const {
    auto it = inner.find(name);
    if (it == inner.end()) return std::nullopt;
    return it->second;
  }
  // Sets the root of `name`; returns the previous root, if any.
  std::optional<PageId> set_root(const IVec& name, PageId root) {
    auto [it, fresh] = inner.try_emplace(name, root);
    if (fresh) return std::nullopt;
    return std::exchange(it->second, root);
  }
  // Removes `name`; returns its root, if it was there.
  std::optional<PageId> del_root(const IVec& name) {
    auto it = inner.find(name);
    if (it == inner.end()) return std::nullopt;
    PageId root = it->second;
    inner.erase(it);
    return root;
  }

  // Meta { inner: {[97]: 3, [98]: 5} }
  std::string debug() const;

  friend bool operator==(const Meta&, const Meta&) = default;
};

}  // namespace vosk

VOSK_DEBUG_FORMATTER(vosk::Meta);
