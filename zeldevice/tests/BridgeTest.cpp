// The register bridge over the emulated chip: block routing by address, what
// reaches the backend, the statuses passed on and the reference held per call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "EmulatedDevice.hpp"
#include "EmulatedPcieDevice.hpp"
#include "LogCapture.hpp"
#include "TraceAssert.hpp"
#include "io/ZelioBridge.hpp"

namespace {

using namespace tvx::wox::emulator;

// One block transfer and the route it must take. When `one_buffer` is set the tests return before
// they look at `register_accesses`, so that count matters for register routes alone.
struct RouteCase {
  const char* name;
  uint64_t addr;
  uint32_t size;
  size_t register_accesses;  // each to `addr`
  bool one_buffer;
};

// Register routes move whole words: 10 / 4 = 2 and the last two bytes are dropped, while 3 / 4 = 0
// moves nothing. The window cases sit on its edge: 0x127FFF00 + 0x100 ends exactly at 0x12800000
// and still counts as inside, but four bytes more turn the whole block into 0x104 / 4 = 65
// accesses to one address.
const RouteCase ROUTES[] = {
    {"three bytes to a register move nothing", 0x10000000, 3, 0, false},
    {"ten bytes to a register are two words", 0x10000000, 10, 2, false},
    {"window block ending on the window's last byte is one buffer", 0x127FFF00, 0x100, 0, true},
    {"window block crossing the window end goes word by word", 0x127FFF00, 0x104, 65, false},
    {"window block inside the window is one buffer", 0x127FFE00, 0x100, 0, true},
    {"external memory is one buffer", 0x80000000, 0x100, 0, true},
    {"external memory takes any size", 0x80000000, 3, 0, true},
};

class BlockRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(BlockRouting, WriteGoesWhereTheAddressSays) {
  const auto& c = GetParam();
  EmulatedDevice d;
  // The extra word backs sizes that are not a multiple of four: 3 bytes get one word and 10 bytes
  // get three.
  std::vector<uint32_t> words(c.size / 4 + 1);
  std::iota(words.begin(), words.end(), 0xA0);
  zelio_block_write(d.dev(), c.addr, words.data(), c.size);
  const auto log = d.chip->log();
  if (c.one_buffer) {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, AccessKind::buf_write);
    EXPECT_EQ(log[0].addr, c.addr);
    EXPECT_EQ(log[0].size, c.size);
    return;
  }
  // For the three-byte case this expects an empty log, and the loop below has nothing to check.
  ASSERT_EQ(log.size(), c.register_accesses);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].kind, AccessKind::reg_write);
    EXPECT_EQ(log[i].addr, c.addr) << "the address does not advance";
    EXPECT_EQ(log[i].value, words[i]);
  }
}

TEST_P(BlockRouting, ReadGoesWhereTheAddressSays) {
  const auto& c = GetParam();
  EmulatedDevice d;
  std::vector<uint32_t> words(c.size / 4 + 1, 0xFFFFFFFF);
  zelio_block_read(d.dev(), c.addr, words.data(), c.size);
  const auto log = d.chip->log();
  if (c.one_buffer) {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, AccessKind::buf_read);
    EXPECT_EQ(log[0].size, c.size);
    return;
  }
  ASSERT_EQ(log.size(), c.register_accesses);
  for (const auto& a : log) {
    EXPECT_EQ(a.kind, AccessKind::reg_read);
    EXPECT_EQ(a.addr, c.addr);
  }
}

INSTANTIATE_TEST_SUITE_P(Bridge, BlockRouting, ::testing::ValuesIn(ROUTES),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in a parameter
                           // name, so spaces and the apostrophe become underscores. The names must
                           // stay distinct after this replacement.
                           std::string name = info.param.name;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

TEST(Bridge, BlockReadDrainsAQueuePortInOrder) {
  EmulatedDevice d;
  // Successive reads of this one address return 11, 22 and 33, so the block read has to access the
  // port three times and store the values in arrival order.
  d.chip->script_reads(0x10000400, {11, 22, 33});
  uint32_t words[3] = {};
  zelio_block_read(d.dev(), 0x10000400, words, sizeof words);
  EXPECT_EQ(words[0], 11u);
  EXPECT_EQ(words[1], 22u);
  EXPECT_EQ(words[2], 33u);
}

TEST(Bridge, WindowBlockLandsInMemory) {
  EmulatedDevice d;
  const uint32_t words[4] = {1, 2, 3, 4};
  zelio_block_write(d.dev(), 0x12000100, words, sizeof words);
  uint32_t back[4] = {};
  zelio_block_read(d.dev(), 0x12000100, back, sizeof back);
  EXPECT_TRUE(std::equal(words, words + 4, back));
  // The fourth word sits at 0x12000100 + 3 * 4, which shows that the address advances inside the
  // window, unlike at a register.
  EXPECT_EQ(zelio_mem_read32(d.dev(), 0x1200010C), 4u);
}

// Through the PCIe backend's memory window: a block that ends on the
// window's last byte lands whole, every word at its own address.
TEST(Bridge, ABlockEndingOnTheWindowsLastByteLandsWholeThroughPcie) {
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  std::vector<uint32_t> words(64);
  std::iota(words.begin(), words.end(), 0x5000);
  zelio_block_write(d.dev(), 0x127FFF00, words.data(), 0x100);
  std::vector<uint32_t> stored(64);
  // Looking into the chip directly checks the write on its own; a matching error in the write and
  // read paths could otherwise cancel out in the round trip below.
  d.chip->peek_memory(0x127FFF00, reinterpret_cast<uint8_t*>(stored.data()), 0x100);
  EXPECT_EQ(stored, words);
  std::vector<uint32_t> back(64);
  zelio_block_read(d.dev(), 0x127FFF00, back.data(), 0x100);
  EXPECT_EQ(back, words);
}

TEST(Bridge, RegisterAndMemoryWordsRoundTrip) {
  EmulatedDevice d;
  zelio_reg_write(d.dev(), 0x10007048, 0xCAFEF00D);
  EXPECT_EQ(zelio_reg_read(d.dev(), 0x10007048), 0xCAFEF00Du);
  zelio_mem_write32(d.dev(), 0x80001000, 0x12345678);
  EXPECT_EQ(zelio_mem_read32(d.dev(), 0x80001000), 0x12345678u);
  EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80001000), 1u);
  // The last log entry is the memory read just above, so this checks that the read also travels as
  // a four-byte buffer.
  EXPECT_EQ(d.chip->log().back().size, 4u);
}

TEST(Bridge, FailedReadsGiveZero) {
  EmulatedDevice d;
  // Both places hold all ones, so a zero result can only come from the failed access and not from
  // stored data.
  d.chip->poke(0x10007048, 0xFFFFFFFF);
  d.chip->poke(0x80000000, 0xFFFFFFFF);
  d.io->fail_next_access();
  EXPECT_EQ(zelio_reg_read(d.dev(), 0x10007048), 0u);
  d.io->fail_next_access();
  EXPECT_EQ(zelio_mem_read32(d.dev(), 0x80000000), 0u);
  EXPECT_EQ(zelio_reg_read(d.dev(), 0x10007048), 0xFFFFFFFFu) << "the knob fails one access only";
}

TEST(Bridge, BufferTransfersPassTheBackendStatusOn) {
  EmulatedDevice d;
  uint8_t bytes[16] = {1, 2, 3};
  EXPECT_EQ(zelio_buf_write(d.dev(), bytes, 0x80000000, sizeof bytes), ZT_SUCCESS);
  d.io->fail_next_access(ZT_TENSOR_WRITE_FAILURE);
  EXPECT_EQ(zelio_buf_write(d.dev(), bytes, 0x80000000, sizeof bytes), ZT_TENSOR_WRITE_FAILURE);
  d.io->fail_next_access(ZT_TENSOR_READ_FAILURE);
  EXPECT_EQ(zelio_buf_read(d.dev(), bytes, 0x80000000, sizeof bytes), ZT_TENSOR_READ_FAILURE);
  uint8_t back[16] = {};
  EXPECT_EQ(zelio_buf_read(d.dev(), back, 0x80000000, sizeof back), ZT_SUCCESS);
  // The bytes come from the first, successful write; the armed failures have been used up by the
  // two calls in between.
  EXPECT_EQ(back[2], 3);
}

TEST(Bridge, NegativeBufferSizeMovesNothing) {
  EmulatedDevice d;
  uint8_t bytes[4] = {};
  EXPECT_EQ(zelio_buf_read(d.dev(), bytes, 0x80000000, -4), ZT_INVALID_VALUE);
  EXPECT_EQ(zelio_buf_write(d.dev(), bytes, 0x80000000, -1), ZT_INVALID_VALUE);
  // Both sizes, a whole word and a single byte below zero, must be refused before the backend is
  // reached.
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(Bridge, EachCallHoldsItsOwnReferenceToTheBackend) {
  auto chip = std::make_shared<Zel2Chip>();
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> backend = EmulatedZelIO::create(chip);
  std::weak_ptr<tvx::wox::zeldevice::IZelIO> watch = backend;
  bool alive_during_access = false;
  // The owner drops the backend while an access is under way.
  chip->on_write(0x10007048, [&](uint64_t, uint32_t, uint32_t) {
    // The handle is the address of this very pointer, so the reset removes the owner's reference
    // in the middle of the call. The backend survives only if the bridge took its own copy of the
    // pointer before starting the access.
    backend.reset();
    alive_during_access = !watch.expired();
  });
  zelio_reg_write(&backend, 0x10007048, 1);
  EXPECT_TRUE(alive_during_access);
  EXPECT_TRUE(watch.expired()) << "the bridge's reference ends with the call";
}

TEST(Bridge, ThreadsShareOneHandle) {
  EmulatedDevice d;
  constexpr uint32_t THREADS = 4;
  constexpr uint32_t ROUNDS = 500;
  std::vector<std::thread> threads;
  std::atomic<uint32_t> mismatches{0};
  for (uint32_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works on its own register and its own memory page, for example 0x10007ACC and
      // 0x80001000 for thread 1. A mismatch therefore means that calls on the shared handle
      // disturbed each other, not that two threads wrote the same place.
      const uint64_t reg = 0x10007AC8 + 4 * t;
      const uint64_t mem = 0x80000000 + 0x1000 * t;
      for (uint32_t i = 0; i < ROUNDS; ++i) {
        zelio_reg_write(d.dev(), reg, i);
        zelio_mem_write32(d.dev(), mem, ~i);
        if (zelio_reg_read(d.dev(), reg) != i || zelio_mem_read32(d.dev(), mem) != ~i) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0u);
  // Each round makes two writes and two reads, so 4 * 500 * 4 = 8000 entries. A register mismatch
  // would skip the memory read through the short circuit and lower the count as well.
  EXPECT_EQ(d.chip->log().size(), size_t{THREADS} * ROUNDS * 4);
}

TEST(Bridge, PrintHookReturnsItsText) {
  const char* text = "sysapi trace";
  EXPECT_EQ(zelio_print(text), text);
}

TEST(Bridge, PlaceholdersEachLogOneWarning) {
  LogCapture log;
  EXPECT_EQ(regReadBd(), 0u);
  regWriteBd();
  sendJtagTxn();
  const auto l = log.lines();
  // This stops the test on a wrong count, because the checks below index the lines directly. They
  // rely on the lines following the order of the calls.
  ASSERT_EQ(l.size(), 3u) << log.text();
  EXPECT_NE(l[0].find("[W:"), std::string::npos);
  EXPECT_NE(l[0].find("[device_io] regReadBd is not implemented"), std::string::npos) << l[0];
  EXPECT_NE(l[1].find("regWriteBd is not implemented"), std::string::npos);
  EXPECT_NE(l[2].find("sendJtagTxn is not implemented"), std::string::npos);
}

}  // namespace
