#pragma once
// The record of one model that Zel2Device placed in device memory by itself:
// the sections laid out one after another from a base address, each on a
// 4096-byte boundary, and the facts of the model's final command that an
// inference needs. Immutable once built.
#include <cstdint>
#include <string>

namespace tvx::wox::zeldevice::zel2device::model {

inline constexpr uint64_t SECTION_ALIGNMENT = 4096;

// The sizes a record is built from, in the order of the layout's inputs.
struct ModelParams {
  uint64_t base_addr = 0;
  uint64_t qpcmds_size = 0;  // command bytes written to the device
  uint64_t ip_size = 0;
  uint64_t op_size = 0;
  uint64_t qp_size = 0;  // the whole command-stream section, header included
  uint64_t kernel_lib_size = 0;
  uint64_t vpu_kernel_lib_size = 0;
  uint64_t weights_size = 0;
  uint64_t params_size = 0;
  uint64_t scratch_size = 0;
  uint64_t vpu_params_size = 0;
  uint64_t key_in_size = 0;
  uint64_t key_in_scale_size = 0;
  uint64_t key_out_size = 0;
  uint64_t key_out_scale_size = 0;
  uint64_t value_in_size = 0;
  uint64_t value_in_scale_size = 0;
  uint64_t value_out_size = 0;
  uint64_t value_out_scale_size = 0;
  uint64_t rope_in_size = 0;
  uint64_t requant_in_size = 0;
  uint64_t requant_in_scale_size = 0;
  uint64_t ip_scale_size = 0;
  uint64_t out_scale_size = 0;
  uint64_t qid = 0;
  uint64_t cmdid = 0;
  uint64_t pkid = 0;  // what the queue's packet-id register shows once the stream has run
};

// The size padded up to the next multiple of 4096 (unchanged when it is one).
constexpr uint64_t pad(uint64_t size) { return (size + SECTION_ALIGNMENT - 1) & ~(SECTION_ALIGNMENT - 1); }

// "0x" and the value's 32 bits in lowercase hexadecimal.
std::string to_hex_string(int32_t value);

class Model {
 public:
  explicit Model(const ModelParams& params);

  // Bytes from an aligned base to the end of the block the parameters lay out.
  static uint64_t extent(const ModelParams& params);

  uint64_t base_addr;
  uint64_t qpcmds_addr;
  uint64_t kernel_lib_addr;
  uint64_t vpu_kernel_lib_addr;
  uint64_t weights_addr;
  uint64_t params_addr;
  uint64_t vpu_params_addr;
  uint64_t ip_addr;
  uint64_t op_addr;
  uint64_t scratch_addr;
  uint64_t ip_scale_addr;
  uint64_t out_scale_addr;
  uint64_t end_addr;  // first address after the block
  uint64_t key_in_addr;
  uint64_t key_out_addr;
  uint64_t value_in_addr;
  uint64_t value_out_addr;
  uint64_t rope_in_addr;
  uint64_t key_in_scale_addr;
  uint64_t key_out_scale_addr;
  uint64_t value_in_scale_addr;
  uint64_t value_out_scale_addr;
  uint64_t requant_in_addr;
  uint64_t requant_in_scale_addr;
  uint64_t qpcmds_size;
  uint64_t ip_size;
  uint64_t ip_scale_size;
  uint64_t op_size;
  uint64_t out_scale_size;
  uint64_t key_in_size;
  uint64_t key_out_size;
  uint64_t value_in_size;
  uint64_t value_out_size;
  uint64_t rope_in_size;
  uint64_t key_in_scale_size;
  uint64_t key_out_scale_size;
  uint64_t value_in_scale_size;
  uint64_t value_out_scale_size;
  uint64_t requant_in_size;
  uint64_t requant_in_scale_size;
  uint64_t pkid;
  uint64_t qid;
  uint64_t cmdid;
};

}  // namespace tvx::wox::zeldevice::zel2device::model
