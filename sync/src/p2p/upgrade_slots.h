// UpgradeSlots: the inbound connections being upgraded, bounded in all and per remote
// address, so that no address, and no network of addresses, can take every slot and lock
// other peers out.
//
// Each upgrade holds a slot from admit() until its Slot is dropped (when the upgrade
// ends, either way). The bounds:
//   - `per_address` slots per remote address: an IPv4 address, or an IPv6 /64 (a host
//     commonly holds a whole /64 and may pick any address in it);
//   - `per_subnet` slots per subnet: an IPv4 /24, an IPv6 /48;
//   - `total` slots in all.
// admit() always gives the newcomer a slot. Where it would pass a bound, the address that
// holds the most slots within that bound (the newcomer's own address, its subnet, or all)
// gives up its oldest one: that upgrade's `evict` function is called, which is to end it
// (reset its connection), and its slot counts as free from then on. Ties go against the
// address whose oldest upgrade is the oldest. So an address holding few slots always gets
// one, and an address that floods pays with its own stalled upgrades; the upgrades'
// deadline still ends those that nobody needs to push out.
//
// Threading: every member may be called from any thread (one mutex); `evict` functions
// are called by admit() on the admitting thread, after the mutex is released, and must
// not block. A Slot may outlive its UpgradeSlots.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace narvo::p2p {

class UpgradeSlots {
 public:
  struct Limits {
    std::size_t total = 128;
    std::size_t per_address = 16;
    std::size_t per_subnet = 32;
  };

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    // Frees the slot now (nothing happens when it was given up already).
    void release() noexcept;

   private:
    friend class UpgradeSlots;
    struct Table;
    Slot(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  explicit UpgradeSlots(Limits limits);
  UpgradeSlots(const UpgradeSlots&) = delete;
  UpgradeSlots& operator=(const UpgradeSlots&) = delete;

  // A slot for an upgrade from `from`; `evict` ends that upgrade should it have to give
  // its slot up to a newcomer.
  Slot admit(const asio::ip::address& from, std::function<void()> evict);

  // Slots held, in all and by the address (or /64) of `from`.
  std::size_t size() const;
  std::size_t held_by(const asio::ip::address& from) const;

 private:
  Limits limits_;
  std::shared_ptr<Slot::Table> table_;
};

}  // namespace narvo::p2p
