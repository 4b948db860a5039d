/*
 * Plays the simulator's end of the host-interface rings so that a test can answer a backend
 * without a real simulator process. Request bytes leave through take_request and response bytes
 * enter through post_response; both work directly on the shared memory that forward hands out,
 * where each ring's state is a read index, a write index and a count. create wires one simulator
 * and two separate windows into a device.
 */
#include "EmulatedSimDevice.hpp"

#include <atomic>

namespace tvx::wox::emulator {

namespace {

constexpr uint64_t RESPONSE_WORDS = 1536;
constexpr uint64_t REQUEST_DATA = 0xC00;
constexpr uint64_t RESPONSE_DATA = 0x2C00;

struct RingAt {
  uint64_t rd, wr, count, data;
};

RingAt request_at(uint32_t q) { return {24ull * q, 24ull * q + 32, 24ull * q + 64, REQUEST_DATA + 128ull * q}; }
RingAt response_at(uint32_t q) {
  const RingAt r = request_at(q);
  return {RESPONSE_WORDS + r.rd, RESPONSE_WORDS + r.wr, RESPONSE_WORDS + r.count, RESPONSE_DATA + 128ull * q};
}

}  // namespace

std::vector<uint8_t> EmulatedSimulator::take_request(uint32_t q, size_t max) {
  const RingAt r = request_at(q);
  std::atomic_ref<uint32_t> rd(word(r.rd)), count(word(r.count));
  std::vector<uint8_t> out;
  while (out.size() < max && count.load() > 0) {
    // The index runs free, so rd 130 reads ring offset 2. The byte is copied before the count
    // drops, because a lower count marks its slot as free.
    out.push_back(shared_.host_address()[r.data + rd.load() % RING_BYTES]);
    rd.fetch_add(1);
    count.fetch_sub(1);
  }
  return out;
}

size_t EmulatedSimulator::post_response(uint32_t q, const std::vector<uint8_t>& bytes) {
  const RingAt r = response_at(q);
  std::atomic_ref<uint32_t> wr(word(r.wr)), count(word(r.count));
  size_t n = 0;
  // A full ring ends the loop early. With 120 bytes held and 20 offered, 8 are posted and 8 is
  // returned.
  while (n < bytes.size() && count.load() < RING_BYTES) {
    shared_.host_address()[r.data + wr.load() % RING_BYTES] = bytes[n++];
    wr.fetch_add(1);
    count.fetch_add(1);
  }
  return n;
}

uint32_t EmulatedSimulator::request_count(uint32_t q) { return std::atomic_ref<uint32_t>(word(request_at(q).count)).load(); }

uint32_t EmulatedSimulator::response_count(uint32_t q) {
  return std::atomic_ref<uint32_t>(word(response_at(q).count)).load();
}

EmulatedSimIO::EmulatedSimIO(std::shared_ptr<EmulatedSimulator> simulator, std::shared_ptr<SimMemory> memory,
                             std::shared_ptr<SimMemory> registers)
    : Zel2DeviceSIM(simulator, std::move(memory), std::move(registers)), simulator_(simulator) {}

std::shared_ptr<EmulatedSimIO> EmulatedSimIO::create() {
  return std::make_shared<EmulatedSimIO>(std::make_shared<EmulatedSimulator>(),
                                         std::make_shared<SimMemory>(MEMORY_WINDOW_BYTES),
                                         std::make_shared<SimMemory>(REGISTER_WINDOW_BYTES));
}

}  // namespace tvx::wox::emulator
