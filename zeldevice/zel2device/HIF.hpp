#pragma once
// The host-interface block as the device object library sees it: queue set-up,
// and channels that pair one request queue with one response queue, either
// through the chip's queue registers and ports (master), without queue memory
// of their own (plain), or through a simulator's rings in shared memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "io/IZelIO.hpp"

namespace tvx::wox::zeldevice::zel2device::hif {

struct QueuePort {
  int32_t qid = -1;
  uint64_t addr = 0;
  int32_t size = 0;
  std::shared_ptr<IZelIO> io;
};

// Queue-port values of a channel that carries no queue memory.
inline constexpr uint64_t NO_REQ_ADDR = ~0ull;
inline constexpr uint64_t NO_RSP_ADDR = ~1ull;
inline constexpr int32_t NO_SIZE = -2;

class Zel2HIFChannel {
 public:
  Zel2HIFChannel(std::shared_ptr<IZelIO> io, int32_t qid);
  virtual ~Zel2HIFChannel() = default;
  virtual int32_t reserved_op0() { return 0; }
  virtual int32_t reserved_op1() { return 0; }
  virtual int32_t reserved_op2() { return 0; }
  virtual int32_t reserved_op3() { return 0; }

  QueuePort req;
  QueuePort rsp;
  std::shared_ptr<IZelIO> io;
};

// Both queues in external (device) memory.
class Zel2HIFMasterChannel {
 public:
  Zel2HIFMasterChannel(std::shared_ptr<IZelIO> io, uint64_t req_addr, uint64_t rsp_addr, int32_t size, int32_t qid);

  int32_t set_req_tail(uint32_t value);
  int32_t set_req_head(uint32_t value);
  int32_t set_rsp_head(uint32_t value);
  int32_t set_rsp_tail(uint32_t value);
  int32_t enable_req();
  int32_t enable_rsp();
  int32_t set_req_base();
  int32_t set_rsp_base();
  int32_t set_req_size();
  int32_t set_rsp_size();
  // `total` bytes through the queue's port, `chunk` bytes per access.
  int32_t push_req(uint32_t chunk, uint32_t total, const uint32_t* data);
  int32_t pop_req(uint32_t chunk, uint32_t total, uint32_t* data);
  int32_t push_rsp(uint32_t chunk, uint32_t total, const uint32_t* data);
  int32_t pop_rsp(uint32_t chunk, uint32_t total, uint32_t* data);

  QueuePort req;
  QueuePort rsp;
  std::shared_ptr<IZelIO> io;

 private:
  uint32_t qid() const { return static_cast<uint32_t>(req.qid); }
};

// Through the simulator's rings of its queue id, as make_sim_channel set them.
class Zel2HIFSIMChannel {
 public:
  Zel2HIFSIMChannel(std::shared_ptr<IZelIO> io, int32_t qid);
  Zel2HIFSIMChannel(std::shared_ptr<IZelIO> io, int32_t qid, uint64_t req_addr, int32_t req_size);

  // Bytes written into the request ring / read from the response ring.
  size_t push_req(size_t length, const uint8_t* data);
  size_t pop_rsp(size_t length, uint8_t* data);

  QueuePort req;
  QueuePort rsp;
  std::shared_ptr<IZelIO> io;
};

#pragma pack(push, 1)
struct HifHeader {
  uint64_t sequence;
  uint32_t value;
  uint64_t ten;
  uint8_t byte20;  // not written
  uint16_t forty_nine;
  uint8_t one;
};
#pragma pack(pop)
static_assert(sizeof(HifHeader) == 24);

class HIF {
 public:
  static constexpr int32_t READY_POLLS = 100000;

  explicit HIF(std::shared_ptr<IZelIO> io);
  virtual ~HIF() = default;

  virtual std::optional<std::shared_ptr<Zel2HIFMasterChannel>> create_master_channel(uint64_t req_addr,
                                                                                     uint64_t rsp_addr,
                                                                                     uint32_t size, uint32_t qid);
  // Simulator channels come from make_sim_channel: none here.
  virtual std::optional<std::shared_ptr<Zel2HIFSIMChannel>> create_sim_channel(uint32_t qid);
  // Sets the queue's watermarks and enables; leaves its size and base as they are.
  virtual std::optional<std::shared_ptr<Zel2HIFChannel>> create_channel(uint32_t qid);
  virtual bool fill_header(HifHeader& record, uint32_t value);

  // Holds the block in reset while the plain and master channel records are dropped.
  int32_t reset();
  bool wait_ready();

 private:
  std::shared_ptr<IZelIO> io_;
  std::map<uint32_t, std::shared_ptr<Zel2HIFChannel>> channels_;
  std::map<uint32_t, std::shared_ptr<Zel2HIFSIMChannel>> sim_channels_;
  std::map<uint32_t, std::shared_ptr<Zel2HIFMasterChannel>> master_channels_;
  uint32_t sequence_ = 0;
};

// Programs one queue pair: sizes (bytes / 16), bases and watermark 4, enables,
// and with `external` the external-memory address, head, tail and size. The
// chip system interface refuses values out of range, which then stay as they were.
void setup_queue(const std::shared_ptr<IZelIO>& io, uint64_t req_addr, uint64_t rsp_addr, uint32_t size,
                 uint32_t qid, bool external);

// Shared-memory layout of a simulator's rings for queue q (offsets from its
// shared-memory base): request words at 24 q, + 32 and + 64 with data at
// 0xC00 + 128 q; response words 1536 further on with data at 0x2C00 + 128 q.
struct SimRingOffsets {
  uint64_t rd;
  uint64_t wr;
  uint64_t count;
  uint64_t data;
};
inline constexpr uint64_t SIM_RING_CAPACITY = 128;
SimRingOffsets sim_request_offsets(uint32_t qid);
SimRingOffsets sim_response_offsets(uint32_t qid);
// False for queue ids above 63 and for those whose ring words lie in some ring's data.
bool sim_queue_usable(uint32_t qid);

// A channel over a simulator backend's rings; none for any other backend
// ("hif channel ERROR!!!" on standard output) or a queue id it cannot serve.
std::optional<std::shared_ptr<Zel2HIFSIMChannel>> make_sim_channel(const std::shared_ptr<IZelIO>& io, uint32_t qid);

}  // namespace tvx::wox::zeldevice::zel2device::hif
