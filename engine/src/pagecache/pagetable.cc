#include "engine/src/pagecache/pagetable.h"

#include <pthread.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vosk::pagetable_detail {
namespace {

[[noreturn]] void die(const std::string& message, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
  char name[64] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:\n%s\n", name, file, line, message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void pid_too_high(std::uint64_t pid) {
  die(fmt::format("trying to access key of {}, which is higher than 2 ^ {}", pid, kMaxPidBits));
}

void fill_not_empty() { die("assertion failed: old.is_null()"); }

}  // namespace vosk::pagetable_detail
