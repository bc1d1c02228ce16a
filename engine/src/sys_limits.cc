/*
 * Reads the host's memory limits through function-pointer sources and reduces them to one byte
 * count. `host` bundles the real readers. `get_memory_limit` consults each non-null source in
 * turn: the cgroup text first (parsed by `parse_limit_text`), then RLIMIT_AS, then physical
 * memory, keeping the smallest non-zero value. `buffer_memory_limit` runs it twice, caches the
 * result for the process, and `fits_in_memory` compares sizes against it.
 */
#include "engine/src/sys_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace vosk {
namespace {

std::optional<std::string> host_cgroup_limit_text() {
  std::ifstream in("/sys/fs/cgroup/memory/memory.limit_in_bytes", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets only eofbit and failbit, so badbit alone marks a real read error.
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> host_address_space_soft_limit() {
  struct rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::optional<std::uint64_t> sysconf_value(int name) {
  long v = sysconf(name);
  // sysconf gives -1 both on failure and when the value is indeterminate; both become nullopt.
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> host_physical_pages() { return sysconf_value(_SC_PHYS_PAGES); }
std::optional<std::uint64_t> host_page_size() { return sysconf_value(_SC_PAGESIZE); }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

SysLimitSources SysLimitSources::host() {
  return SysLimitSources{&host_cgroup_limit_text, &host_address_space_soft_limit,
                         &host_physical_pages, &host_page_size};
}

std::optional<std::uint64_t> parse_limit_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit before multiplying: v * 10 + d fits only if v <= (UINT64_MAX - d) / 10, so
    // "18446744073709551616" (one above the maximum) is nullopt instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t get_memory_limit(const SysLimitSources& sources) {
  std::uint64_t limit = 0;
  if (sources.cgroup_limit_text != nullptr) {
    if (auto text = sources.cgroup_limit_text()) limit = parse_limit_text(*text).value_or(0);
  }
  if (limit > kCgroupUnlimitedAbove) return 0;
  if (sources.address_space_soft_limit != nullptr) {
    if (auto soft = sources.address_space_soft_limit(); soft && (limit == 0 || *soft < limit)) {
      limit = *soft;
    }
  }
  if (sources.physical_pages != nullptr && sources.page_size != nullptr) {
    auto pages = sources.physical_pages();
    auto size = sources.page_size();
    if (pages && size) {
      // Saturates instead of wrapping on an absurd report.
      std::uint64_t phys = (*size != 0 && *pages > UINT64_MAX / *size) ? UINT64_MAX : *pages * *size;
      if (limit == 0 || phys < limit) limit = phys;
    }
  }
  return limit;
}

std::uint64_t buffer_memory_limit() {
  // A function-local static is initialised once, even with racing callers, so the host is queried
  // a single time.
  static const std::uint64_t limit = [] {
    // The smallest of the three limits, each on its own: unlike the cache cap, a control
    // group without a limit does not hide the other two.
    SysLimitSources rest = SysLimitSources::host();
    // Run without the cgroup so an unlimited cgroup value, which makes get_memory_limit return 0
    // at once, cannot discard the other two limits. For example, a cgroup value of 2^63 yields
    // cgroup 0, and 16 GiB of physical memory still gives 16 GiB.
    rest.cgroup_limit_text = nullptr;
    const std::uint64_t others = get_memory_limit(rest);
    const SysLimitSources cgroup_only{&host_cgroup_limit_text, nullptr, nullptr, nullptr};
    const std::uint64_t cgroup = get_memory_limit(cgroup_only);
    if (others == 0) return cgroup;
    if (cgroup == 0) return others;
    return std::min(cgroup, others);
  }();
  return limit;
}

bool fits_in_memory(std::uint64_t bytes) {
  const std::uint64_t limit = buffer_memory_limit();
  // A limit of 0 means none is known, so every size passes.
  return limit == 0 || bytes <= limit;
}

}  // namespace vosk
