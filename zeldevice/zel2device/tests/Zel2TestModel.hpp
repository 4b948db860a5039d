#pragma once
// Model buffers for the device object's tests, built field by field so that a
// test can leave out or damage exactly one part of the header.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "EmulatorProgram.hpp"
#include "zel2_model_generated.h"

namespace zel2_test {

// Section order: kernel library, parameters, VPU parameters, VPU kernel library, weights, command stream.
enum Section : size_t { kKernelLib, kParams, kVpuParams, kVpuKernelLib, kWeights, kCmdStream, kSections };

// A 28-byte header whose word at 20 is the command byte count, then the
// commands: `count` bytes whose last 32 are the final descriptor.
inline std::vector<uint8_t> cmd_stream(uint32_t count, uint8_t cmdid, uint8_t qid, uint32_t pkid, size_t extra = 0) {
  std::vector<uint8_t> bytes(28 + count + extra, 0);
  std::memcpy(bytes.data() + 20, &count, 4);
  for (size_t i = 28; i < 28 + count; ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
  if (count >= 32) {
    uint8_t* last = bytes.data() + 28 + count - 32;
    std::memset(last, 0, 32);
    last[0] = cmdid;
    last[1] = qid;
    std::memcpy(last + 5, &pkid, 4);
  }
  return bytes;
}

struct TestModel {
  std::array<std::optional<std::vector<uint8_t>>, kSections> sections;
  bool with_meta = true;
  std::optional<int32_t> ip_size;
  std::optional<int32_t> op_size;
  uint32_t crc = 0xABCD0001;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

// Kernel library 100 bytes, parameters 50, VPU parameters 30, VPU kernel
// library 40, weights 5000; 64 command bytes ending in (cmdid 8, qid 5, pkid
// 0xC0FFEE); input 0x300 and output 0x40 bytes.
inline TestModel small_model() {
  TestModel m;
  m.sections[kKernelLib] = pattern(100, 1);
  m.sections[kParams] = pattern(50, 2);
  m.sections[kVpuParams] = pattern(30, 3);
  m.sections[kVpuKernelLib] = pattern(40, 4);
  m.sections[kWeights] = pattern(5000, 5);
  m.sections[kCmdStream] = cmd_stream(64, 8, 5, 0xC0FFEE);
  m.ip_size = 0x300;
  m.op_size = 0x40;
  return m;
}

// Puts an emulator program 20 bytes before the final descriptor: the
// emulated engine computes its reference output when it runs the commands.
inline void put_program(TestModel& m, const zel::testing::model_files::EmulatorProgram& program) {
  zel::testing::model_files::place_emulator_program(*m.sections[kCmdStream], program);
}

inline std::vector<uint8_t> build(const TestModel& m) {
  using namespace ZEL2_Model;
  flatbuffers::FlatBufferBuilder fbb;
  std::array<flatbuffers::Offset<Stream>, kSections> streams{};
  for (size_t i = 0; i < kSections; ++i)
    if (m.sections[i]) streams[i] = CreateStream(fbb, fbb.CreateVector(*m.sections[i]));
  flatbuffers::Offset<Meta> meta;
  if (m.with_meta) {
    MetaBuilder b(fbb);
    if (m.ip_size) b.add_f6(*m.ip_size);
    if (m.op_size) b.add_f7(*m.op_size);
    meta = b.Finish();
  }
  ModelBuilder b(fbb);
  const auto put = [&](size_t i, auto add_type, auto add) {
    if (!m.sections[i]) return;
    (b.*add_type)(StreamBin_Stream);
    (b.*add)(streams[i].Union());
  };
  put(kKernelLib, &ModelBuilder::add_nnp_kernel_bin_type, &ModelBuilder::add_nnp_kernel_bin);
  put(kParams, &ModelBuilder::add_params_bin_type, &ModelBuilder::add_params_bin);
  put(kVpuParams, &ModelBuilder::add_vpu_params_bin_type, &ModelBuilder::add_vpu_params_bin);
  put(kVpuKernelLib, &ModelBuilder::add_vpu_kernel_bin_type, &ModelBuilder::add_vpu_kernel_bin);
  put(kWeights, &ModelBuilder::add_weights_bin_type, &ModelBuilder::add_weights_bin);
  put(kCmdStream, &ModelBuilder::add_cmd_stream_bin_type, &ModelBuilder::add_cmd_stream_bin);
  if (m.with_meta) {
    b.add_meta_type(MetaBin_Meta);
    b.add_meta(meta.Union());
  }
  b.add_crc(m.crc);
  fbb.Finish(b.Finish());
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

}  // namespace zel2_test
