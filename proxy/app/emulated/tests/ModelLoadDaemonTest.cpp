// Model loads through tensorgate_emulated with the raw protocol on its Unix
// socket: answers on one and two chips, a load by path, a second client of a
// loaded model, masks without devices, versions, and chips whose firmware
// refuses the model.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TextCount.hpp"
#include "DaemonProcess.hpp"
#include "ModelFileIo.hpp"
#include "RawProxyClient.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = zel::testing::model_files;
using ::testing::HasSubstr;

constexpr uint32_t kCrc = 0x10AD0001;

std::vector<uint8_t> model_bytes(uint32_t crc = kCrc, std::array<uint8_t, 4> version = {2, 1, 0, 0}) {
  auto m = mf::emulated_model({4096, 1000, 7, 100}, crc);
  m.version = version;
  return mf::build_zel2_model(m);
}

using zel::testing::count_of;

struct Answer {
  uint32_t status = 0;
  uint64_t word = 0;
  uint64_t failed_mask = 0;
  uint32_t model_id = 0;
};

class ModelLoadDaemonTest : public ::testing::Test {
 protected:
  // A daemon with `chips` emulated chips and, when given, a knob file.
  void start(int chips, const std::string& knobs = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), "DEBUG");
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    if (!knobs.empty()) {
      std::ofstream(dir.path() / "knobs.yaml") << knobs;
      daemon->extra_args.push_back("--knob-file");
      daemon->extra_args.push_back((dir.path() / "knobs.yaml").string());
    }
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  Answer load(tgtest::RawClient& c, uint16_t code, uint64_t mask, const std::vector<uint8_t>& payload) {
    auto req = tgtest::make_request(++id, code, payload.size());
    req.ep_id = mask;
    EXPECT_TRUE(c.send_request(req, payload));
    const auto r = c.read_response(std::chrono::seconds(60));
    EXPECT_TRUE(r);
    if (!r) return {0xffffffff, 0, 0, 0};
    EXPECT_EQ(r->header.resp_id, id);
    EXPECT_EQ(r->header.resp_type, code);
    return {r->header.status, r->header.status_word, r->header.args.model_load.ep_id,
            r->header.args.model_load.model_id_t};
  }

  tgtest::RawClient client() {
    auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  uint64_t id = 0;
};

TEST_F(ModelLoadDaemonTest, LoadsFromBytesAndByPathAndASecondClientSharesThePlacement) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  auto c = client();
  // One chip, then both: the second places it on chip 1 only.
  auto a = load(c, PROXY_REQ_MODEL_LOAD, 0x1, model_bytes());
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.word, uint64_t{1} << 48);
  EXPECT_EQ(a.failed_mask, 0u);
  EXPECT_EQ(a.model_id, kCrc);
  a = load(c, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.model_id, kCrc);
  EXPECT_EQ(count_of(daemon->log(), "model load via hif succeeded"), 2u) << daemon->log();

  // A load by path of another model, read from the file the daemon opened as the peer.
  const fs::path file = dir.path() / "net.ztm";
  mf::write_model_file(file, model_bytes(kCrc + 1));
  std::string path = file.string();
  std::vector<uint8_t> named(path.begin(), path.end());
  named.push_back(0);
  a = load(c, 65, 0x3, named);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.model_id, kCrc + 1);
  EXPECT_EQ(count_of(daemon->log(), "model load via hif succeeded"), 4u);

  // Another client of the first model: no placement, no new MODEL_LOAD.
  auto other = client();
  a = load(other, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.model_id, kCrc);
  EXPECT_EQ(a.failed_mask, 0u);
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, "model load via hif succeeded"), 4u);
  EXPECT_THAT(log, HasSubstr(": no subflows created"));
  // A model placed everywhere asked already is a normal road: no error line.
  EXPECT_THAT(log, Not(testing::ContainsRegex(R"(\[E:[^\n]*no subflows created)")));
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ModelLoadDaemonTest, RefusalsBeforeAnyPlacement) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  auto c = client();
  struct Case {
    const char* what;
    uint64_t mask;
    std::array<uint8_t, 4> version;
    uint32_t status;
    uint32_t model_id;
  };
  const Case cases[] = {
      {"no device in the mask", 0x6, {2, 1, 0, 0}, 232, 0},
      {"major version 9", 0x1, {9, 0, 0, 0}, 244, 0},
      {"version 0.0.0.0", 0x1, {0, 0, 0, 0}, 0, kCrc + 7},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto a = load(c, PROXY_REQ_MODEL_LOAD, k.mask, model_bytes(kCrc + 7, k.version));
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.model_id, k.model_id);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ModelLoadDaemonTest, ChipsWhoseFirmwareRefusesTheModel) {
  // Chip 1's firmware refuses every MODEL_LOAD. Which device id the chip got
  // depends on the order discovery met the functions in.
  ASSERT_NO_FATAL_FAILURE(start(2, "answers:\n  - {type: 256, chip: 1, action: negative_status, value: 0xBAD0BAD0}\n"));
  auto c = client();
  auto a = load(c, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  EXPECT_EQ(a.status, 523u);
  EXPECT_EQ(static_cast<uint32_t>(a.word), 523u);
  EXPECT_EQ(static_cast<uint8_t>(a.word >> 56), 2);
  ASSERT_TRUE(a.failed_mask == 0x1 || a.failed_mask == 0x2) << a.failed_mask;
  EXPECT_EQ(a.model_id, kCrc);
  const uint64_t refusing = a.failed_mask;
  const uint64_t good = 0x3 ^ refusing;
  // The model is loaded on the other chip only: a load there places nothing.
  a = load(c, PROXY_REQ_MODEL_LOAD, good, model_bytes());
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.failed_mask, 0u);
  // On the refusing chip alone the load fails whole.
  a = load(c, PROXY_REQ_MODEL_LOAD, refusing, model_bytes(kCrc + 2));
  EXPECT_EQ(a.status, 520u);
  EXPECT_EQ(static_cast<uint8_t>(a.word >> 56), 3);
  EXPECT_EQ(a.failed_mask, refusing);
  EXPECT_EQ(daemon->stop(), 0);
  const std::string log = daemon->log();
  // Each refusal gave back the slot it took; the placement on the good chip stays.
  EXPECT_EQ(count_of(log, "freeing cp_idx"), 2u) << log;
  EXPECT_EQ(count_of(log, "model load via hif succeeded"), 1u);
}

TEST_F(ModelLoadDaemonTest, EveryChipRefusingFailsTheLoadAndKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(2, "answers:\n  - {type: 256, action: negative_status, value: 0xBAD0BAD0}\n"));
  auto c = client();
  auto a = load(c, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  EXPECT_EQ(a.status, 520u);
  EXPECT_EQ(static_cast<uint32_t>(a.word), 520u);
  EXPECT_EQ(a.failed_mask, 0x3u);
  // Nothing was kept: the same load again finds no placement and asks both chips again.
  a = load(c, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  EXPECT_EQ(a.status, 520u);
  EXPECT_EQ(daemon->stop(), 0);
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, "model load via hif failed"), 4u) << log;
  EXPECT_EQ(count_of(log, "freeing cp_idx"), 4u);
}

}  // namespace
