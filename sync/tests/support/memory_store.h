// MemoryStore: a test double of the store's reading side, holding index entries and
// chunks in memory and counting every read (and every release of its cache), so that tests can tell whether a request
// reached the store at all. Thread-safe (the network task reads it on its own thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/store.h"

namespace narvo::testing {

class MemoryStore : public core::StoreReader {
 public:
  // The listing answers `entries` in this order, or fails with `list_error` when set.
  std::vector<core::FileEntry> entries;
  std::optional<core::CoreError> list_error;
  std::map<core::ChunkId, std::vector<std::uint8_t>> chunks;

  // From now on, a listing waits for `gate` once it has counted itself.
  void hold_listings(std::shared_future<void> gate) {
    std::lock_guard lk(mu_);
    gate_ = std::move(gate);
  }

  // From now on, a release of the cache waits for `gate` once it has counted itself.
  void hold_releases(std::shared_future<void> gate) {
    std::lock_guard lk(mu_);
    release_gate_ = std::move(gate);
  }

  narvo::Expected<std::vector<core::FileEntry>, core::CoreError> list_files() const override {
    ++list_calls;
    if (releasing) ++listed_while_releasing;
    std::shared_future<void> gate;
    {
      std::lock_guard lk(mu_);
      gate = gate_;
    }
    if (gate.valid()) gate.wait();
    if (list_error) return narvo::unexpected(*list_error);
    return entries;
  }

  narvo::Expected<void, core::CoreError> release_cache() const override {
    ++release_calls;
    releasing = true;
    std::shared_future<void> gate;
    {
      std::lock_guard lk(mu_);
      gate = release_gate_;
    }
    if (gate.valid()) gate.wait();
    releasing = false;
    return {};
  }

  narvo::Expected<std::optional<std::vector<std::uint8_t>>, core::CoreError> get_chunk(
      const core::ChunkId& id, std::size_t max_size) const override {
    ++chunk_calls;
    {
      std::lock_guard lk(mu_);
      bounds.push_back(max_size);
    }
    auto it = chunks.find(id);
    if (it == chunks.end()) return narvo::unexpected(core::CoreError::chunk_not_found(core::to_hex(id)));
    if (it->second.size() > max_size) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>(it->second);
  }

  std::vector<std::size_t> read_bounds() const {
    std::lock_guard lk(mu_);
    return bounds;
  }

  mutable std::atomic<std::size_t> list_calls{0};
  mutable std::atomic<std::size_t> chunk_calls{0};
  mutable std::atomic<std::size_t> release_calls{0};
  // Listings that began while a release of the cache was under way.
  mutable std::atomic<std::size_t> listed_while_releasing{0};

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::size_t> bounds;
  std::shared_future<void> gate_;
  std::shared_future<void> release_gate_;
  mutable std::atomic<bool> releasing{false};
};

// A chunk id whose bytes are all `b`.
inline core::ChunkId chunk_id(std::uint8_t b) {
  core::ChunkId id;
  id.fill(b);
  return id;
}

}  // namespace narvo::testing
