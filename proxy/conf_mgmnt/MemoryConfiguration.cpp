/*
 * Decodes the tensor manager's and the device-memory allocator's settings. Both decoders fill a
 * local record that starts with the defaults and copy it to rhs at the end, so a failed conversion
 * leaves rhs as it was.
 */
#include "conf_mgmnt/MemoryConfiguration.hpp"

#include <string>

#include "conf_mgmnt/YamlRead.hpp"

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

bool convert<AllocationStrategy>::decode(const Node& node, AllocationStrategy& rhs) {
  // A map or sequence fails here, before its text is looked at. Only the two words are accepted,
  // so writing the enumerator's number, 0 or 1, fails too.
  if (!node.IsScalar()) return false;
  const std::string& word = node.Scalar();
  if (word == "PER_MODEL_BUFFER") {
    rhs = PER_MODEL_BUFFER;
  } else if (word == "COMMON_BUFFER_POOL") {
    rhs = COMMON_BUFFER_POOL;
  } else {
    return false;
  }
  return true;
}

bool convert<TensorManager>::decode(const Node& node, TensorManager& rhs) {
  TensorManager decoded;
  if (yaml::has(node, "allocation_strategy")) {
    AllocationStrategy strategy{};
    // Calling the converter directly turns an unknown word into a false return for the whole map;
    // a caller using as then sees a conversion error for the tensor manager, not for the word.
    if (!convert<AllocationStrategy>::decode(yaml::at(node, "allocation_strategy"), strategy)) return false;
    decoded.allocation_strategy = strategy;
  }
  yaml::read_if_present(node, "preallocated_slots", decoded.preallocated_slots);
  yaml::read_if_present(node, "alignment_bytes", decoded.alignment_bytes);
  yaml::read_if_present(node, "padding_size", decoded.padding_size);
  yaml::read_if_present(node, "thread_sleep_time", decoded.thread_sleep_time);
  yaml::read_if_present(node, "max_trail_count", decoded.max_trail_count);
  rhs = decoded;
  return true;
}

bool convert<MemoryManager>::decode(const Node& node, MemoryManager& rhs) {
  MemoryManager decoded;
  yaml::read_if_present(node, "mem_size", decoded.mem_size);
  yaml::read_if_present(node, "page_size", decoded.page_size);
  yaml::read_if_present(node, "start_addr", decoded.start_addr);
  yaml::read_if_present(node, "reserved_occupancy_size", decoded.reserved_occupancy_size);
  rhs = decoded;
  return true;
}

}  // namespace YAML
