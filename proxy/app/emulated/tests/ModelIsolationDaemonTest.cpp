// Two clients of tensorgate_emulated on one chip: a well-behaved one and one
// whose model files are hostile. Whatever the hostile file declares, the
// well-behaved client's answers stay its reference outputs and its device
// memory, read back through the debug path, holds only what it wrote.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TextCount.hpp"
#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "RawProxyClient.hpp"
#include "TempDir.hpp"
#include "protocol/infer_stats.hpp"

namespace {

using namespace emulated_client;
using namespace std::chrono_literals;

constexpr uint32_t kVictimCrc = 0x51C7A001;
constexpr uint32_t kHostileCrc = 0x51C7A002;
constexpr uint64_t kChip0 = 0x1;

// The 64-bit status word of an answer, as a client reads it.
struct StatusFields {
  uint32_t status;
  uint16_t extended_code;
  uint8_t category;
  uint8_t severity;
};

struct Inference {
  uint32_t status = 0xffffffff;
  std::vector<uint8_t> outputs;
  infer_stats stats{};
};

class ModelIsolationDaemonTest : public ::testing::Test {
 protected:
  void start(const std::string& knobs = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), "DEBUG");
    daemon->mock_client = false;
    daemon->extra_args = emulated_args(dir.path(), 2, knobs);
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  tgtest::RawClient raw() {
    auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }

  std::optional<tgtest::Response> ask(tgtest::RawClient& c, proxy_req req, const std::vector<uint8_t>& payload = {}) {
    EXPECT_TRUE(c.send_request(req, payload));
    auto r = c.read_response(120s);
    EXPECT_TRUE(r);
    return r;
  }

  // The load's status and its status code fields.
  std::pair<uint32_t, StatusFields> load(tgtest::RawClient& c, const mf::Zel2Model& model,
                                               uint64_t mask = kChip0) {
    const auto bytes = mf::build_zel2_model(model);
    auto req = tgtest::make_request(++id, PROXY_REQ_MODEL_LOAD, bytes.size());
    req.ep_id = mask;
    const auto r = ask(c, req, bytes);
    if (!r) return {0xffffffff, {}};
    StatusFields fields{};
    std::memcpy(&fields, &r->header.status_word, sizeof fields);
    return {r->header.status, fields};
  }

  Inference infer(tgtest::RawClient& c, uint32_t crc, const std::vector<uint8_t>& in, uint64_t mask = kChip0) {
    auto req = tgtest::make_request(++id, PROXY_REQ_INFER, in.size());
    req.ep_id = mask;
    req.args.model.model_id = crc;
    Inference out;
    const auto r = ask(c, req, in);
    if (!r) return out;
    out.status = r->header.status;
    if (out.status != 0 || r->payload.size() < sizeof(out.stats)) return out;
    const size_t outputs = r->payload.size() - sizeof(out.stats);
    out.outputs.assign(r->payload.begin(), r->payload.begin() + static_cast<std::ptrdiff_t>(outputs));
    std::memcpy(&out.stats, r->payload.data() + outputs, sizeof(out.stats));
    return out;
  }

  // Device memory of chip 0 through the debug path.
  std::vector<uint8_t> device_bytes(uint64_t address, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_LT(address + size, uint64_t{1} << 32);
    EXPECT_EQ(zt_bulk_read(debug->session, &debug->list[0], static_cast<uint32_t>(address), size, bytes.data(), 0,
                           nullptr),
              ZT_SUCCESS);
    return bytes;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  std::unique_ptr<Client> debug;
  uint64_t id = 0;
};

bool contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return !needle.empty() && haystack.size() >= needle.size() &&
         std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::vector<uint8_t> secret_input() {
  auto bytes = input(0x5e);
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<uint8_t>(0xA5 ^ i);
  return bytes;
}

// Layers spread over the MiB behind the model's first one: loaded before the
// victim's model, they would cover its sections and buffer sets.
constexpr int kSpread = 256;
constexpr int32_t kStep = 4096;

TEST_F(ModelIsolationDaemonTest, HostileLayerOffsetsStayInsideTheirOwnModelsTensors) {
  ASSERT_NO_FATAL_FAILURE(start());
  debug = std::make_unique<Client>(daemon->socket_path(), 1, 0, false);
  ASSERT_EQ(debug->status, ZT_SUCCESS);
  const auto secret = secret_input();

  struct Case {
    const char* name;
    void (*edit)(mf::Zel2Model&);
  };
  const Case cases[] = {
      {"inputs spread over the next MiB",
       [](mf::Zel2Model& m) {
         for (int k = 1; k < kSpread; ++k) {
           auto more = m.inputs[0];
           more.blob_id = 1000 + k;
           more.io_order = k * kStep;
           m.inputs.push_back(more);
         }
       }},
      {"outputs spread over the next MiB",
       [](mf::Zel2Model& m) {
         for (int k = 1; k < kSpread; ++k) {
           auto more = m.outputs[0];
           more.blob_id = 1000 + k;
           more.io_order = k * kStep;
           m.outputs.push_back(more);
         }
       }},
      {"input and output far behind their tensors' starts",
       [](mf::Zel2Model& m) {
         m.inputs[0].io_order = 57344;
         m.outputs[0].io_order = 57344;
       }},
      {"two outputs over the same bytes",
       [](mf::Zel2Model& m) {
         auto second = m.outputs[0];
         second.blob_id = 7;
         m.outputs.push_back(second);
       }},
      {"two inputs over the same bytes",
       [](mf::Zel2Model& m) {
         auto second = m.inputs[0];
         second.blob_id = 8;
         m.inputs.push_back(second);
       }},
  };
  uint32_t crc = kHostileCrc;
  uint32_t victim_crc = kVictimCrc + 0x1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hostile model first, so that the victim's memory follows its own.
    auto attacker = raw();
    auto model = mf::emulated_model(kProgram, ++crc);
    c.edit(model);
    ASSERT_EQ(load(attacker, model).first, 0u) << daemon->log();
    auto victim = raw();
    ASSERT_EQ(load(victim, mf::emulated_model(kProgram, ++victim_crc)).first, 0u) << daemon->log();
    const auto first = infer(victim, victim_crc, secret);
    ASSERT_EQ(first.status, 0u) << daemon->log();
    EXPECT_EQ(first.outputs, expected(secret));
    const uint64_t victim_input = first.stats.input_addr;
    ASSERT_EQ(device_bytes(victim_input, kProgram.input_length), secret);

    uint32_t inputs = 0;
    for (const auto& in : model.inputs) inputs += static_cast<uint32_t>(in.bytes());
    uint32_t outputs = 0;
    for (const auto& out : model.outputs) outputs += static_cast<uint32_t>(out.buffer_size());
    for (int round = 0; round < 4; ++round) {
      const auto done = infer(attacker, crc, std::vector<uint8_t>(inputs, static_cast<uint8_t>(0xEE - round)));
      ASSERT_EQ(done.status, 0u) << daemon->log();
      // The answer is the model's outputs, from its own tensor.
      EXPECT_EQ(done.outputs.size(), outputs);
      EXPECT_FALSE(contains(done.outputs, std::vector<uint8_t>(secret.begin(), secret.begin() + 64)));
    }
    // The victim's input tensor still holds the secret, and its model still answers right.
    EXPECT_EQ(device_bytes(victim_input, kProgram.input_length), secret);
    for (uint8_t seed = 1; seed <= 3; ++seed) {
      const auto in = input(seed);
      const auto done = infer(victim, victim_crc, in);
      ASSERT_EQ(done.status, 0u);
      EXPECT_EQ(done.outputs, expected(in));
    }
  }
}

TEST_F(ModelIsolationDaemonTest, LayersEndingPast4GiBOrBeyondTheChipAreRefusedAtLoad) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto victim = raw();
  ASSERT_EQ(load(victim, mf::emulated_model(kProgram, kVictimCrc)).first, 0u) << daemon->log();
  struct Case {
    const char* name;
    void (*edit)(mf::Zel2Model&);
    uint32_t status;
  };
  const Case cases[] = {
      {"input ending past 4 GiB", [](mf::Zel2Model& m) { m.inputs[0].io_order = -4096; }, ZT_MODEL_PARSE_FAILURE},
      {"output ending past 4 GiB", [](mf::Zel2Model& m) { m.outputs[0].io_order = -16; }, ZT_MODEL_PARSE_FAILURE},
      // Three buffer sets of almost 4 GiB outputs do not fit the chip's memory.
      {"output near 4 GiB", [](mf::Zel2Model& m) { m.outputs[0].io_order = static_cast<int32_t>(0xFFFF0000u); },
       ZT_MODEL_LOAD_FAILURE},
  };
  uint32_t crc = kHostileCrc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attacker = raw();
    auto model = mf::emulated_model(kProgram, ++crc);
    c.edit(model);
    EXPECT_EQ(load(attacker, model).first, c.status) << daemon->log();
    const auto in = input(static_cast<uint8_t>(crc));
    const auto done = infer(victim, kVictimCrc, in);
    ASSERT_EQ(done.status, 0u);
    EXPECT_EQ(done.outputs, expected(in));
  }
}

TEST_F(ModelIsolationDaemonTest, AnotherModelUnderAHeldIdIsRefusedAndTheSameOneIsShared) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto victim = raw();
  ASSERT_EQ(load(victim, mf::emulated_model(kProgram, kVictimCrc)).first, 0u) << daemon->log();
  struct Case {
    const char* name;
    mf::Zel2Model model;
  };
  auto other_program = kProgram;
  other_program.seed ^= 0xffff;
  auto other_layout = mf::emulated_model(kProgram, kVictimCrc);
  other_layout.outputs[0].io_order = 512;
  auto other_weights = mf::emulated_model(kProgram, kVictimCrc);
  other_weights.sections[mf::kWeightsBin]->front() ^= 0x01;
  const Case cases[] = {
      {"another command stream", mf::emulated_model(other_program, kVictimCrc)},
      {"another output layout", other_layout},
      {"other weights", other_weights},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attacker = raw();
    const auto [status, fields] = load(attacker, c.model);
    EXPECT_EQ(status, ZT_MODEL_LOAD_FAILURE) << daemon->log();
    EXPECT_EQ(fields.status, ZT_MODEL_LOAD_FAILURE);
    EXPECT_EQ(fields.extended_code, 11);
    // Not loaded for the attacker: its inferences find no model of its own.
    EXPECT_NE(infer(attacker, kVictimCrc, input(1)).status, 0u);
    const auto in = input(2);
    const auto done = infer(victim, kVictimCrc, in);
    ASSERT_EQ(done.status, 0u);
    EXPECT_EQ(done.outputs, expected(in));
  }
  // The very same file is shared: one placement, both clients answered right.
  auto friendly = raw();
  ASSERT_EQ(load(friendly, mf::emulated_model(kProgram, kVictimCrc)).first, 0u);
  const auto in = input(3);
  EXPECT_EQ(infer(friendly, kVictimCrc, in).outputs, expected(in));
  EXPECT_EQ(infer(victim, kVictimCrc, in).outputs, expected(in));
  size_t loads = 0;
  constexpr const char* kPlaced = "model load via hif succeeded";
  const std::string log = daemon->log();
  for (size_t at = log.find(kPlaced); at != std::string::npos; at = log.find(kPlaced, at + 1)) ++loads;
  EXPECT_EQ(loads, 1u) << log;
}

using zel::testing::count_of;

TEST_F(ModelIsolationDaemonTest, AClientLeavingDuringAPartlyFailingLoadLeavesTheChipsAsTheyWere) {
  // Chip 0 answers MODEL_LOAD late, chip 1 refuses it.
  ASSERT_NO_FATAL_FAILURE(start("answers:\n"
                                "  - {type: 256, chip: 0, action: delay, delay_us: 3000000}\n"
                                "  - {type: 256, chip: 1, action: negative_status, value: 0xDEAD0001}\n"));
  Client observer(daemon->socket_path(), 2, 0, false);
  ASSERT_EQ(observer.status, ZT_SUCCESS);
  const auto before = dram_occupancy(observer);
  ASSERT_EQ(before.size(), 2u);
  {
    auto leaving = raw();
    const auto bytes = mf::build_zel2_model(mf::emulated_model(kProgram, kVictimCrc));
    auto req = tgtest::make_request(++id, PROXY_REQ_MODEL_LOAD, bytes.size());
    req.ep_id = 0x3;
    ASSERT_TRUE(leaving.send_request(req, bytes));
    // Chip 1 has refused; chip 0 still holds the answer back when the client goes.
    ASSERT_TRUE(eventually([&] { return count_of(daemon->log(), "model load via hif failed") == 1; }))
        << daemon->log();
  }
  ASSERT_TRUE(eventually([&] { return count_of(daemon->log(), "client got disconnected") == 1; })) << daemon->log();
  // Chip 0's placement is taken back once its load has answered: one unload, the memory as before.
  EXPECT_TRUE(eventually([&] { return dram_occupancy(observer) == before; })) << daemon->log();
  EXPECT_EQ(count_of(daemon->log(), "firmware: MODEL_UNLOAD"), 1u) << daemon->log();
  // The slot is free again: the same model loads on the chip that took it and answers for a new client.
  // The daemon lists the chips in bus order: the knobs' chip 0 is its first endpoint.
  constexpr uint64_t late_chip = 0x1;
  auto next = raw();
  ASSERT_EQ(load(next, mf::emulated_model(kProgram, kVictimCrc), late_chip).first, 0u) << daemon->log();
  const auto in = input(4);
  const auto done = infer(next, kVictimCrc, in, late_chip);
  ASSERT_EQ(done.status, 0u);
  EXPECT_EQ(done.outputs, expected(in));
}

}  // namespace
