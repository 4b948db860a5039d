// The emulated firmware at the bus: what a whole request written to a
// request port gets back, with the knobs, the effects and the request log.
// The expected answers are written out by hand per request type.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hif/HifRecords.hpp"
#include "FirmwareFrame.hpp"
#include "Zel2Chip.hpp"

namespace {

using namespace tvx::wox::emulator;
using namespace std::chrono_literals;
namespace zd = tvx::wox::zeldevice;

// The same register as map::intr::enable(12).
constexpr uint64_t HOST_ENABLE = 0x100073F0;
constexpr uint32_t HIF_RESPONSE_BIT = 1u << 29;

// Queue 6 is at 0x10000060, as map::hif::req_port gives it.
uint64_t req_port(uint32_t qid) { return 0x10000000 + 16ull * qid; }

// Sends the words one after another to the same port address, which feeds the queue's FIFO. A
// smaller count leaves a request unfinished; more than 32 would read past the array.
void write_request(Zel2Chip& chip, uint32_t qid, const zd::hif_req_t& req, size_t words = 32) {
  uint32_t w[32];
  std::memcpy(w, &req, sizeof w);
  for (size_t i = 0; i < words; ++i) chip.write32(req_port(qid), w[i]);
}

zd::hif_req_t request(uint16_t type, uint32_t cmd_id) {
  zd::hif_req_t req;
  req.cmd_id = cmd_id;
  req.type = type;
  return req;
}

// The answers waiting on a queue, whole records only.
std::vector<zd::hif_rsp_t> answers(Zel2Chip& chip, uint32_t qid) {
  // Looks at the queue without taking anything from it, so a test may call this repeatedly and
  // still find the earlier answers at the front.
  const auto words = chip.hif().response_words(qid);
  std::vector<zd::hif_rsp_t> out;
  // An answer is 16 words. A tail shorter than that is left out: 40 words give two records and the
  // last 8 are ignored.
  for (size_t i = 0; i + 16 <= words.size(); i += 16) {
    zd::hif_rsp_t rsp;
    std::memcpy(static_cast<void*>(&rsp), words.data() + i, sizeof rsp);
    out.push_back(rsp);
  }
  return out;
}

// The offset counts in bytes from the start of the record, header included, and must not exceed
// 60.
uint32_t word_at(const zd::hif_rsp_t& rsp, size_t offset) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(&rsp) + offset, sizeof w);
  return w;
}

// The chip has to stay declared before the frame, because members are initialised in that order
// and the frame is built from the chip. With instant timing the answer is there as soon as the
// last request word is written, so most tests read it without waiting.
struct Fixture {
  std::shared_ptr<Zel2Chip> chip = std::make_shared<Zel2Chip>();
  FirmwareFrame frame{chip, AnswerTiming::instant()};
};

TEST(FirmwareFrame, DefaultAnswerOfEveryType) {
  struct Case {
    uint16_t type;
    uint32_t qid;
    int offset;  // -1: no status word
    uint32_t word;
    uint8_t header;
  };
  const Case cases[] = {
      {0, 6, -1, 0, 10},                  // PING_MCP_REQ: the header byte only
      {256, 6, 40, 0xFAB0FAB0, 0},        // MODEL_LOAD
      {257, 6, 40, 0xFAB0FAB0, 0},        // MODEL_UNLOAD
      {258, 6, 48, 0xFAB0FAB0, 0},        // INFER
      {272, 6, 40, 0xFAB0FAB0, 0},        // LLM_MODEL_LOAD
      {273, 6, 40, 0xFAB0FAB0, 0},        // LLM_MODEL_UNLOAD
      {274, 6, 48, 0xFAB0FAB0, 0},        // LLM_INFER, prompt
      {275, 6, 48, 0xFAB0FAB0, 0},        // LLM_INFER, token
      {276, 6, 16, 0xFAB0FAB0, 0},        // LLM_CONFIG_UPDATE
      {288, 6, 16, 0xFAB0FAB0, 0},        // MCP_INFER_SET_THROT
      {290, 6, 16, 0xFAB0FAB0, 0},        // MCP_INFER_GET_THROT
      {305, 6, 16, 0xFAB0FAB0, 0},        // MCP_DYN_PWR_STATE
      {529, 1, 16, 0, 0},                 // SBP_ENTER_POWER_STATE: 0 is its positive answer
      {531, 1, 16, 0xFAB0FAB0, 0},        // SBP_SET_LOG_CFG
      {534, 1, 16, 0xFAB0FAB0, 0},        // SBP_SET_THERM_THRES
      {535, 1, 16, 0xFAB0FAB0, 0},        // SBP_GET_THERM_THRES
      {544, 1, 16, 0xFAB0FAB0, 10},       // SBP_SOFT_RESET: word and header byte
  };
  for (const auto& c : cases) {
    // A fresh chip per case, so that answers from earlier types do not pile up on the same queue
    // and upset the count below.
    Fixture f;
    auto req = request(c.type, 0x1234ABCD);
    // The thresholds request names where the record goes.
    if (c.type == 535) zd::hif_put<16, uint64_t>(req, 0x84000000);
    write_request(*f.chip, c.qid, req);
    const auto got = answers(*f.chip, c.qid);
    ASSERT_EQ(got.size(), 1u) << c.type;
    EXPECT_EQ(got[0].cmd_id, 0x1234ABCDu) << c.type;
    EXPECT_EQ(got[0].type, c.type);
    EXPECT_EQ(got[0].status, c.header) << c.type;
    // Checks all twelve body words, not just the status: whatever the table does not name must be
    // 0. For type 0 the offset -1 matches none of them, so its whole body has to be empty.
    for (size_t offset = 16; offset < 64; offset += 4) {
      const uint32_t expected = static_cast<int>(offset) == c.offset ? c.word : 0;
      EXPECT_EQ(word_at(got[0], offset), expected) << c.type << " at " << offset;
    }
    EXPECT_TRUE(f.chip->hif().request_words(c.qid).empty());
  }
}

TEST(FirmwareFrame, OnlyWholeRequestsAreAnsweredAndOnlyQueue6RaisesTheHostInterrupt) {
  Fixture f;
  f.chip->poke(HOST_ENABLE, HIF_RESPONSE_BIT);
  // Deliveries are compared with this starting count, so the test does not depend on what the chip
  // delivered earlier.
  const auto before = f.chip->interrupts().delivered();
  // One word short of a request, so nothing may be answered yet; the single write below completes
  // it.
  write_request(*f.chip, 6, request(258, 1), 31);
  EXPECT_TRUE(answers(*f.chip, 6).empty());
  f.chip->write32(req_port(6), 0);  // the 32nd word
  EXPECT_EQ(answers(*f.chip, 6).size(), 1u);
  EXPECT_EQ(f.chip->interrupts().delivered(), before + 1);
  write_request(*f.chip, 1, request(535, 2));
  EXPECT_EQ(answers(*f.chip, 1).size(), 1u);
  EXPECT_EQ(f.chip->interrupts().delivered(), before + 1);
  // Counts the answers on both queues, including the one on queue 1 that raised no interrupt.
  EXPECT_EQ(f.frame.answers(), 2u);
}

TEST(FirmwareFrame, KnobsByTypeAndOccurrence) {
  Fixture f;
  // The second argument is the occurrence of that type, counted from 1, with 0 meaning each one.
  // The last value depends on the action: a status for negative_status, a command id for stray_id.
  f.frame.add_knob(258, 1, {FrameKnob::Action::drop, 0us, 0});
  f.frame.add_knob(258, 2, {FrameKnob::Action::negative_status, 0us, 0xDEAD0001});
  f.frame.add_knob(258, 3, {FrameKnob::Action::stray_id, 0us, 0x0BAD0BAD});
  f.frame.add_knob(258, 4, {FrameKnob::Action::duplicate_id, 0us, 0});
  f.frame.add_knob(0, 0, {FrameKnob::Action::negative_status, 0us, 3});  // every ping
  for (uint32_t id = 1; id <= 5; ++id) write_request(*f.chip, 6, request(258, id));
  write_request(*f.chip, 6, request(0, 6));
  write_request(*f.chip, 6, request(256, 7));  // no knob: default

  const auto got = answers(*f.chip, 6);
  // Seven requests went in; the dropped one takes an answer away and the duplicated one adds one,
  // so the total is seven again.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].cmd_id, 2u);
  EXPECT_EQ(word_at(got[0], 48), 0xDEAD0001u);
  EXPECT_EQ(got[1].cmd_id, 0x0BAD0BADu);
  EXPECT_EQ(word_at(got[1], 48), 0xFAB0FAB0u);
  EXPECT_EQ(got[2].cmd_id, 4u);
  EXPECT_EQ(got[3].cmd_id, 4u);
  EXPECT_EQ(got[4].cmd_id, 5u);  // occurrence 5 has no knob
  EXPECT_EQ(got[5].cmd_id, 6u);
  // Type 0 has no status word, so its negative status goes into the header byte.
  EXPECT_EQ(got[5].status, 3u);
  EXPECT_EQ(got[6].cmd_id, 7u);
  EXPECT_EQ(word_at(got[6], 40), 0xFAB0FAB0u);
  // The request log also counts the dropped request: 5 + 1 + 1.
  EXPECT_EQ(f.frame.requests().size(), 7u);
  EXPECT_EQ(f.frame.requests_of_type(258).size(), 5u);
}

TEST(FirmwareFrame, DelaysHoldOrPostLater) {
  Fixture f;
  // A delay of 0 does not mean at once: the answer stays back until release_held.
  f.frame.add_knob(258, 1, {FrameKnob::Action::delay, 0us, 0});        // held
  f.frame.add_knob(258, 2, {FrameKnob::Action::delay, 1000us, 0});     // posted by the frame
  write_request(*f.chip, 6, request(258, 1));
  write_request(*f.chip, 6, request(258, 2));
  // The limit matters only when the answer fails to come; otherwise the loop ends with the first
  // one it sees.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (answers(*f.chip, 6).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto got = answers(*f.chip, 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd_id, 2u);
  EXPECT_EQ(f.frame.held(), 1u);
  f.frame.release_held();
  got = answers(*f.chip, 6);
  ASSERT_EQ(got.size(), 2u);
  // Answers queue in the order they are posted, not requested, so id 1 comes after id 2.
  EXPECT_EQ(got[1].cmd_id, 1u);
  EXPECT_EQ(f.frame.held(), 0u);
}

TEST(FirmwareFrame, FirmwareNotRunningLeavesRequestsInTheFifoAndAFullFifoStaysFull) {
  Fixture f;
  f.frame.set_firmware_running(false);
  write_request(*f.chip, 6, request(258, 9));
  EXPECT_EQ(f.chip->hif().request_words(6).size(), 32u);
  EXPECT_TRUE(answers(*f.chip, 6).empty());
  // The waiting request is answered within this call, as the checks that follow do not wait.
  f.frame.set_firmware_running(true);  // takes what waited
  EXPECT_TRUE(f.chip->hif().request_words(6).empty());
  ASSERT_EQ(answers(*f.chip, 6).size(), 1u);

  f.frame.set_fifo_full(true);
  // The FIFO was emptied above, so this reading comes from the setting and not from queued words;
  // turning it off brings back 0.
  EXPECT_EQ(f.chip->read32(0x1000101C), 64u * 4);  // queue 6's request occupancy: 4 x its size
  f.frame.set_fifo_full(false);
  EXPECT_EQ(f.chip->read32(0x1000101C), 0u);
}

TEST(FirmwareFrame, EffectsChangeOrSuppressTheAnswer) {
  Fixture f;
  // The handler runs before the answer is posted and may change it. Returning true sends the
  // answer and false sends none, as for 257 below.
  f.frame.set_handler(256, [](Zel2Chip& chip, uint32_t, const FwRequest& req, FwResponse& rsp) {
    chip.poke(0x8e000000, req.cmd_id);  // an effect on the chip
    // The bytes are written low end first and read back as 0xFAB0FAB1, in place of the default
    // status at offset 40.
    std::memcpy(reinterpret_cast<uint8_t*>(&rsp) + 40, "\xb1\xfa\xb0\xfa", 4);  // already loaded
    return true;
  });
  f.frame.set_handler(257, [](Zel2Chip&, uint32_t, const FwRequest&, FwResponse&) { return false; });
  write_request(*f.chip, 6, request(256, 0xAAAA0003));
  write_request(*f.chip, 6, request(257, 5));
  const auto got = answers(*f.chip, 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(word_at(got[0], 40), 0xFAB0FAB1u);
  EXPECT_EQ(f.chip->peek(0x8e000000), 0xAAAA0003u);
  // A request whose answer was suppressed is still logged.
  EXPECT_EQ(f.frame.requests().size(), 2u);
}

}  // namespace

namespace {

// A long-running chip keeps only its latest requests.
TEST(FirmwareFrame, TheRequestLogKeepsTheLatestOnly) {
  Fixture f;
  EXPECT_EQ(FirmwareFrame::kDefaultLogLimit, 4096u);
  f.frame.set_log_limit(3);
  // Of the ids ending in 0 to 4, a limit of 3 drops the oldest two, so the log starts at 2 and
  // ends at 4.
  for (uint32_t i = 0; i < 5; ++i) write_request(*f.chip, 6, request(0, 0xABCA0000 + i));
  const auto kept = f.frame.requests();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().req.cmd_id, 0xABCA0002u);
  EXPECT_EQ(kept.back().req.cmd_id, 0xABCA0004u);
  EXPECT_EQ(f.frame.answers(), 5u) << "every request is still answered";
}

}  // namespace
