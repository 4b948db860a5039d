// The emulated chip's thermal control: the power state that the test bit and
// the threshold register give, and the thresholds request of the SBP queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hif/HifRecords.hpp"
#include "FirmwareFrame.hpp"
#include "Zel2Chip.hpp"

namespace {

using namespace tvx::wox::emulator;
namespace zd = tvx::wox::zeldevice;

// One read gives both values the tests use: the power state in bits 8 to 11 and the ten-bit sensor
// code from bit 16 up.
constexpr uint64_t STATUS = 0x1000608C;
constexpr uint64_t THRESHOLD = 0x1002E290;
constexpr uint64_t CONTROL = 0x1000A010;

uint32_t power_state(Zel2Chip& chip) { return (chip.read32(STATUS) >> 8) & 0xF; }

TEST(ThermalModel, TestCodesWalkThePowerStateThroughTheThresholds) {
  Zel2Chip chip;
  EXPECT_EQ(power_state(chip), 1u) << "power-on thermal field";
  chip.write32(THRESHOLD, 0x2A0);
  // Field 2, which the host reads as active: 0x150 lies between the return thresholds.
  EXPECT_EQ(power_state(chip), 2u) << "without the test bit the sensor code 0x150 counts";
  // ORing in 0x10 keeps the other control bits. The 0x2A0 already in THRESHOLD then counts at
  // once, with no second write.
  chip.write32(CONTROL, chip.read32(CONTROL) | 0x10);
  EXPECT_EQ(power_state(chip), 6u) << "0x2A0 is the half-period threshold";
  struct Step {
    uint32_t code;
    uint32_t state;
  };
  // The order matters, because a code between two thresholds keeps the state before it: 0x290
  // gives 6 only because 0x2A0 had already led there. 0x2FF leaves 7 but is still above 0x2A0, so
  // it gives 6, not 2.
  const std::vector<Step> steps{
      {0x290, 6},  // between the return and half-period thresholds: stays
      {0x27F, 2},  // below the full-period return
      {0x300, 7},  // fail-safe
      {0x2FF, 6},
      {0x0A0, 6},  // the negative half-period threshold
      {0x0B0, 6},  // between it and the negative return: stays
      {0x0C1, 2},
  };
  for (const auto& s : steps) {
    chip.write32(THRESHOLD, s.code);
    EXPECT_EQ(power_state(chip), s.state) << std::hex << s.code;
  }
  // Ends in state 7, so that the 2 read after the test bit is cleared can't be left over from the
  // last step.
  chip.write32(THRESHOLD, 0x3FF);
  EXPECT_EQ(power_state(chip), 7u);
  chip.write32(CONTROL, 0);
  EXPECT_EQ(power_state(chip), 2u) << "back on the sensor";
  EXPECT_EQ((chip.read32(STATUS) >> 16) & 0x3FF, 0x150u) << "the sensor code is not touched";
}

TEST(ThermalModel, ThresholdsRequestCopiesTheRecordAndAnswersPositively) {
  Zel2Chip chip;
  ThermalModel::Record record = ThermalModel::default_record();
  // Differs from the 0x2A0 of the default record, so finding it in chip memory shows that the
  // record set here was the one copied.
  record[ThermalModel::TEMP_HALF_PRD] = 0x2B0;
  chip.thermal().set_record(record);
  chip.thermal().serve(chip.hif());

  zd::hif_req_t req{};
  req.cmd_id = 9;
  req.type = zd::SBP_GET_THERM_THRES;
  req.qid = 1;
  // The destination address goes at byte 16 of the request; the record is read back from there
  // below.
  zd::hif_put<16, uint64_t>(req, 0x84000000);
  // The copy takes 128 bytes from req, so hif_req_t must be at least that large.
  uint32_t words[32];
  std::memcpy(words, &req, sizeof words);
  for (uint32_t w : words) chip.write32(0x10000010, w);  // queue 1's request port

  const auto rsp = chip.hif().response_words(1);
  ASSERT_EQ(rsp.size(), 16u);
  EXPECT_EQ(rsp[0], 9u);
  EXPECT_EQ(rsp[1] & 0xFFFF, 535u);
  EXPECT_EQ(rsp[4], 0xFAB0FAB0u);
  uint32_t copied[18] = {};
  chip.peek_memory(0x84000000, reinterpret_cast<uint8_t*>(copied), sizeof copied);
  EXPECT_EQ(copied[4], 0x2B0u);
  EXPECT_EQ(copied[5], 0x300u);
  EXPECT_EQ(copied[8], 0x0A0u);
  EXPECT_EQ(copied[17], 0u);

  // Asked directly, past the queue: a refused get still returns an answer, with a zero first body
  // word, while a set returns none.
  chip.thermal().set_refuse_requests(true);
  EXPECT_EQ(chip.thermal().answer(req)->body[0], 0u);
  req.type = zd::SBP_SET_THERM_THRES;
  EXPECT_FALSE(chip.thermal().answer(req));
}

TEST(ThermalModel, TheRunningFirmwareAnswersTheThresholdsRequest) {
  auto chip = std::make_shared<Zel2Chip>();
  // With instant timing the response can be read straight after the last request word, without
  // polling.
  FirmwareFrame firmware(chip, AnswerTiming::instant());
  zd::hif_req_t req{};
  req.cmd_id = 9;
  req.type = zd::SBP_GET_THERM_THRES;
  zd::hif_put<16, uint64_t>(req, 0x84000000);
  uint32_t words[32];
  std::memcpy(words, &req, sizeof words);
  for (uint32_t w : words) chip->write32(0x10000010, w);
  const auto rsp = chip->hif().response_words(1);
  ASSERT_EQ(rsp.size(), 16u);
  EXPECT_EQ(rsp[4], 0xFAB0FAB0u);
  uint32_t copied[18] = {};
  chip->peek_memory(0x84000000, reinterpret_cast<uint8_t*>(copied), sizeof copied);
  // The default thresholds, the same ones the first test walks: 0x2A0 enters state 6 and a code
  // below 0x280 leaves it.
  EXPECT_EQ(copied[4], 0x2A0u);
  EXPECT_EQ(copied[6], 0x280u);
}

}  // namespace
