/*
 * Moves bytes through rings whose index words are shared with a simulator, and holds the two
 * process-wide tables of ring records. An index is advanced only after its byte has been copied,
 * so the other side does not see a slot before it is ready. A record that has not been laid out
 * has capacity 0, and transfers on it move nothing.
 */
#include "SimRing.hpp"

#include <array>
#include <atomic>
#include <cstdio>

namespace tvx::wox::zeldevice::zel2device::hif {

namespace {

std::array<SimRing, NUM_SIM_QUEUES> request_rings;
std::array<SimRing, NUM_SIM_QUEUES> response_rings;

uint32_t load(uint32_t* word) { return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire); }

void add(uint32_t* word, uint32_t n) { std::atomic_ref<uint32_t>(*word).fetch_add(n, std::memory_order_acq_rel); }

void sub(uint32_t* word, uint32_t n) { std::atomic_ref<uint32_t>(*word).fetch_sub(n, std::memory_order_acq_rel); }

}  // namespace

// at throws std::out_of_range for a queue id of 64 or more.
SimRing& request_ring(uint32_t qid) { return request_rings.at(qid); }

SimRing& response_ring(uint32_t qid) { return response_rings.at(qid); }

size_t ring_write(SimRing& ring, const uint8_t* source, size_t length) {
  const uint64_t c = ring.capacity;
  if (c == 0 || load(ring.count) >= c) return 0;
  size_t n = 0;
  // 1ull widens the sum so that it cannot wrap at 32 bits before the modulo. The loop stops one
  // slot short: an empty ring of 16 takes 15 bytes here, and the sixteenth goes in below.
  while (n < length && (load(ring.wr) + 1ull) % c != load(ring.rd) % c) {
    ring.data[load(ring.wr) % c] = source[n++];
    add(ring.wr, 1);
  }
  add(ring.count, static_cast<uint32_t>(n));
  // Full by the indices: one slot is left, which only the count tells apart from empty.
  if (n < length && load(ring.count) == c - 1) {
    ring.data[load(ring.wr) % c] = source[n++];
    add(ring.wr, 1);
    add(ring.count, 1);
  }
  return n;
}

size_t ring_read(uint8_t* destination, SimRing& ring, size_t length) {
  const uint64_t c = ring.capacity;
  if (c == 0) return 0;
  size_t n = 0;
  // In a full ring both indices name the same slot, which the loop below takes for empty; reading
  // one byte first makes them differ.
  if (length > 0 && load(ring.count) == c) {
    destination[n++] = ring.data[load(ring.rd) % c];
    add(ring.rd, 1);
  }
  while (n < length && load(ring.rd) % c != load(ring.wr) % c) {
    destination[n++] = ring.data[load(ring.rd) % c];
    add(ring.rd, 1);
  }
  sub(ring.count, static_cast<uint32_t>(n));
  return n;
}

// A full ring of 16 reports 0, just as an empty one does.
uint32_t ring_level(const SimRing& ring) {
  return ring.capacity == 0 ? 0 : static_cast<uint32_t>(load(ring.count) % ring.capacity);
}

void layout_rings(RingAllocator& allocator, uint8_t* base, SimRing* rings, size_t n) {
  // For n = 2 the block is 80 bytes: index words at 0 and 24, data at 48 and 64.
  uint8_t* block = base + allocator.allocate((24 + SMALL_RING_CAPACITY) * n);
  for (size_t i = 0; i < n; ++i) {
    auto* words = block + 24 * i;
    rings[i].rd = reinterpret_cast<uint32_t*>(words);
    rings[i].wr = reinterpret_cast<uint32_t*>(words + 8);
    rings[i].count = reinterpret_cast<uint32_t*>(words + 16);
    rings[i].data = block + 24 * n + SMALL_RING_CAPACITY * i;
    rings[i].capacity = SMALL_RING_CAPACITY;
  }
}

// Needs the pointers that layout_rings sets. The stores are plain ones, so neither side may be
// using the rings meanwhile.
void reset_rings(SimRing* rings, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    std::printf("i: %d\n", static_cast<int>(i));
    *rings[i].rd = 0;
    *rings[i].wr = 0;
    *rings[i].count = 0;
    rings[i].flag = 1;
  }
}

void clear_ring_flags(SimRing* rings, size_t n) {
  for (size_t i = 0; i < n; ++i) rings[i].flag = 0;
}

}  // namespace tvx::wox::zeldevice::zel2device::hif
