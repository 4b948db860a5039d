#pragma once
// What Zel2Device reads of a compiled model's header, taken only from a
// buffer that passed the flatbuffers verifier and carries the six sections,
// the I/O description and a command stream whose final descriptor lies
// inside it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tvx::wox::zeldevice::zel2device {

struct ModelHeader {
  static constexpr uint32_t CMD_STREAM_HEADER = 28;
  static constexpr uint32_t CMD_COUNT_OFFSET = 20;
  static constexpr uint32_t FINAL_DESC_SIZE = 32;

  uint32_t model_id = 0;
  std::span<const uint8_t> kernel_lib;
  std::span<const uint8_t> params;
  std::span<const uint8_t> vpu_params;
  std::span<const uint8_t> vpu_kernel_lib;
  std::span<const uint8_t> weights;
  std::span<const uint8_t> cmd_stream;  // the whole section
  std::span<const uint8_t> qpcmds;      // its command bytes
  uint64_t ip_size = 0;
  uint64_t op_size = 0;
  uint8_t qid = 0;
  uint8_t cmdid = 0;
  uint32_t pkid = 0;

  // The header, or none with the reason in `why`.
  static std::optional<ModelHeader> read(std::span<const uint8_t> buffer, std::string& why);
};

}  // namespace tvx::wox::zeldevice::zel2device
