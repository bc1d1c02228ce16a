// Writes into a tree through the engine's own operations, for the project's tools and
// tests (the daemon never writes its index): descend to the leaf of a key, link a Set or
// Del fragment onto it (retried when the leaf changed meanwhile), and let later descents
// split and merge. Header-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/epoch.h"
#include "engine/src/tree.h"

namespace vosk::tools {

inline IVec ivec(const std::string& s) { return IVec(std::string_view(s)); }
inline std::string str(const IVec& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Sets `key` to `value` (Del when `value` is absent).
inline Result<void> tree_write(const Tree& tree, const std::string& key, const std::optional<std::string>& value) {
  const IVec k = ivec(key);
  for (;;) {
    epoch::Guard guard;
    auto view = tree.view_for_key(k.bytes(), guard);
    if (!view) return unexpected(std::move(view).error());
    const Node& leaf = view->node();
    IVec stored(leaf.prefix_encode(k.bytes()));
    Link link = value ? Link(Link::Set{stored, ivec(*value)}) : Link(Link::Del{stored});
    auto r = tree.pagecache().link(view->pid, view->node_view.view, std::move(link), guard);
    if (!r) return unexpected(std::move(r).error());
    if (r->is_installed()) return {};
  }
}
inline Result<void> tree_set(const Tree& t, const std::string& k, const std::string& v) { return tree_write(t, k, v); }
inline Result<void> tree_del(const Tree& t, const std::string& k) { return tree_write(t, k, std::nullopt); }

}  // namespace vosk::tools
