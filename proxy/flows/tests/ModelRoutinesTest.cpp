// The model routines every model flow shares: the firmware unload request and
// the read-back check of a model's sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ModelLoadDoubles.hpp"
#include "TempDir.hpp"
#include "device_manager/SectionPieces.hpp"
#include "flows/BaseFlow.hpp"
#include "model/ModelBin.hpp"

namespace {

using namespace tvx::wox::proxy;
using loadtest::LoadDevice;

constexpr uint64_t MiB = 1024 * 1024;

class BinModel : public zel::testing::StubModel {
 public:
  BinModel(uint32_t type, std::vector<uint64_t> sizes) : StubModel(0xB1B1), type_(type) {
    for (size_t n = 0; n < sizes.size(); ++n) {
      auto bytes = std::make_shared<std::vector<uint8_t>>(sizes[n]);
      for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<uint8_t>(i * 13 + n);
      bins_->push_back(std::make_shared<model::ModelBin>("bin", n, model::kCnnBinTag, bytes));
    }
  }
  uint32_t get_model_type() override { return type_; }
  std::shared_ptr<model::ModelBins> get_model_bins() override { return bins_; }
  std::string get_name() override { return "bins"; }

 private:
  uint32_t type_;
  std::shared_ptr<model::ModelBins> bins_ = std::make_shared<model::ModelBins>();
};

std::shared_ptr<flows::BaseFlow> flow_on(std::shared_ptr<LoadDevice> dev) {
  return std::make_shared<flows::BaseFlow>("Flow_1", nullptr, nullptr, nullptr, nullptr, 1, 8, dev);
}

TEST(SendModelUnloadRequest, BuildsTheRequestOfTheModelKindAndJudgesTheAnswer) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t answer;
    zt_status_code push, wait;
    zt_status_code expected;
    uint16_t request_type;
    uint64_t word_20;
  };
  const Case cases[] = {
      {"CNN, positive", model::kModelTypeCnn, 0xFAB0FAB0, ZT_SUCCESS, ZT_SUCCESS, ZT_SUCCESS, 257, 0},
      {"LLM v2, positive", model::kModelTypeLlmV2, 0xFAB0FAB0, ZT_SUCCESS, ZT_SUCCESS, ZT_SUCCESS, 273, 0x90000000},
      {"already-loaded word is negative", model::kModelTypeCnn, 0xFAB0FAB1, ZT_SUCCESS, ZT_SUCCESS,
       ZT_MODEL_UNLOAD_FAILURE, 257, 0},
      {"push refused", model::kModelTypeCnn, 0xFAB0FAB0, ZT_ENDPOINT_NOT_REACHABLE, ZT_SUCCESS,
       ZT_ENDPOINT_NOT_REACHABLE, 257, 0},
      {"no answer", model::kModelTypeCnn, 0xFAB0FAB0, ZT_SUCCESS, ZT_HIF_TIMEOUT, ZT_HIF_TIMEOUT, 257, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = std::make_shared<LoadDevice>(0, 16);
    dev->unload_answer = c.answer;
    dev->push_status = c.push;
    dev->wait_status = c.wait;
    auto model = std::make_shared<BinModel>(c.type, std::vector<uint64_t>{});
    EXPECT_EQ(flow_on(dev)->send_model_unload_request(model, 0x142), c.expected);
    ASSERT_EQ(dev->pushed.size(), 1u);
    const auto& req = dev->pushed[0];
    EXPECT_EQ(req.type, c.request_type);
    EXPECT_EQ(req.qid, 0);
    EXPECT_EQ((tvx::wox::zeldevice::hif_get<16, uint32_t>(req)), 0x142u);
    EXPECT_EQ((tvx::wox::zeldevice::hif_get<20, uint64_t>(req)), c.word_20);
    for (size_t at = 28; at < 128; ++at) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&req)[at], 0) << at;
  }
}

struct IntegrityRun {
  bool result;
  std::vector<std::string> reads;
};

// Writes the model's sections into tensors of `dev`, spoils the bytes at
// `spoil` (offsets in bin 0), and checks.
IntegrityRun check(const std::shared_ptr<LoadDevice>& dev, const std::shared_ptr<BinModel>& model,
                   const std::vector<uint64_t>& spoil, bool on_unload) {
  std::vector<std::shared_ptr<tensor_manager::ITensor>> tensors;
  for (const auto& bin : *model->get_model_bins()) {
    auto tensor = *dev->get_tensor_manager()->allocate_tensor(bin->get_bin_meta()->size);
    dev->write_model_bin_to_tensor(tensor, bin, nullptr);
    tensors.push_back(tensor);
  }
  for (uint64_t at : spoil) dev->at(tensors[0]->get_address())[at] ^= 0x5a;
  const auto before = dev->trace().size();
  auto flow = flow_on(dev);
  IntegrityRun run{flow->check_model_bin_integrity(model, tensors, nullptr, on_unload), {}};
  const auto trace = dev->trace();
  const uint64_t base = tensors[0]->get_address();
  for (size_t i = before; i < trace.size(); ++i) {
    // "read <addr> <size>" as offsets from bin 0.
    std::istringstream in(trace[i]);
    std::string word;
    uint64_t addr = 0, size = 0;
    in >> word >> addr >> size;
    run.reads.push_back(std::to_string((addr - base) / MiB) + "+" + std::to_string(size / MiB) + "M" +
                        std::to_string(size % MiB));
  }
  if (!run.result) {
    EXPECT_EQ(flow->get_status(), ZT_TENSOR_INTEGRITY_CHECK_FAILURE);
  }
  return run;
}

// Runs a test in a fresh working folder, where dump folders land.
struct InTempDir {
  InTempDir() { std::filesystem::current_path(dir.path()); }
  ~InTempDir() { std::filesystem::current_path(cwd); }
  const std::filesystem::path& path() const { return dir.path(); }

  zel::testing::TempDir dir;
  std::filesystem::path cwd = std::filesystem::current_path();
};

// The reads of a section: contiguous from its start to its end, none empty,
// none longer than one read piece, none across a 10 MiB chunk's end.
void expect_read_in_pieces(const std::vector<std::string>& reads, uint64_t size) {
  uint64_t next = 0;
  for (const auto& read : reads) {
    const auto plus = read.find('+');
    const auto m = read.find('M');
    const uint64_t at = std::stoull(read.substr(0, plus)) * MiB;
    const uint64_t length = std::stoull(read.substr(plus + 1, m - plus - 1)) * MiB + std::stoull(read.substr(m + 1));
    EXPECT_EQ(at / MiB, next / MiB) << read;
    EXPECT_GT(length, 0u) << read;
    EXPECT_LE(length, device_manager::kReadBackPiece) << read;
    EXPECT_EQ(next / device_manager::kReadBackChunk, (next + length - 1) / device_manager::kReadBackChunk) << read;
    next += length;
  }
  EXPECT_EQ(next, size);
}

TEST(CheckModelBinIntegrity, ReadsInPiecesAndNeverReadsNothing) {
  const InTempDir dir;  // dump folders land here
  const uint64_t piece = device_manager::kReadBackPiece;
  struct Case {
    const char* what;
    uint64_t size;
    size_t reads;
  };
  const Case cases[] = {
      {"20 MiB: two full chunks, no empty remainder", 20 * MiB, 2 * (10 * MiB / piece)},
      {"15 MiB: one full chunk and 5 MiB", 15 * MiB, 10 * MiB / piece + (5 * MiB + piece - 1) / piece},
      {"10 MiB - 1", 10 * MiB - 1, (10 * MiB - 1 + piece - 1) / piece},
      {"exactly one piece", piece, 1},
      {"one piece and one byte", piece + 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = std::make_shared<LoadDevice>(0, 6144);
    const auto run = check(dev, std::make_shared<BinModel>(model::kModelTypeCnn, std::vector<uint64_t>{c.size}), {},
                           false);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.reads.size(), c.reads);
    expect_read_in_pieces(run.reads, c.size);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One flow checks again and again on one thread, so one read-back buffer
// serves every piece and every call: a difference in a later piece, or in a
// later call after a clean one, is still found, and the dumped chunk is
// exactly what device memory holds, the pieces before the difference too.
TEST(CheckModelBinIntegrity, ALaterDifferenceIsFoundAndItsChunkDumpedAsTheDeviceHoldsIt) {
  const InTempDir dir;  // dump folders land here
  const uint64_t piece = device_manager::kReadBackPiece;
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t spoil;  // offset in bin 0
  };
  const Case cases[] = {
      {"the last byte of the first piece", 3 * piece, piece - 1},
      {"the first byte of a middle piece", 3 * piece, piece},
      {"the one byte over a whole piece", piece + 1, piece},
      {"the last byte of the second chunk", 20 * MiB, 20 * MiB - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = std::make_shared<LoadDevice>(0, 12288);  // room for two placements
    const auto model = std::make_shared<BinModel>(model::kModelTypeCnn, std::vector<uint64_t>{c.size});
    EXPECT_TRUE(check(dev, model, {}, false).result);  // a clean check first
    const auto run = check(dev, model, {c.spoil}, false);
    EXPECT_FALSE(run.result);
    expect_read_in_pieces(run.reads, c.size);

    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    const uint64_t chunk = c.spoil / device_manager::kReadBackChunk;
    const uint64_t start = chunk * device_manager::kReadBackChunk;
    const uint64_t length = std::min(device_manager::kReadBackChunk, c.size - start);
    std::vector<std::string> chunks;
    for (const auto& e : std::filesystem::directory_iterator(folders[0] / "bin_0"))
      chunks.push_back(e.path().filename().string());
    EXPECT_EQ(chunks, std::vector<std::string>{"chunk_" + std::to_string(chunk)});
    const auto at = folders[0] / "bin_0" / chunks.at(0);
    const auto meta = model->get_model_bins()->at(0)->get_bin_meta();
    std::vector<uint8_t> expected(meta->data + start, meta->data + start + length);
    EXPECT_EQ(file_bytes(at / "expected.bin"), expected);
    expected[c.spoil - start] ^= 0x5a;
    EXPECT_EQ(file_bytes(at / "actual.bin"), expected);
    std::filesystem::remove_all(folders[0]);
  }
}

TEST(CheckModelBinIntegrity, MismatchesAreDumpedForCnnModelsOnlyAndWhereAsked) {
  const InTempDir dir;  // dump folders land here
  const std::vector<uint64_t> sizes{15 * MiB, 4096};
  const std::vector<uint64_t> spoil{5, 10 * MiB + 7};  // both chunks of bin 0

  // CNN on load: every differing chunk is dumped, the next bin still checked.
  auto dev = std::make_shared<LoadDevice>(0, 6144);
  auto run = check(dev, std::make_shared<BinModel>(model::kModelTypeCnn, sizes), spoil, false);
  EXPECT_FALSE(run.result);
  expect_read_in_pieces({run.reads.begin(), run.reads.end() - 1}, 15 * MiB);  // then bin 1
  std::vector<std::filesystem::path> folders;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().rfind("mismatch_on_load_", 0), 0u);
  for (const char* chunk : {"chunk_0", "chunk_1"}) {
    const auto at = folders[0] / "bin_0" / chunk;
    EXPECT_TRUE(std::filesystem::exists(at / "actual.bin")) << chunk;
    EXPECT_TRUE(std::filesystem::exists(at / "expected.bin")) << chunk;
  }
  EXPECT_EQ(std::filesystem::file_size(folders[0] / "bin_0" / "chunk_1" / "actual.bin"), 5 * MiB);
  EXPECT_FALSE(std::filesystem::exists(folders[0] / "bin_1"));
  std::filesystem::remove_all(folders[0]);

  // A non-CNN model stops at the first bad chunk of a bin and dumps nothing.
  dev = std::make_shared<LoadDevice>(0, 6144);
  run = check(dev, std::make_shared<BinModel>(model::kModelTypeLlmV2, sizes), spoil, false);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.reads.size(), 2u);  // bin 0's first piece, then bin 1
  // On unload with the setting off: found and logged, not dumped.
  dev = std::make_shared<LoadDevice>(0, 6144);
  run = check(dev, std::make_shared<BinModel>(model::kModelTypeCnn, sizes), spoil, true);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
