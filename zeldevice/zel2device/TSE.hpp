#pragma once
// The tensor streaming engine as the device object drives it: reset release
// and readiness, the 32-byte descriptor in which commands are handed over and
// in which a model's command stream ends, and the hand-over itself.
#include <array>
#include <cstdint>
#include <memory>

#include "io/IZelIO.hpp"

namespace tvx::wox::zeldevice::zel2device::tse {

#pragma pack(push, 1)
struct tse_desc {
  uint8_t cmdid = 0;
  uint8_t qid = 0;
  uint8_t reserved0[3] = {};
  uint32_t pkid = 0;
  uint8_t reserved1[9] = {};
  uint64_t addr = 0;
  uint32_t size = 0;
  uint8_t reserved2[2] = {};
};
#pragma pack(pop)
static_assert(sizeof(tse_desc) == 32);

inline constexpr uint32_t DESC_WORDS = sizeof(tse_desc) / 4;
// The descriptor as the words a push port takes, in order.
std::array<uint32_t, DESC_WORDS> desc_words(const tse_desc& desc);

class TSE {
 public:
  static constexpr uint32_t READY_POLLS = 1000000;

  explicit TSE(std::shared_ptr<IZelIO> io);

  // True when the engine came out of reset ready; then its base addresses and parameter are set.
  bool init();
  // init for callers that go on either way.
  bool init_unchecked();
  bool wait_ready();
  static tse_desc make_desc(uint8_t cmdid, uint8_t qid, uint32_t pkid, uint64_t addr, uint32_t size);
  void config_queue(uint32_t queue, const tse_desc& desc);
  // Hands the command over; always -1.
  int32_t submit(const tse_desc& desc);

 private:
  std::shared_ptr<IZelIO> io_;
};

}  // namespace tvx::wox::zeldevice::zel2device::tse
