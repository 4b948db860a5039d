// Host-interface records across the bus of the emulated chip: both bus
// forms, the room wait on the virtual clock, partial responses and backends
// that cannot carry records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "hif/HifTransfer.hpp"
#include "sysapi/Hif.hpp"

namespace {

using namespace tvx::wox::emulator;
using namespace tvx::wox::zeldevice;
using std::chrono::microseconds;

// Ports are 16 bytes apart, so queue 6 is at offset 0x60. The response ports start 0x400 above the
// request ports.
constexpr uint64_t REQ_PORT_6 = 0x10000060;
constexpr uint64_t RSP_PORT_6 = 0x10000460;
// This is 60 seconds, far more than a write with room needs, so a test that uses it does not fail
// by running out of time.
constexpr microseconds BUDGET{60000000};

// The pattern is ORed over the fields already stored, so those fields may not read back as the
// values put in. That does no harm here, because the tests compare whole records byte by byte. The
// pattern wraps at 256: byte 37 gets 259 - 256 = 3.
hif_req_t infer_request() {
  hif_req_t req;
  req.cmd_id = CMD_ID_FLOW_BASE + 5;
  req.type = INFER;
  req.qid = 0;
  hif_put<hif_req_field::MODEL_IDX, uint32_t>(req, 2);
  hif_put<hif_req_field::IOS_IDX, uint32_t>(req, 1);
  hif_put<hif_req_field::NUM_LOOPS, uint32_t>(req, INFER_NUM_LOOPS);
  for (size_t i = 0; i < sizeof req.body; ++i) req.body[i] |= static_cast<uint8_t>(i * 7);  // every byte distinct
  return req;
}

// The body is 48 bytes long, so its values run from 0xC0 to 0xEF without wrapping, and a moved or
// repeated byte shows up in the comparison.
hif_rsp_t infer_response() {
  hif_rsp_t rsp;
  rsp.cmd_id = CMD_ID_FLOW_BASE + 5;
  rsp.type = INFER;
  rsp.status = 0x5A;
  for (size_t i = 0; i < sizeof rsp.body; ++i) rsp.body[i] = static_cast<uint8_t>(0xC0 + i);
  return rsp;
}

// Collects the records the chip takes from a queue. With a sink attached the words leave the
// queue, and without one they stay there and count as occupancy.
struct Sink {
  std::vector<std::pair<uint32_t, hif_req_t>> records;
  void attach(Zel2Chip& chip, uint32_t qid) {
    // The callback holds a pointer to this object, so a Sink must not be moved or destroyed while
    // requests can still arrive.
    chip.hif().set_sink(qid, [this](uint32_t q, const hif_req_t& req) { records.emplace_back(q, req); });
  }
};

// A request is 128 bytes and a response 64. The PCIe form moves 4 bytes per register access,
// giving 32 writes and 16 reads. The USB form moves 16 bytes per buffer access, giving 8 and 4.
TEST(HifTransfer, RecordsCrossWholeInBothBusForms) {
  const struct {
    int32_t interface_type;
    AccessKind write_kind;
    size_t writes;
    AccessKind read_kind;
    size_t reads;
  } cases[] = {
      {INTERFACE_TYPE_PCIE, AccessKind::reg_write, 32, AccessKind::reg_read, 16},
      {INTERFACE_TYPE_USB, AccessKind::buf_write, 8, AccessKind::buf_read, 4},
  };
  for (const auto& c : cases) {
    ScopedVirtualClock scoped;
    EmulatedDevice d;
    // The transfer chooses its bus form from the interface type, so the type is set before the
    // first record is sent.
    d.io->set_interface_type(c.interface_type);
    Sink sink;
    sink.attach(*d.chip, MCP0_INF_QID);
    const hif_req_t req = infer_request();
    EXPECT_EQ(hif_write_req(d.dev(), MCP0_INF_QID, req, BUDGET), ZT_SUCCESS) << c.interface_type;
    ASSERT_EQ(sink.records.size(), 1u) << c.interface_type;
    EXPECT_EQ(sink.records[0].first, 6u);
    EXPECT_EQ(std::memcmp(&sink.records[0].second, &req, sizeof req), 0) << c.interface_type;
    EXPECT_EQ(sink.records[0].second.qid, 0) << "an INFER keeps header qid 0 on queue 6";
    // Counting at the port address shows that the whole record goes to one fixed address, as a
    // FIFO needs, and not to rising addresses.
    EXPECT_EQ(d.chip->count(c.write_kind, REQ_PORT_6), c.writes) << c.interface_type;

    const hif_rsp_t sent = infer_response();
    d.chip->hif().post_response(MCP0_INF_QID, sent);
    hif_rsp_t got;
    EXPECT_EQ(hif_read_rsp(d.dev(), MCP0_INF_QID, got), ZT_SUCCESS) << c.interface_type;
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0) << c.interface_type;
    EXPECT_EQ(d.chip->count(c.read_kind, RSP_PORT_6), c.reads) << c.interface_type;
    // Nothing may be left over, because a remaining word would become the start of the next
    // response.
    EXPECT_TRUE(d.chip->hif().response_words(MCP0_INF_QID).empty());
  }
}

TEST(HifTransfer, OneFreeRecordSlotIsWrittenAtOnce) {
  ScopedVirtualClock scoped;
  EmulatedDevice d;
  // 16 units hold 64 words, which is exactly two records. The first write fills half of them, and
  // the second must be accepted with nothing to spare.
  ASSERT_EQ(hif_set_req_queue_size(d.dev(), 6, 16), 0);
  const hif_req_t req = infer_request();
  ASSERT_EQ(hif_write_req(d.dev(), 6, req, BUDGET), ZT_SUCCESS);  // no sink: 32 words stay
  // Clearing the log drops the room test of the first write, so the count below belongs to the
  // second.
  d.chip->clear_log();
  // (16 - 8) x 4 = 32 >= 32 words held: room for exactly one more.
  EXPECT_EQ(hif_write_req(d.dev(), 6, req, BUDGET), ZT_SUCCESS);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1000101C), 1u) << "one room test, no wait";
  EXPECT_EQ(d.chip->hif().request_words(6).size(), 64u);
}

// The write has to wait out its budget and then fail without sending part of a record. A size of 4
// units gives (4 - 8) * 4 = -16 and a size of 0 gives -32. In unsigned arithmetic both would look
// like a huge amount of room.
TEST(HifTransfer, NoRoomFailsAtTheBudgetWithoutWriting) {
  const struct {
    const char* name;
    bool full_knob;
    uint32_t size;
  } cases[] = {
      {"queue stays full", true, 64},
      {"queue smaller than a record", false, 4},  // (4 - 8) x 4 is negative: never room
      {"queue without memory", false, 0},
  };
  for (const auto& c : cases) {
    ScopedVirtualClock scoped;
    EmulatedDevice d;
    ASSERT_EQ(hif_set_req_queue_size(d.dev(), 6, c.size), 0);
    // 64 units would hold 256 words, so in the first case it is this switch, and not the size,
    // that keeps the queue full.
    d.chip->hif().set_request_full(c.full_knob);
    Sink sink;
    sink.attach(*d.chip, MCP0_INF_QID);
    d.chip->clear_log();
    const auto start = scoped.clock().peek();
    EXPECT_EQ(hif_write_req(d.dev(), 6, infer_request(), microseconds(5000)), ZT_HIF_TIMEOUT) << c.name;
    EXPECT_GE(scoped.clock().peek() - start, microseconds(5000)) << c.name;
    EXPECT_TRUE(sink.records.empty()) << c.name;
    // The sink sees complete records, so the port count is needed as well to catch a partly
    // written one.
    EXPECT_EQ(d.chip->count(AccessKind::reg_write, REQ_PORT_6), 0u) << c.name;
  }
}

// A queue that stays full is looked at with pauses on the seam's sleep, not
// spun on: the chip sees a few hundred room checks in 200 ms, not one per
// clock reading (the clock steps only 1 us per reading here).
TEST(HifTransfer, AFullQueueIsCheckedWithPausesNotSpunOn) {
  // The 10 second ceiling lies well above the 200 ms budget, so it is the budget that ends the
  // wait.
  ScopedVirtualClock scoped(std::chrono::milliseconds(10000), std::chrono::microseconds(1));
  EmulatedDevice d;
  d.chip->hif().set_request_full(true);
  d.chip->clear_log();
  EXPECT_EQ(hif_write_req(d.dev(), 6, infer_request(), microseconds(200000)), ZT_HIF_TIMEOUT);
  const size_t checks = d.chip->count(AccessKind::reg_read, 0x1000101C);
  EXPECT_GE(checks, 150u);  // about one per millisecond once the pause has grown
  // The upper bound leaves space for the closer checks at the start, while the pause is still
  // short. Checking at each 1 us clock step would give many thousands.
  EXPECT_LE(checks, 420u);
  EXPECT_GE(scoped.clock().slept(), std::chrono::milliseconds(190));
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, REQ_PORT_6), 0u);
}

TEST(HifTransfer, ResponseNeedsSixteenWords) {
  EmulatedDevice d;
  // 15 words are one short of a record. The count is tested before the port is read, because words
  // taken from the port could not be put back.
  std::vector<uint32_t> words(15, 0xAB);
  d.chip->hif().post_response_words(6, words);
  hif_rsp_t rsp;
  d.chip->clear_log();
  EXPECT_EQ(hif_read_rsp(d.dev(), 6, rsp), ZT_HIF_POP_FAILED);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, RSP_PORT_6), 0u) << "nothing read";
  // One more word completes the record. The first word is still 0xAB afterwards, which shows that
  // the failed read consumed nothing.
  d.chip->hif().post_response_words(6, {0xCD});
  EXPECT_EQ(hif_read_rsp(d.dev(), 6, rsp), ZT_SUCCESS);
  EXPECT_EQ(rsp.cmd_id, 0xABu);
  // The header is 16 bytes, so body byte 44 is byte 60 of the record, the lowest byte of the
  // sixteenth word.
  EXPECT_EQ(rsp.body[44], 0xCD) << "the sixteenth word ends the record";
  d.chip->hif().post_response(6, infer_response());
  // A full record is waiting, but the chip now reports the queue as empty, and the read must
  // believe the count.
  d.chip->hif().set_response_empty(true);
  EXPECT_EQ(hif_read_rsp(d.dev(), 6, rsp), ZT_HIF_POP_FAILED);
}

// A backend in front of the emulated one that can hide its device
// information or fail the n-th access to the request port.
class FrontIO final : public IZelIO {
 public:
  FrontIO(std::shared_ptr<EmulatedZelIO> inner, std::shared_ptr<dev_info> info) : inner_(std::move(inner)), info_(std::move(info)) {}
  // Counts from zero: 3 lets three accesses through and fails the fourth.
  void fail_port_access(int n) { fail_at_ = n; }

  using IZelIO::reg_read;
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override {
    return inner_->reg_read(addr, value, ctx);
  }
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override {
    // The failure comes before the call is passed on, so the chip's log holds just the writes that
    // succeeded.
    if (port_failure(addr)) return ZT_ENDPOINT_NOT_AVAILABLE;
    return inner_->reg_write(addr, value, ctx);
  }
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) override {
    return inner_->buf_read(addr, buf, size, ctx);
  }
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) override {
    if (port_failure(addr)) return ZT_ENDPOINT_NOT_AVAILABLE;
    return inner_->buf_write(addr, buf, size, ctx);
  }
  std::string get_instance_name() override { return "front"; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  // Returns the information given to the constructor, which may be null, and not that of the inner
  // backend. This lets a test present a bus type that the emulated device does not have.
  std::shared_ptr<dev_info> get_device_info() override { return info_; }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }

 private:
  // The order of the conditions matters: an access is counted if it goes to the request port and a
  // failure is armed. The old count is compared, so exactly one access fails and later ones pass
  // again.
  bool port_failure(uint64_t addr) { return addr == REQ_PORT_6 && fail_at_ >= 0 && port_accesses_++ == fail_at_; }

  std::shared_ptr<EmulatedZelIO> inner_;
  std::shared_ptr<dev_info> info_;
  int fail_at_ = -1;
  int port_accesses_ = 0;
};

std::shared_ptr<dev_info> info_of_type(int32_t type) {
  auto info = std::make_shared<dev_info>();
  info->interface_type = type;
  return info;
}

// Without a known bus form there is no way to move a record, so both directions must give up
// before touching the chip, even for the room test.
TEST(HifTransfer, BackendsThatCannotCarryRecordsFail) {
  const struct {
    const char* name;
    std::shared_ptr<dev_info> info;
  } cases[] = {{"no device information", nullptr},
               {"JTAG", info_of_type(INTERFACE_TYPE_JTAG)},
               {"unset", info_of_type(INTERFACE_TYPE_UNSET)}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    // A complete response is waiting, so the read can't fail merely because the queue is empty.
    d.chip->hif().post_response(6, infer_response());
    // The transfer functions are given the address of this pointer, so it is declared with the
    // interface type and has to live as long as the calls.
    std::shared_ptr<IZelIO> front = std::make_shared<FrontIO>(d.io, c.info);
    d.chip->clear_log();
    hif_rsp_t rsp;
    EXPECT_EQ(hif_write_req(&front, 6, infer_request(), BUDGET), ZT_OPERATION_NOT_SUPPORTED) << c.name;
    EXPECT_EQ(hif_read_rsp(&front, 6, rsp), ZT_OPERATION_NOT_SUPPORTED) << c.name;
    EXPECT_TRUE(no_access(*d.chip)) << c.name;
  }
  EmulatedDevice d;
  hif_rsp_t rsp;
  // Here the backend is usable and the qid is what is wrong, which gives a different error, again
  // with no access.
  EXPECT_EQ(hif_write_req(d.dev(), 64, infer_request(), BUDGET), ZT_INVALID_VALUE);
  EXPECT_EQ(hif_read_rsp(d.dev(), 64, rsp), ZT_INVALID_VALUE);
  EXPECT_TRUE(no_access(*d.chip));
}

// The front backend fails a single access and then works again. A transfer that carried on would
// leave 31 register writes or 7 buffer writes in the log, so finding just the 3 or 2 from before
// the failure proves that it stopped.
TEST(HifTransfer, FirstFailedPortWriteEndsTheWrite) {
  const struct {
    int32_t type;
    AccessKind kind;
    int fail_at;
  } cases[] = {{INTERFACE_TYPE_PCIE, AccessKind::reg_write, 3}, {INTERFACE_TYPE_USB, AccessKind::buf_write, 2}};
  for (const auto& c : cases) {
    ScopedVirtualClock scoped;
    EmulatedDevice d;
    auto front_io = std::make_shared<FrontIO>(d.io, info_of_type(c.type));
    front_io->fail_port_access(c.fail_at);
    std::shared_ptr<IZelIO> front = front_io;
    EXPECT_EQ(hif_write_req(&front, 6, infer_request(), BUDGET), ZT_ENDPOINT_NOT_AVAILABLE) << c.type;
    EXPECT_EQ(d.chip->count(c.kind, REQ_PORT_6), static_cast<size_t>(c.fail_at)) << c.type;
  }
}

}  // namespace
