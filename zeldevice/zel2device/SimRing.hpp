#pragma once
// Byte rings in host memory through which a simulated chip exchanges queue
// data: single producer, single consumer; the host moves one index (the write
// index of a request ring, the read index of a response ring), the simulator
// the other, and both change the count. Indices run free and are taken modulo
// the capacity. The index words live in memory shared with the simulator.
#include <cstddef>
#include <cstdint>

namespace tvx::wox::zeldevice::zel2device::hif {

struct SimRing {
  uint8_t* data = nullptr;
  uint32_t* rd = nullptr;
  uint32_t* wr = nullptr;
  uint32_t* count = nullptr;
  uint8_t flag = 0;
  uint64_t capacity = 0;
};

inline constexpr uint32_t NUM_SIM_QUEUES = 64;

// The process-wide ring records of one queue id (below 64), one table per direction.
SimRing& request_ring(uint32_t qid);
SimRing& response_ring(uint32_t qid);

// Bytes written; 0 into a ring that holds its capacity. The last free byte
// goes in through the full-ring rule, which leaves the read and write
// indices equal with the count at the capacity.
size_t ring_write(SimRing& ring, const uint8_t* source, size_t length);
// Bytes read, at most `length`; a full ring gives its oldest byte first.
size_t ring_read(uint8_t* destination, SimRing& ring, size_t length);
// The count modulo the capacity.
uint32_t ring_level(const SimRing& ring);

// Where a block of ring memory comes from: an offset from the caller's base.
class RingAllocator {
 public:
  virtual ~RingAllocator() = default;
  virtual uint64_t allocate(uint64_t bytes) = 0;
};

inline constexpr uint64_t SMALL_RING_CAPACITY = 16;

// Lays out n rings of capacity 16 in one block: ring i has its read, write
// and count words at 24 i, + 8 and + 16, and its data at 24 n + 16 i.
void layout_rings(RingAllocator& allocator, uint8_t* base, SimRing* rings, size_t n);
// Empties the rings and sets their flags.
void reset_rings(SimRing* rings, size_t n);
void clear_ring_flags(SimRing* rings, size_t n);

}  // namespace tvx::wox::zeldevice::zel2device::hif
