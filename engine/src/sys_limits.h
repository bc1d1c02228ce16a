// The memory available to the process, used to cap the page cache at open.
//
// `get_memory_limit` combines three sources and returns the smallest non-zero one, 0 meaning
// no limit:
//   1. the control group's limit, the text of "/sys/fs/cgroup/memory/memory.limit_in_bytes"
//      (white space stripped, an optional "+", decimal); unreadable or unparsable gives 0;
//      a value above 2^63 - 2^32 means "no limit" and ends the computation with 0;
//   2. the soft address-space limit of the process (RLIMIT_AS), when it can be read;
//   3. the physical memory, physical pages times the page size, when both are known.
//
// The sources are injectable (SysLimitSources) so that tests can play any host. Pure apart
// from the reads the sources make; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vosk {

struct SysLimitSources {
  // The control group file's text; nullopt when it cannot be opened or read.
  std::optional<std::string> (*cgroup_limit_text)() = nullptr;
  // The soft address-space limit; nullopt when it cannot be read. RLIM_INFINITY comes
  // through as the largest 64-bit value.
  std::optional<std::uint64_t> (*address_space_soft_limit)() = nullptr;
  // Physical pages and page size; nullopt when a query fails.
  std::optional<std::uint64_t> (*physical_pages)() = nullptr;
  std::optional<std::uint64_t> (*page_size)() = nullptr;

  // The real host: the file above, getrlimit(RLIMIT_AS), sysconf(_SC_PHYS_PAGES) and
  // sysconf(_SC_PAGESIZE).
  static SysLimitSources host();
};

// The cgroup text as a number: white space stripped at both ends, an optional leading "+",
// then decimal digits that fit 64 bits; anything else is nullopt.
std::optional<std::uint64_t> parse_limit_text(std::string_view text);

// The largest cgroup value that still counts as a limit: 2^63 - 2^32.
inline constexpr std::uint64_t kCgroupUnlimitedAbove = 9'223'372'032'559'808'512ULL;

std::uint64_t get_memory_limit(const SysLimitSources& sources = SysLimitSources::host());

// The most memory one buffer of the process can take: the smallest non-zero of the control
// group's limit (when it is one), the soft address-space limit and the physical memory of
// the host, read once per process; 0 when none is known.
std::uint64_t buffer_memory_limit();

// Whether a buffer of `bytes` can be held at all (not above buffer_memory_limit(); with no
// limit known, any size can). Readers of whole files ask this before they size a buffer from
// a file's length, so that a huge file is an error instead of an allocation that ends the
// process.
bool fits_in_memory(std::uint64_t bytes);

}  // namespace vosk
