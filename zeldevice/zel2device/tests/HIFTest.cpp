// Host-interface channels: queue set-up over the emulated chip, the byte
// rings, and simulator channels over the emulated simulator's shared memory.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "EmulatedDevice.hpp"
#include "EmulatedSimDevice.hpp"
#include "HIF.hpp"
#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "SimRing.hpp"
#include "sysapi/Hif.hpp"

namespace {

using namespace tvx::wox::zeldevice::zel2device::hif;
using tvx::wox::emulator::EmulatedDevice;
using tvx::wox::emulator::EmulatedSimIO;

// A ring over local storage, as a simulator's shared memory would hold it.
struct LocalRing {
  // The ring points into this object's own vector and words, so a copied LocalRing would still
  // work on the source's storage. Indices, count and data all start at zero, which is an empty
  // ring.
  explicit LocalRing(uint64_t capacity) : bytes(capacity) {
    ring.data = bytes.data();
    ring.rd = &words[0];
    ring.wr = &words[1];
    ring.count = &words[2];
    ring.capacity = capacity;
  }
  std::vector<uint8_t> bytes;
  uint32_t words[3] = {};
  SimRing ring;
};

// Returns n bytes counting up from first and wrapping from 255 to 0, so a lost, repeated or
// reordered byte shows up in a comparison.
std::vector<uint8_t> sequence(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SimRing, TakesItsCapacityInOneWriteThroughTheFullRingRule) {
  LocalRing r(128);
  const auto data = sequence(200);
  // Only 128 of the 200 bytes fit, and the return value is how many were taken. The write index
  // ends at 128 rather than wrapping to 0, so it has to be reduced by the capacity before it is
  // used as a position.
  EXPECT_EQ(ring_write(r.ring, data.data(), data.size()), 128u);
  EXPECT_EQ(*r.ring.count, 128u);
  EXPECT_EQ(*r.ring.rd % 128, *r.ring.wr % 128);  // full: the indices meet
  EXPECT_EQ(ring_level(r.ring), 0u);               // the level wraps at the capacity
  EXPECT_EQ(ring_write(r.ring, data.data(), 1), 0u);
  EXPECT_EQ(*r.ring.wr, 128u);

  std::vector<uint8_t> out(200, 0xEE);
  // Asking for more than the ring holds gives a short read: 128 bytes arrive and the byte after
  // them keeps its 0xEE fill.
  EXPECT_EQ(ring_read(out.data(), r.ring, out.size()), 128u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 128), std::vector<uint8_t>(data.begin(), data.begin() + 128));
  EXPECT_EQ(out[128], 0xEE);
  EXPECT_EQ(*r.ring.count, 0u);
  EXPECT_EQ(ring_read(out.data(), r.ring, 10), 0u);
}

// Writes of 5 to 11 bytes outpace reads of 3 to 7, so the 16-byte ring fills up while its indices
// pass the end again and again. Round 4 is the first that cannot fit whole: it offers 9 bytes to a
// ring already holding 8.
TEST(SimRing, WrapsAroundAndKeepsOrderAcrossPartialTransfers) {
  LocalRing r(16);
  std::vector<uint8_t> written, read;
  uint8_t next = 0;
  for (size_t round = 0; round < 20; ++round) {
    auto chunk = sequence(5 + round % 7, next);
    const size_t n = ring_write(r.ring, chunk.data(), chunk.size());
    written.insert(written.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    // Advancing by the bytes taken, not the bytes offered, makes the next chunk start with the
    // first refused byte, so the accepted stream stays one unbroken count.
    next = static_cast<uint8_t>(next + n);
    std::vector<uint8_t> out(3 + round % 5);
    const size_t got = ring_read(out.data(), r.ring, out.size());
    read.insert(read.end(), out.begin(), out.begin() + static_cast<long>(got));
    EXPECT_LE(*r.ring.count, 16u);
  }
  std::vector<uint8_t> rest(16);
  // One read of the full capacity drains whatever is left. The ring_read call fills rest while the
  // arguments are evaluated, so the bytes are in place before insert copies them.
  read.insert(read.end(), rest.begin(), rest.begin() + static_cast<long>(ring_read(rest.data(), r.ring, 16)));
  EXPECT_EQ(read, written);
}

// Both indices are zero, as in an empty ring, and only the count says that it is full. The refusal
// must therefore come from the count; a check on the indices alone would overwrite unread data.
TEST(SimRing, RefusesAWriteIntoARingThatHoldsItsCapacity) {
  LocalRing r(128);
  *r.ring.count = 128;
  const auto data = sequence(4);
  EXPECT_EQ(ring_write(r.ring, data.data(), data.size()), 0u);
  EXPECT_EQ(*r.ring.wr, 0u);
  EXPECT_EQ(r.bytes[0], 0u);
}

TEST(SimRing, LaysOutSmallRingsFromTheAllocatorsOffset) {
  struct Allocator final : RingAllocator {
    uint64_t allocate(uint64_t bytes) override {
      asked = bytes;
      // A non-zero offset shows that the layout adds the allocator's result to the base of the
      // block.
      return 64;
    }
    uint64_t asked = 0;
  } allocator;
  // Each ring needs 40 bytes: three control words spaced 8 bytes apart, then 16 bytes of data. The
  // control words of all rings come first, 72 bytes for three, and the data areas follow. Ring 1
  // thus has its read index at 64 + 24 = 88 and its data at 64 + 72 + 16 = 152.
  alignas(8) uint8_t block[64 + 40 * 3] = {};
  SimRing rings[3];
  layout_rings(allocator, block, rings, 3);
  EXPECT_EQ(allocator.asked, 120u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rings[i].rd), block + 64 + 24 * i);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rings[i].wr), block + 64 + 24 * i + 8);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rings[i].count), block + 64 + 24 * i + 16);
    EXPECT_EQ(rings[i].data, block + 64 + 72 + 16 * i);
    EXPECT_EQ(rings[i].capacity, 16u);
  }
  const auto data = sequence(20);
  // Ring 1 is filled first so that the reset has a count and a write index to clear.
  EXPECT_EQ(ring_write(rings[1], data.data(), data.size()), 16u);
  testing::internal::CaptureStdout();
  reset_rings(rings, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "i: 0\ni: 1\ni: 2\n");
  EXPECT_EQ(*rings[1].count, 0u);
  EXPECT_EQ(*rings[1].wr, 0u);
  // A reset leaves the flag at 1, and it takes the separate clear_ring_flags call to bring it back
  // to 0.
  EXPECT_EQ(rings[2].flag, 1u);
  clear_ring_flags(rings, 3);
  EXPECT_EQ(rings[0].flag, 0u);
}

// Queue enable bits by direction, for the plain and the external queues. The low word holds queues
// 0 to 31 and the high word 32 to 63, so queue 40 is bit 8 of a high word.
struct Masks {
  uint32_t req_high, req_low, rsp_high, rsp_low, req_ext_high, req_ext_low, rsp_ext_high, rsp_ext_low;
};

Masks read_masks(zelio_handle dev) {
  Masks m{};
  hif_get_req_queue_enable_mask(dev, &m.req_high, &m.req_low);
  hif_get_rsp_queue_enable_mask(dev, &m.rsp_high, &m.rsp_low);
  hif_get_req_ext_queue_enable_mask(dev, &m.req_ext_high, &m.req_ext_low);
  hif_get_rsp_ext_queue_enable_mask(dev, &m.rsp_ext_high, &m.rsp_ext_low);
  return m;
}

TEST(SetupQueue, Qid40SetsBit8OfEachUpperHalfItTouches) {
  for (bool external : {false, true}) {
    EmulatedDevice d;
    // Bits of other queues are set beforehand to prove that setup_queue adds its own bit and keeps
    // theirs: the response high word goes from 0x1 to 0x101.
    hif_set_req_queue_enable_mask(d.dev(), 0, 0x5);
    hif_set_rsp_queue_enable_mask(d.dev(), 0x1, 0);
    setup_queue(d.io, 0x100, 0x200, 0x400, 40, external);
    const Masks m = read_masks(d.dev());
    EXPECT_EQ(m.req_high, 1u << 8) << external;
    EXPECT_EQ(m.req_low, 0x5u) << external;
    EXPECT_EQ(m.rsp_high, (1u << 8) | 1u) << external;
    EXPECT_EQ(m.rsp_low, 0u) << external;
    EXPECT_EQ(m.req_ext_high, external ? 1u << 8 : 0u) << external;
    EXPECT_EQ(m.rsp_ext_high, external ? 1u << 8 : 0u) << external;
    uint32_t value = 0;
    hif_get_req_queue_size(d.dev(), 40, &value);
    // The size register counts units of 16 bytes, so 0x400 bytes read back as 0x40.
    EXPECT_EQ(value, 0x40u);
    hif_get_rsp_queue_base(d.dev(), 40, &value);
    EXPECT_EQ(value, 0x200u);
    hif_get_req_queue_watermark(d.dev(), 40, &value);
    EXPECT_EQ(value, 4u);
    uint64_t addr = 0;
    hif_get_req_ext_queue_addr(d.dev(), 40, &addr);
    // The external address is programmed only for an external queue; otherwise it still reads 0.
    EXPECT_EQ(addr, external ? 0x100u : 0u);
  }
}

TEST(HifBlock, CreateChannelLeavesSizeAndBaseAsTheyWere) {
  EmulatedDevice d;
  // Four different values are programmed before the channel exists, so a mix-up between request
  // and response, or a rewrite by create_channel, would show. The call itself sets the watermark
  // and the enable bit, so size and base must be set up separately.
  hif_set_req_queue_size(d.dev(), 9, 32);
  hif_set_req_queue_base(d.dev(), 9, 0x100);
  hif_set_rsp_queue_size(d.dev(), 9, 48);
  hif_set_rsp_queue_base(d.dev(), 9, 0x300);
  HIF hif(d.io);
  const auto channel = hif.create_channel(9);
  ASSERT_TRUE(channel);
  uint32_t value = 0;
  hif_get_req_queue_size(d.dev(), 9, &value);
  EXPECT_EQ(value, 32u);
  hif_get_req_queue_base(d.dev(), 9, &value);
  EXPECT_EQ(value, 0x100u);
  hif_get_rsp_queue_size(d.dev(), 9, &value);
  EXPECT_EQ(value, 48u);
  hif_get_rsp_queue_base(d.dev(), 9, &value);
  EXPECT_EQ(value, 0x300u);
  hif_get_rsp_queue_watermark(d.dev(), 9, &value);
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(read_masks(d.dev()).req_low & (1u << 9), 1u << 9);
  EXPECT_EQ((*channel)->req.qid, 9);
  // The channel does not read the registers back: its addresses and size hold marker values, not
  // the 0x100 and 32 programmed above, and must not be used as real ones.
  EXPECT_EQ((*channel)->req.addr, ~0ull);
  EXPECT_EQ((*channel)->rsp.addr, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ((*channel)->req.size, -2);
  EXPECT_FALSE(hif.create_sim_channel(9));
}

TEST(HifBlock, MasterChannelProgramsItsExternalQueues) {
  EmulatedDevice d;
  HIF hif(d.io);
  const auto channel = hif.create_master_channel(0x80100000, 0x80200000, 0x800, 3);
  ASSERT_TRUE(channel);
  auto& c = **channel;
  uint64_t value = 0;
  hif_get_rsp_ext_queue_addr(d.dev(), 3, &value);
  EXPECT_EQ(value, 0x80200000u);
  uint32_t size = 0;
  hif_get_req_ext_queue_size(d.dev(), 3, &size);
  // The external size register takes the byte count as it is, while the queue size set further
  // down is in 16-byte units, 0x800 / 16 = 0x80.
  EXPECT_EQ(size, 0x800u);
  EXPECT_EQ(c.set_req_tail(0x40), 0);
  hif_get_req_ext_queue_tail(d.dev(), 3, &value);
  EXPECT_EQ(value, 0x40u);
  EXPECT_EQ(c.set_rsp_head(0x20), 0);
  hif_get_rsp_ext_queue_head(d.dev(), 3, &value);
  EXPECT_EQ(value, 0x20u);
  EXPECT_EQ(c.set_req_size(), 0);
  hif_get_req_queue_size(d.dev(), 3, &size);
  EXPECT_EQ(size, 0x80u);
  // A device address is no queue base of the chip: refused, left as it was.
  EXPECT_NE(c.set_req_base(), 0);

  // Data moves through the queue's ports, 16 bytes per access.
  std::vector<uint32_t> request(32);
  std::iota(request.begin(), request.end(), 0x100u);
  // The arguments are the chunk size, the total in bytes and the data: 32 words are 128 bytes,
  // sent as 8 accesses of 16.
  EXPECT_EQ(c.push_req(16, 128, request.data()), 0);
  EXPECT_EQ(d.chip->hif().request_words(3), request);
  const std::vector<uint32_t> response = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11};
  d.chip->hif().post_response_words(3, response);
  std::vector<uint32_t> got(8);
  EXPECT_EQ(c.pop_rsp(16, 32, got.data()), 0);
  EXPECT_EQ(got, response);
  EXPECT_NE(c.push_req(0, 128, request.data()), 0);  // no chunk size: refused
}

TEST(HifBlock, FillHeaderCountsAndLeavesByte20) {
  EmulatedDevice d;
  HIF hif(d.io);
  HifHeader record;
  // The fill exposes any byte that fill_header does not write; byte 20 keeps its 0xAA. The leading
  // counter reads 2 after two calls although the record began as 0xAA bytes, so the count is kept
  // outside the record.
  std::memset(&record, 0xAA, sizeof record);
  EXPECT_TRUE(hif.fill_header(record, 0x12345678));
  EXPECT_TRUE(hif.fill_header(record, 7));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  const uint8_t golden[24] = {2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0xAA, 49, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 24), std::vector<uint8_t>(golden, golden + 24));
  EXPECT_TRUE(hif.wait_ready());  // the emulated block is ready after boot
}

TEST(SimChannel, OnANonSimulatorBackendThereIsNone) {
  EmulatedDevice d;
  testing::internal::CaptureStdout();
  // A backend that is not a simulator gives an empty result and a message on standard output, not
  // an exception, so callers must test the result before using it.
  EXPECT_FALSE(make_sim_channel(d.io, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hif channel ERROR!!!\n");
}

TEST(SimChannel, CarriesBytesThroughTheSimulatorsRings) {
  auto sim = EmulatedSimIO::create();
  // Queue 61 is the highest id that a simulator channel accepts, so the loop covers both ends of
  // the range.
  for (uint32_t qid : {0u, 5u, 61u}) {
    const auto channel = make_sim_channel(sim, qid);
    ASSERT_TRUE(channel) << qid;
    const auto request = sequence(40, static_cast<uint8_t>(qid));
    EXPECT_EQ((*channel)->push_req(request.size(), request.data()), 40u);
    EXPECT_EQ(sim->simulator().request_count(qid), 40u);
    EXPECT_EQ(sim->simulator().take_request(qid, 100), request) << qid;

    const auto response = sequence(128, 0x80);
    EXPECT_EQ(sim->simulator().post_response(qid, response), 128u);
    std::vector<uint8_t> out(200);
    // The pop asks for 200 bytes and returns the 128 that are there without waiting for more.
    ASSERT_EQ((*channel)->pop_rsp(out.size(), out.data()), 128u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 128), response) << qid;
    EXPECT_EQ(sim->simulator().response_count(qid), 0u);
  }
  // Queues share nothing: queue 5's request is not seen on queue 6.
  const auto on5 = *make_sim_channel(sim, 5);
  const uint8_t one = 0x42;
  on5->push_req(1, &one);
  EXPECT_TRUE(sim->simulator().take_request(6, 10).empty());
  EXPECT_EQ(sim->simulator().take_request(5, 10), std::vector<uint8_t>{0x42});
}

TEST(SimChannel, RefusesQueueIdsWhoseRingWordsLieInRingData) {
  ScopedNoLogLimits no_limits;
  LogCapture log;
  auto sim = EmulatedSimIO::create();
  for (uint32_t qid : {62u, 63u, 64u}) EXPECT_FALSE(make_sim_channel(sim, qid)) << qid;
  EXPECT_NE(log.text().find("no simulator channel for qid 62"), std::string::npos) << log.text();
  // The limit is exact: ids 0 to 61 are usable and 62 is the first refused, because the control
  // words move up with the id until they reach ring data.
  for (uint32_t qid = 0; qid < 62; ++qid) EXPECT_TRUE(sim_queue_usable(qid)) << qid;
  // Response ring words of 62 would sit in the request data of queue 0.
  EXPECT_EQ(sim_response_offsets(62).count, 0xC10u);
}

}  // namespace
