// Which sanitizer the code is built under, the same for g++ (which defines
// __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and clang (which answers __has_feature and
// defines neither before version 16).
//
//   NARVO_ADDRESS_SANITIZER  built with -fsanitize=address
//   NARVO_THREAD_SANITIZER   built with -fsanitize=thread
//   NARVO_SANITIZER_HEAP     either: malloc and free are the sanitizer's (the daemon links
//                            no allocator of its own then, and glibc's arenas are never
//                            set up, so malloc_trim and mallinfo act on nothing)
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define NARVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NARVO_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NARVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NARVO_THREAD_SANITIZER 1
#endif
#endif

#if defined(NARVO_ADDRESS_SANITIZER) || defined(NARVO_THREAD_SANITIZER)
#define NARVO_SANITIZER_HEAP 1
#endif
