// Fuzzes the JSON reader through the configuration and the index records. Whatever the
// input, reading returns a value or an error; a record that reads back is written and read
// again to the same value. Entries, which the compact form reads directly, read as the
// general reader reads them: the same value or the same error text, alone and inside a
// list; a text taken as its own written form is exactly what writing its entry gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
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
    auto general = narvo::core::json::read_document(bytes, narvo::core::read_file_entry_members);
    if (direct.has_value() != general.has_value()) std::abort();
    if (direct ? !(*direct == *general) : direct.error().message() != general.error().message()) std::abort();
    // A text taken as its own written form is exactly that.
    if (narvo::core::is_written_file_entry(bytes) && (!general || narvo::core::to_json(*general) != std::string_view(reinterpret_cast<const char*>(data), size)))
      std::abort();
    // Inside a list, the direct reading reads as the member-by-member one too.
    std::string list = "[";
    list.append(reinterpret_cast<const char*>(data), size);
    list += ",\n";
    list.append(reinterpret_cast<const char*>(data), size);
    list += "]";
    const std::span<const std::uint8_t> in_list(reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
    const auto read_list = [](auto element) {
      return [element](narvo::core::json::Reader& r) { return narvo::core::json::read_list<narvo::core::FileEntry>(r, element); };
    };
    auto direct_list = narvo::core::json::read_document(in_list, read_list(narvo::core::read_file_entry));
    auto general_list = narvo::core::json::read_document(in_list, read_list(narvo::core::read_file_entry_members));
    if (direct_list.has_value() != general_list.has_value()) std::abort();
    if (direct_list ? !(*direct_list == *general_list) : direct_list.error().message() != general_list.error().message())
      std::abort();
  }
  round_trip<narvo::core::ChunkRef>(bytes, narvo::core::chunk_ref_from_json);
  round_trip<narvo::core::ChunkData>(bytes, narvo::core::chunk_data_from_json);
  return 0;
}
