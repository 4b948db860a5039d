/*
 * Turns the section sizes of one compiled model into a map of device addresses. The constructor
 * copies what an inference needs later, then moves a running address through the sections in a
 * fixed order and logs sizes and addresses. extent adds up the same padded sizes without needing a
 * base, so a caller can reserve the block first and build the record from the address it got.
 */
#include "Model.hpp"

#include <fmt/format.h>

#include <utility>

#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice::zel2device::model {

namespace {

const std::shared_ptr<logger::LoggerFacade>& log() {
  static const auto instance = logger::LoggerFactory::make("Zel2DeviceModel");
  return instance;
}

// Keeps only the low 32 bits, so an address of 0x180000000 is logged as 0x80000000.
std::string low_hex(uint64_t value) { return to_hex_string(static_cast<int32_t>(static_cast<uint32_t>(value))); }

}  // namespace

// The cast back to unsigned prints a negative value as its bit pattern: -1 gives 0xffffffff.
std::string to_hex_string(int32_t value) { return fmt::format("{:#x}", static_cast<uint32_t>(value)); }

// base_addr keeps the address as given, while the sections start at its padded value. The two
// agree for a base from MemoryWindow, whose areas start on 4096-byte boundaries.
Model::Model(const ModelParams& p)
    : base_addr(p.base_addr),
      qpcmds_size(p.qpcmds_size),
      ip_size(p.ip_size),
      ip_scale_size(p.ip_scale_size),
      op_size(p.op_size),
      out_scale_size(p.out_scale_size),
      key_in_size(p.key_in_size),
      key_out_size(p.key_out_size),
      value_in_size(p.value_in_size),
      value_out_size(p.value_out_size),
      rope_in_size(p.rope_in_size),
      key_in_scale_size(p.key_in_scale_size),
      key_out_scale_size(p.key_out_scale_size),
      value_in_scale_size(p.value_in_scale_size),
      value_out_scale_size(p.value_out_scale_size),
      requant_in_size(p.requant_in_size),
      requant_in_scale_size(p.requant_in_scale_size),
      pkid(p.pkid),
      qid(p.qid),
      cmdid(p.cmdid) {
  const std::pair<const char*, uint64_t> sizes[] = {
      {"qp_size:", p.qp_size},           {"kernel_lib_size:", p.kernel_lib_size},
      {"vpu_kernel_lib_size:", p.vpu_kernel_lib_size}, {"rearranged_weights_size:", p.weights_size},
      {"params_size:", p.params_size},   {"vpu_params_size:", p.vpu_params_size},
      {"ip_size:", p.ip_size},           {"op_size:", p.op_size},
      {"scratch_size:", p.scratch_size}};
  for (const auto& [label, size] : sizes) log()->info(label, low_hex(size));

  // Each area starts where the previous one ends, its size padded to the alignment.
  uint64_t at = pad(p.base_addr);
  // Takes the size of the section before the one being placed, because that size decides where
  // this one begins. With base 0x80000000 and a qp_size of 5000, kernel_lib_addr becomes
  // 0x80002000. A size of 0 puts two sections at the same address.
  const auto next = [&at](uint64_t& addr, uint64_t previous_size) {
    at += pad(previous_size);
    addr = at;
  };
  qpcmds_addr = at;
  next(kernel_lib_addr, p.qp_size);
  next(vpu_kernel_lib_addr, p.kernel_lib_size);
  next(weights_addr, p.vpu_kernel_lib_size);
  next(params_addr, p.weights_size);
  next(vpu_params_addr, p.params_size);
  next(ip_addr, p.vpu_params_size);
  next(op_addr, p.ip_size);
  next(scratch_addr, p.op_size);
  // load_model leaves the sizes from key_in to out_scale at 0, so in its records each address from
  // here to end_addr is the first one after the scratch area.
  next(key_in_addr, p.scratch_size);
  next(key_out_addr, p.key_in_size);
  next(value_in_addr, p.key_out_size);
  next(value_out_addr, p.value_in_size);
  next(rope_in_addr, p.value_out_size);
  next(key_in_scale_addr, p.rope_in_size);
  next(key_out_scale_addr, p.key_in_scale_size);
  next(value_in_scale_addr, p.key_out_scale_size);
  next(value_out_scale_addr, p.value_in_scale_size);
  next(requant_in_addr, p.value_out_scale_size);
  next(requant_in_scale_addr, p.requant_in_size);
  next(ip_scale_addr, p.requant_in_scale_size);
  next(out_scale_addr, p.ip_scale_size);
  next(end_addr, p.out_scale_size);

  const std::pair<const char*, uint64_t> addresses[] = {
      {"qpcmds_addr:", qpcmds_addr},
      {"kernel_lib_addr:", kernel_lib_addr},
      {"vpu_kernel_lib_addr:", vpu_kernel_lib_addr},
      {"weights_addr:", weights_addr},
      {"params_addr:", params_addr},
      {"vpu_params_addr:", vpu_params_addr},
      {"ip_addr:", ip_addr},
      {"op_addr:", op_addr},
      {"scratch_addr:", scratch_addr},
      {"key_in_addr:", key_in_addr},
      {"key_out_addr:", key_out_addr},
      {"value_in_addr:", value_in_addr},
      {"value_out_addr:", value_out_addr},
      {"rope_in_addr:", rope_in_addr},
      {"key_in_scale_addr:", key_in_scale_addr},
      {"key_out_scale_addr:", key_out_scale_addr},
      {"value_in_scale_addr:", value_in_scale_addr},
      {"value_out_scale_addr:", value_out_scale_addr},
      {"requant_in_addr:", requant_in_addr},
      {"requant_in_scale_addr:", requant_in_scale_addr},
      {"ip_scale_addr:", ip_scale_addr},
      {"out_scale_addr:", out_scale_addr}};
  for (const auto& [label, addr] : addresses) log()->info(label, low_hex(addr));
}

// The sizes summed here must be the ones the constructor steps over; a section added only there
// would push end_addr past the reserved block.
uint64_t Model::extent(const ModelParams& p) {
  const uint64_t sizes[] = {p.qp_size,         p.kernel_lib_size,    p.vpu_kernel_lib_size, p.weights_size,
                            p.params_size,     p.vpu_params_size,    p.ip_size,             p.op_size,
                            p.scratch_size,    p.key_in_size,        p.key_out_size,        p.value_in_size,
                            p.value_out_size,  p.rope_in_size,       p.key_in_scale_size,   p.key_out_scale_size,
                            p.value_in_scale_size, p.value_out_scale_size, p.requant_in_size,
                            p.requant_in_scale_size, p.ip_scale_size, p.out_scale_size};
  uint64_t total = 0;
  // Each size is padded by itself, as in the layout: sizes 1 and 4097 take 4096 + 8192 = 12288
  // bytes, while padding their sum would give 8192.
  for (uint64_t size : sizes) total += pad(size);
  return total;
}

}  // namespace tvx::wox::zeldevice::zel2device::model
