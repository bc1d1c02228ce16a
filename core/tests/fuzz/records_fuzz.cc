// Fuzzes the JSON reader through the configuration and the index records. Whatever the
// input, reading returns a value or an error; a record that reads back is written and read
// again to the same value. Entries, which the compact form reads directly, read as the
// general reader reads them: the same value or the same error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/src/config.h"
#include "core/src/records.h"

namespace {

template <class T, class Read>
void round_trip(std::span<const std::uint8_t> bytes, Read read) {
  auto value = read(bytes);
  if (!value) {
    (void)value.error().message();
    return;
  }
  const std::string text = narvo::core::to_json(*value);
  auto again = read(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto config = narvo::core::config_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) (void)config.error().message();
  round_trip<narvo::core::FileEntry>(bytes, narvo::core::file_entry_from_json);
  {
    auto direct = narvo::core::file_entry_from_json(bytes);
    auto general = narvo::core::json::read_document(bytes, narvo::core::read_file_entry);
    if (direct.has_value() != general.has_value()) std::abort();
    if (direct ? !(*direct == *general) : direct.error().message() != general.error().message()) std::abort();
  }
  round_trip<narvo::core::ChunkRef>(bytes, narvo::core::chunk_ref_from_json);
  round_trip<narvo::core::ChunkData>(bytes, narvo::core::chunk_data_from_json);
  return 0;
}
