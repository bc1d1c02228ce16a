// Decodes segment and message headers from arbitrary bytes: the decoders never read past
// their input, a header that decodes re-encodes to a header that decodes equal, and checking
// a message's checksum only looks at bytes the input holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/src/pagecache/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (size >= vosk::SEG_HEADER_LEN) {
    auto seg = vosk::SegmentHeader::decode(input.first<vosk::SEG_HEADER_LEN>());
    auto again = vosk::SegmentHeader::encode(seg.lsn, seg.max_stable_lsn);
    if (seg.ok != std::equal(again.begin(), again.end(), input.begin())) std::abort();
    (void)seg.debug(true);
  }

  vosk::ReadCursor in{vosk::Bytes(input)};
  auto h = vosk::MessageHeader::deserialize(in);
  if (!h) {
    if (!(h.error() == vosk::Error::corruption())) std::abort();
    return 0;
  }
  std::size_t header_len = size - in.remaining();
  if (header_len < 8 || header_len > vosk::MAX_MESSAGE_HEADER) std::abort();
  (void)vosk::log_kind_from(h->kind);
  (void)h->debug(size % 2 == 0);

  std::vector<std::uint8_t> buf(h->serialized_size());
  vosk::WriteCursor out(buf);
  h->serialize_into(out);
  vosk::ReadCursor back_in{vosk::Bytes(buf)};
  auto back = vosk::MessageHeader::deserialize(back_in);
  if (!back || !(*back == *h) || !back_in.empty()) std::abort();

  // The declared length is untrusted: only the bytes that are there are checked.
  std::size_t body = static_cast<std::size_t>(std::min<std::uint64_t>(h->len, in.remaining()));
  (void)vosk::message_intact(h->crc32, input.first(header_len), in.rest().first(body));
  return 0;
}
