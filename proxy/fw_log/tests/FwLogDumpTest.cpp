/*
 * Checks the firmware log dump against an emulated chip: how its file is named, how three memory
 * regions follow one another in it, and what a failed read or a link at the file's name leads to.
 * Marker bytes are poked into chip memory, the dump runs with a fixed clock so that its file name
 * is known, and the bytes are then looked up at their file offsets.
 */
#include "fw_log/FwLogDump.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FwLogFixture.hpp"
#include "LogCapture.hpp"

namespace {

using tvx::wox::proxy::FwLogDump::FwLogDump;
using namespace zel::testing;
namespace fs = std::filesystem;

constexpr uint64_t kDumpSize = 58778496;  // 896 + 57344 + 58720256

std::chrono::system_clock::time_point at_2024_3_5_7_8_9() {
  return std::chrono::system_clock::from_time_t(1709622489);  // 2024-03-05 07:08:09 UTC
}

// Past the end of the file get() returns -1, which the cast turns into 0xFF, so a missing byte
// does not pass for a zero.
uint8_t byte_at(const fs::path& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<uint8_t>(in.get());
}

TEST(FwLogDumpTest, FileNamesCarryNoLeadingZeros) {
  EXPECT_EQ(FwLogDump::file_name(0, 17, at_2024_3_5_7_8_9()), "fw_log_dev_id_0_flow_id_17_2024-3-5_7-8-9.bin");
  EXPECT_EQ(FwLogDump::file_name(3, 1, std::chrono::system_clock::from_time_t(1735689599)),
            "fw_log_dev_id_3_flow_id_1_2024-12-31_23-59-59.bin");
}

TEST(FwLogDumpTest, ADumpCopiesTheThreeRegionsAndASecondInTheSameSecondAppends) {
  FwLogFixture f;
  const uint8_t ctx = 0xC1, l2 = 0x12, ddr = 0xDD, ddr_end = 0xEE;
  // Contexts lie 64 bytes apart; 14 of them fill the first 896 bytes, and index 13 is the last.
  f.chip->poke_memory(0x127FF700 + 64 * 13 + 5, &ctx, 1);  // sbp's context
  f.chip->poke_memory(0x127F0000 + 0x1234, &l2, 1);
  f.chip->poke_memory(0x80000000 + 0x800000 + 7, &ddr, 1);  // processor 2's DDR ring
  f.chip->poke_memory(0x80000000 + 0x3800000 - 1, &ddr_end, 1);

  FwLogDump dumper(f.io(), 0, 17, at_2024_3_5_7_8_9);
  ASSERT_TRUE(dumper.dump());
  const fs::path file = f.dir / "fw_log_dev_id_0_flow_id_17_2024-3-5_7-8-9.bin";
  ASSERT_EQ(fs::file_size(file), kDumpSize);
  EXPECT_EQ(byte_at(file, 64 * 13 + 5), ctx);
  EXPECT_EQ(byte_at(file, 0x1234 + 896), l2);
  // The DDR region begins behind 896 bytes of contexts and 57344 bytes of L2, hence at 58240.
  EXPECT_EQ(byte_at(file, 0x800000 + 7 + 58240), ddr);
  EXPECT_EQ(byte_at(file, kDumpSize - 1), ddr_end);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(FwLogDump(f.io(), 0, 17, at_2024_3_5_7_8_9).dump());
  EXPECT_EQ(fs::file_size(file), 2 * kDumpSize);
  EXPECT_EQ(byte_at(file, kDumpSize + 0x1234 + 896), l2);
}

TEST(FwLogDumpTest, AFailedRegionReadWritesZerosOfTheSameLengthAndIsLogged) {
  FwLogFixture f;
  LogCapture log;
  const uint8_t ctx = 0xC1;
  f.chip->poke_memory(0x127FF700, &ctx, 1);
  f.emulated->fail_next_access();  // the context area's read
  ASSERT_TRUE(FwLogDump(f.io(), 1, 2, at_2024_3_5_7_8_9).dump());
  const fs::path file = f.dir / "fw_log_dev_id_1_flow_id_2_2024-3-5_7-8-9.bin";
  EXPECT_EQ(fs::file_size(file), kDumpSize);
  // The poked 0xC1 must not show up, and the full length keeps the later regions at their usual
  // offsets.
  EXPECT_EQ(byte_at(file, 0), 0);
  EXPECT_TRUE(log.contains("firmware log read failed at 0x127ff700")) << log.text();
}

TEST(FwLogDumpTest, APlantedLinkIsNotFollowed) {
  FwLogFixture f;
  const fs::path target = f.dir / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, f.dir / "fw_log_dev_id_0_flow_id_17_2024-3-5_7-8-9.bin");
  EXPECT_FALSE(FwLogDump(f.io(), 0, 17, at_2024_3_5_7_8_9).dump());
  EXPECT_EQ(read_text(target), "keep");
}

}  // namespace
