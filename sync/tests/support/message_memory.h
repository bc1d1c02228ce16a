// What reading one sync message costs in memory: a count of the bytes allocated (a
// replacement of the global operator new and delete, or a sanitizer's allocator hooks;
// include this header in exactly one source file of a program) and of the bytes in the
// mapped blocks that messages are read into (p2p::large_block_bytes),
// the shapes of answers that cost the most per byte, and the peak of reading one of them
// through the codec from an in-memory stream.
#pragma once

#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/sanitizers.h"
#include "sync/src/behaviour/codec.h"
#include "sync/src/p2p/large_block.h"
#include "sync/src/p2p/memory_stream.h"

namespace narvo::testing {

inline std::atomic<std::size_t> g_live_bytes{0};
inline std::atomic<std::size_t> g_peak_bytes{0};

// The peak counts the mapped blocks as they are at each allocation (and at sample_peak).
inline void note_alloc_bytes(std::size_t n) {
  const std::size_t now = g_live_bytes.fetch_add(n) + n + p2p::large_block_bytes();
  std::size_t peak = g_peak_bytes.load();
  while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
inline void note_free_bytes(std::size_t n) { g_live_bytes.fetch_sub(n); }
// Takes the bytes held now into the peak (after a step that maps blocks and allocates
// nothing).
inline void sample_peak() { note_alloc_bytes(0); }

}  // namespace narvo::testing

// Under a sanitizer the counting is done by the sanitizer's allocator hooks, which see every
// allocation (operator new's as well): a program of clang's sanitizers cannot replace
// operator new, whose runtime defines it itself.
#ifdef NARVO_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>

namespace narvo::testing {

inline void count_malloc(const volatile void* p, std::size_t) {
  if (p != nullptr) note_alloc_bytes(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
inline void count_free(const volatile void* p) {
  if (p != nullptr) note_free_bytes(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
// Installed before main; peak_while_reading refers to it, so that it is.
inline const bool g_counting = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;

}  // namespace narvo::testing
#else

namespace narvo::testing {

inline const bool g_counting = true;
inline void note_alloc(void* p) {
  if (p != nullptr) note_alloc_bytes(malloc_usable_size(p));
}
inline void note_free(void* p) {
  if (p != nullptr) note_free_bytes(malloc_usable_size(p));
}

}  // namespace narvo::testing

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  narvo::testing::note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  narvo::testing::note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) /
                                                                  static_cast<std::size_t>(a) *
                                                                  static_cast<std::size_t>(a));
  if (p == nullptr) throw std::bad_alloc();
  narvo::testing::note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept {
  narvo::testing::note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
#endif

namespace narvo::testing {

// An answer of about `bytes` bytes, of one of the shapes that cost the most per byte.
enum class Shape { TinyHints, EntryObjects, EntryArrays, ChunkObjects, ChunkArrays, ChunkBytes };

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::TinyHints: return "many tiny hints";
    case Shape::EntryObjects: return "many entries (objects)";
    case Shape::EntryArrays: return "many entries (arrays)";
    case Shape::ChunkObjects: return "many chunks (objects)";
    case Shape::ChunkArrays: return "many chunks (arrays)";
    case Shape::ChunkBytes: return "chunk bytes";
  }
  return "";
}

inline std::string make_answer(Shape shape, std::size_t bytes) {
  std::string id = "[";
  for (int i = 0; i < 32; ++i) id += i ? ",0" : "0";
  id += "]";
  std::string out;
  out.reserve(bytes + 256);
  auto repeat = [&](std::string_view head, std::string_view element, std::string_view tail) {
    out += head;
    for (bool first = true; out.size() + element.size() + tail.size() + 1 < bytes; first = false) {
      if (!first) out += ',';
      out += element;
    }
    out += tail;
  };
  const std::string entry_head = R"({"Index":{"entries":[{"path":"p","modified":1,"size":2,"chunks":[)";
  switch (shape) {
    case Shape::TinyHints:
      repeat(entry_head + R"({"hash":)" + id + R"(,"size":1,"hints":[)", R"("")", "]}]}]}}");
      break;
    case Shape::EntryObjects:
      repeat(R"({"Index":{"entries":[)", R"({"path":"","modified":0,"size":0,"chunks":[]})", "]}}");
      break;
    case Shape::EntryArrays:
      repeat(R"({"Index":{"entries":[)", R"(["",0,0,[]])", "]}}");
      break;
    case Shape::ChunkObjects:
      repeat(entry_head, R"({"hash":)" + id + R"(,"size":0})", "]}]}}");
      break;
    case Shape::ChunkArrays:
      repeat(entry_head, "[" + id + ",0]", "]}]}}");
      break;
    case Shape::ChunkBytes:
      repeat(R"({"Chunks":{"chunks":[{"hash":)" + id + R"(,"data":[)", "0", "]}]}}");
      break;
  }
  return out;
}

// Sends `text` from the caller's buffer through an in-memory stream to
// `read(ByteStream&) -> awaitable<void>` and returns the most bytes held at once meanwhile,
// beyond what was held before.
template <class Read>
std::size_t peak_while_reading(const std::string& text, Read read) {
  if (!g_counting) std::abort();  // the allocator hooks could not be installed
  asio::io_context io;
  auto pipe = p2p::make_memory_pipe(io.get_executor());
  std::shared_ptr<p2p::ByteStream> writer = std::move(pipe.first);
  std::shared_ptr<p2p::ByteStream> reader = std::move(pipe.second);
  const std::size_t before = g_live_bytes.load() + p2p::large_block_bytes();
  g_peak_bytes.store(before);
  asio::co_spawn(
      io,
      [writer, &text]() -> asio::awaitable<void> {
        std::error_code ec;
        co_await writer->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ec);
        co_await writer->close_write(ec);
      },
      asio::detached);
  asio::co_spawn(io, [reader, &read]() -> asio::awaitable<void> { co_await read(*reader); }, asio::detached);
  io.run();
  return g_peak_bytes.load() - before;
}

struct ReadCost {
  bool parsed = false;
  std::size_t peak = 0;  // most bytes held at once while reading, beyond what was held before
};

// Reads `text` as a SyncResponse through the codec and measures the peak until the parsed
// answer is released.
inline ReadCost measure_read(const std::string& text) {
  ReadCost cost;
  cost.peak = peak_while_reading(text, [&cost](p2p::ByteStream& stream) -> asio::awaitable<void> {
    auto response = co_await sync::SyncCodec{}.read_response(sync::kSyncProtocol, stream);
    cost.parsed = response.has_value();
  });
  return cost;
}

}  // namespace narvo::testing
