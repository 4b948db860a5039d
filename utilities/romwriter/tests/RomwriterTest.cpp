// The flash programming tool's twin as a subprocess over an emulated PCIe or
// USB chip whose flash is kept in a file from one run to the next, so that
// successive runs see what the previous ones left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "UtilityTwin.hpp"

namespace {

namespace fs = std::filesystem;
using utility_twin::TwinRun;

// Flash offsets of the header and the two image slots; device-side slot addresses.
constexpr uint32_t kT0 = 0x0;
constexpr uint32_t kT1 = 0x10000;
constexpr uint32_t kT2 = 0x110000;
constexpr uint32_t kSlotBytes = 0x100000;
constexpr uint32_t kT1Device = 0x54010000;
constexpr uint32_t kT2Device = 0x54110000;
constexpr uint32_t kDeviceVersion = 0x00010000;
constexpr uint32_t kNewer = 0x00020000;

struct Bus {
  const char* name;
  const char* knobs;
};
const Bus kPcie{"PCIe", "pcie_chips: 1\nstraps: [3]"};
const Bus kUsb{"USB", "pcie_chips: 0\nusb_chips: 1\nstraps: [3]"};
const Bus kBuses[] = {kPcie, kUsb};

// Offset -> word; an absent offset reads erased.
using Flash = std::map<uint32_t, uint32_t>;

uint32_t at(const Flash& flash, uint32_t offset) {
  const auto it = flash.find(offset);
  return it == flash.end() ? 0xFFFFFFFF : it->second;
}

Flash read_flash(const fs::path& file) {
  Flash flash;
  std::ifstream in(file);
  uint32_t offset = 0, word = 0;
  while (in >> std::hex >> offset >> word) flash[offset] = word;
  return flash;
}

void write_flash(const fs::path& file, const Flash& flash) {
  std::ofstream out(file);
  out << std::hex;
  for (const auto& [offset, word] : flash) out << "0x" << offset << " 0x" << word << '\n';
}

// A valid header pointing at `next` (0 for none), as a flash holds it.
void put_header(Flash& flash, uint32_t next, uint32_t len = 0x100, uint32_t nlen = 0xFFFFFEFF) {
  for (uint32_t i = 0; i < 23; ++i) flash[kT0 + 4 * i] = 0;
  flash[kT0] = len;
  flash[kT0 + 4] = nlen;
  flash[kT0 + 48] = next;
}

void put_words(Flash& flash, uint32_t offset, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) flash[offset + 4 * static_cast<uint32_t>(i)] = words[i];
}

std::vector<uint32_t> image(uint32_t version, size_t count, uint32_t seed) {
  std::vector<uint32_t> words(count);
  for (size_t i = 0; i < count; ++i) words[i] = (seed << 24) | (0x5A0000 + static_cast<uint32_t>(i));
  if (count > 4) words[4] = version;
  return words;
}

// Hexadecimal words as a build writes them: with and without "0x", any white space.
std::string image_text(const std::vector<uint32_t>& words) {
  std::string text;
  char token[16];
  for (size_t i = 0; i < words.size(); ++i) {
    std::snprintf(token, sizeof token, i % 3 == 0 ? "0x%08X" : "%x", words[i]);
    text += token;
    text += i % 4 == 3 ? "\n" : (i % 2 == 0 ? "\t" : " ");
  }
  return text;
}

// The header the tool writes: length, its complement, the slot, zeros; the rest of its sector erased.
void expect_header(const Flash& flash, uint32_t next) {
  EXPECT_EQ(at(flash, kT0), 0x100u);
  EXPECT_EQ(at(flash, kT0 + 4), 0xFFFFFEFFu);
  EXPECT_EQ(at(flash, kT0 + 48), next);
  for (uint32_t i = 2; i < 23; ++i) {
    if (i != 12) {
      EXPECT_EQ(at(flash, kT0 + 4 * i), 0u) << "header word " << i;
    }
  }
  for (auto it = flash.lower_bound(kT0 + 92); it != flash.end() && it->first < kT0 + 0x1000; ++it) {
    ADD_FAILURE() << "header sector word at " << it->first << " not erased";
  }
}

// The slot holds exactly `words`, the rest of it erased.
void expect_slot(const Flash& flash, uint32_t slot, const std::vector<uint32_t>& words) {
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) wrong += at(flash, slot + 4 * static_cast<uint32_t>(i)) != words[i];
  EXPECT_EQ(wrong, 0u) << "words of the slot at " << slot << " differ from the image";
  const uint32_t end = slot + kSlotBytes;
  size_t extra = 0;
  for (auto it = flash.lower_bound(slot + 4 * static_cast<uint32_t>(words.size())); it != flash.end() && it->first < end;
       ++it) {
    ++extra;
  }
  EXPECT_EQ(extra, 0u) << "words after the image in the slot at " << slot << " are not erased";
}

size_t lines_of(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// One emulated chip whose flash outlives the runs; each run in a folder of its own, kept.
class Bench {
 public:
  explicit Bench(const Bus& bus, std::string extra_knobs = "") : bus_(bus), extra_(std::move(extra_knobs)) {}

  fs::path flash_file() const { return dir_.path() / "flash.txt"; }
  Flash flash() const { return read_flash(flash_file()); }
  void set_flash(const Flash& flash) const { write_flash(flash_file(), flash); }
  const fs::path& folder() const { return folder_; }
  // Where the next run will work, made now so that a test can plant things there.
  fs::path next_folder() const {
    const fs::path next = dir_.path() / ("run" + std::to_string(runs_ + 1));
    fs::create_directories(next);
    return next;
  }

  // `files`: names and contents put in the run's folder first. `image` is
  // written as "image.txt" and named by -f unless empty.
  TwinRun run(std::vector<std::string> args, const std::vector<uint32_t>& words,
              const std::vector<std::pair<std::string, std::string>>& files = {}, const std::string& config = "",
              const std::string& exe = ROMWRITER_EMU) {
    folder_ = dir_.path() / ("run" + std::to_string(++runs_));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "image.txt") << image_text(words);
    for (const auto& [name, content] : files) std::ofstream(folder_ / name, std::ios::binary) << content;
    std::vector<std::string> words_of_command{exe};
    if (!config.empty()) {
      std::ofstream(folder_ / "tool.yaml") << "logger:\n  sink_type: console\n  default_log_level: INFO\n" << config;
      words_of_command.insert(words_of_command.end(), {"--config", (folder_ / "tool.yaml").string()});
    }
    std::ofstream(folder_ / "emu.yaml") << bus_.knobs << "\nfirmware_version: " << kDeviceVersion
                                        << "\nflash_file: " << flash_file().string()
                                        << "\naccess_log: access.txt\nqueue_record: queues.txt\n"
                                        << extra_ << '\n';
    words_of_command.insert(words_of_command.end(), args.begin(), args.end());
    TwinRun run;
    run.result = zel::testing::run_child(exe, words_of_command, folder_,
                                         {"ZEL_UTILITY_EMU=" + (folder_ / "emu.yaml").string()});
    run.access_log = utility_twin::read_text(folder_ / "access.txt");
    return run;
  }
  // -e 3 -f image.txt and the given options.
  TwinRun flash_image(const std::vector<uint32_t>& words, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"-e", "3", "-f", "image.txt"};
    args.insert(args.end(), options.begin(), options.end());
    return run(args, words);
  }

 private:
  Bus bus_;
  std::string extra_;
  zel::testing::TempDir dir_;
  fs::path folder_;
  int runs_ = 0;
};

bool succeeded(const TwinRun& run) {
  return run.result.exited && run.result.status == 0 && run.has("PROGRAM FLASH SUCCESS") &&
         run.has("PROGRAM FLASH COMPLETED in ");
}

TEST(RomwriterTwin, ThreeRunsAlternateTheSlots) {
  for (const Bus& bus : kBuses) {
    SCOPED_TRACE(bus.name);
    Bench bench(bus);
    const auto a = image(kNewer, 60, 0xA1);
    const auto b = image(kNewer + 1, 50, 0xB2);
    const auto c = image(kNewer + 2, 30, 0xC3);

    // A blank flash: the header is not valid, so the image goes to T1.
    const auto first = bench.flash_image(a);
    ASSERT_TRUE(succeeded(first)) << first.all();
    Flash flash = bench.flash();
    expect_header(flash, kT1Device);
    expect_slot(flash, kT1, a);
    expect_slot(flash, kT2, {});
    // One pause after the header erase and after each of the 16 block erases, 2 s each.
    EXPECT_EQ(first.count("WRITE IMAGE ERASE block"), 16u) << first.all();
    EXPECT_TRUE(first.has("WRITE IMAGE ERASE block 16 of 16 at  14100000 done")) << first.all();
    EXPECT_NE(first.access_log.find("clock sleeps=17 slept_ms=34000"), std::string::npos) << first.access_log;
    EXPECT_TRUE(first.has("PROGRAM FLASH COMPLETED in 34.")) << first.all();

    // Then T2, with the mode option taken and changing nothing; T1 keeps the first image.
    const auto second = bench.flash_image(b, {"-m", "INSERT"});
    ASSERT_TRUE(succeeded(second)) << second.all();
    flash = bench.flash();
    expect_header(flash, kT2Device);
    expect_slot(flash, kT1, a);
    expect_slot(flash, kT2, b);

    // And back to T1, the first image's longer tail erased with it.
    const auto third = bench.flash_image(c, {"-m", "any text at all"});
    ASSERT_TRUE(succeeded(third)) << third.all();
    flash = bench.flash();
    expect_header(flash, kT1Device);
    expect_slot(flash, kT1, c);
    expect_slot(flash, kT2, b);

    if (&bus == &kBuses[0]) {
      // The flash work goes through the register window only: no DMA channel is ever started.
      for (const auto* run : {&first, &second, &third}) {
        EXPECT_NE(run->access_log.find("pcie dma_starts=0\n"), std::string::npos) << run->access_log.substr(0, 200);
      }
    }
  }
}

TEST(RomwriterTwin, TheNewSlotIsTheOneTheHeaderDoesNotPointTo) {
  struct Case {
    const char* what;
    uint32_t len, nlen, next;
    uint32_t slot;  // where the image goes
    bool old_header_dumped;
  };
  const Case cases[] = {
      {"all zeros", 0, 0, 0, kT1, false},
      {"valid, T1", 0x100, 0xFFFFFEFF, kT1Device, kT2, true},
      {"valid, T2", 0x100, 0xFFFFFEFF, kT2Device, kT1, true},
      {"valid, no image", 0x100, 0xFFFFFEFF, 0, kT1, false},
      {"valid, elsewhere", 0x20, 0xFFFFFFDF, 0x54300000, kT1, true},
      // Device-side 0x00001000 would be window address 0xC0001000: not flash, so not read.
      {"valid, outside the flash", 0x100, 0xFFFFFEFF, 0x00001000, kT1, false},
      {"valid, beyond the flash", 0x100, 0xFFFFFEFF, 0x55FFFFF0, kT1, false},
      {"length not matching its complement", 0x100, 0, kT1Device, kT1, false},
  };
  const auto old_t1 = image(1, 8, 0x11);
  const auto old_t2 = image(2, 8, 0x22);
  const auto incoming = image(kNewer, 20, 0x33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench(kPcie);
    Flash seeded;
    put_header(seeded, c.next, c.len, c.nlen);
    put_words(seeded, kT1, old_t1);
    put_words(seeded, kT2, old_t2);
    bench.set_flash(seeded);
    const auto run = bench.flash_image(incoming, {"--debug_option", "1"});
    ASSERT_TRUE(succeeded(run)) << run.all();
    const Flash flash = bench.flash();
    expect_header(flash, 0x54000000 + c.slot);
    expect_slot(flash, c.slot, incoming);
    expect_slot(flash, c.slot == kT1 ? kT2 : kT1, c.slot == kT1 ? old_t2 : old_t1);
    EXPECT_EQ(fs::exists(bench.folder() / ".dbg" / "t1_header.hex"), c.old_header_dumped);
    // Nothing read outside the flash window, wherever the header pointed.
    std::istringstream log(run.access_log);
    size_t outside = 0;
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      std::string chip, kind;
      int index = 0;
      uint64_t addr = 0;
      if (!(fields >> chip >> index >> kind >> std::hex >> addr) || chip != "chip") continue;
      outside += addr >= 0x16000000;
    }
    EXPECT_EQ(outside, 0u) << run.access_log.substr(0, 2000);
  }
}

TEST(RomwriterTwin, DebugDumps) {
  for (const Bus& bus : kBuses) {
    SCOPED_TRACE(bus.name);
    Bench bench(bus);
    const auto words = image(kNewer, 37, 0x44);
    const auto first = bench.flash_image(words, {"--debug_option", "1"});
    ASSERT_TRUE(succeeded(first)) << first.all();
    const fs::path dbg = bench.folder() / ".dbg";
    EXPECT_EQ(lines_of(dbg / "t0_header.hex"), 23u);
    EXPECT_EQ(lines_of(dbg / "write_image.hex"), 37u);
    EXPECT_EQ(lines_of(dbg / "t0_header_write.hex"), 23u);
    EXPECT_FALSE(fs::exists(dbg / "t1_header.hex"));  // the blank flash pointed to no image
    // The blank header as read, the image and the new header as read back.
    EXPECT_EQ(zel::testing::read_whole_file(dbg / "t0_header.hex").substr(0, 18), "ffffffff\nffffffff\n");
    std::istringstream image_dump(zel::testing::read_whole_file(dbg / "write_image.hex"));
    std::string line;
    for (size_t i = 0; i < words.size() && std::getline(image_dump, line); ++i) {
      char expected[16];
      std::snprintf(expected, sizeof expected, "%08x", words[i]);
      ASSERT_EQ(line, expected) << "line " << i;
    }
    const std::string header = zel::testing::read_whole_file(dbg / "t0_header_write.hex");
    EXPECT_EQ(header.substr(0, 18), "00000100\nfffffeff\n");
    EXPECT_EQ(header.substr(12 * 9, 9), "54010000\n");
    struct stat st {};
    ASSERT_EQ(::stat((dbg / "write_image.hex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const auto second = bench.flash_image(image(kNewer, 5, 0x45), {"--debug_option", "1"});
    ASSERT_TRUE(succeeded(second)) << second.all();
    EXPECT_EQ(lines_of(bench.folder() / ".dbg" / "t1_header.hex"), 23u);
    EXPECT_EQ(lines_of(bench.folder() / ".dbg" / "write_image.hex"), 5u);
  }
}

TEST(RomwriterTwin, VersionCheck) {
  Bench bench(kUsb);
  Flash seeded;
  put_header(seeded, kT1Device);
  put_words(seeded, kT1, image(1, 16, 0x55));
  struct Refused {
    const char* what;
    std::vector<uint32_t> words;
    uint32_t incoming;
  };
  std::vector<uint32_t> no_version = image(0, 100, 0x56);
  const Refused refused[] = {
      {"equal", image(kDeviceVersion, 10, 0x57), kDeviceVersion},
      {"older", image(kDeviceVersion - 1, 10, 0x58), kDeviceVersion - 1},
      {"word 4 zero, too short for the other version word", no_version, 0},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    bench.set_flash(seeded);
    const auto run = bench.flash_image(r.words);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 254) << run.all();
    EXPECT_TRUE(run.has("Incoming Flash Firmware Version ( " + std::to_string(r.incoming) +
                        " ) <= Device Firmware version( " + std::to_string(kDeviceVersion) + " )"))
        << run.all();
    EXPECT_EQ(bench.flash(), seeded);
    EXPECT_FALSE(run.has("ERASE")) << run.all();
  }

  // Switched off: flashed whatever the versions, with a warning.
  bench.set_flash(seeded);
  const auto equal = image(kDeviceVersion, 10, 0x59);
  const auto unchecked = bench.flash_image(equal, {"--version_check", "0"});
  ASSERT_TRUE(succeeded(unchecked)) << unchecked.all();
  EXPECT_TRUE(unchecked.has("VERSION_CHECK DISABLED Incoming Flash Firmware version( 65536 )")) << unchecked.all();
  expect_header(bench.flash(), kT2Device);
  expect_slot(bench.flash(), kT2, equal);

  // Word 4 zero: word 32798 carries the version.
  auto later = image(0, 32799, 0x5A);
  later[32798] = kNewer;
  bench.set_flash(seeded);
  const auto by_opt = bench.flash_image(later);
  ASSERT_TRUE(succeeded(by_opt)) << by_opt.all();
  EXPECT_TRUE(by_opt.has("Incoming Flash Firmware Version  131072")) << by_opt.all();
  expect_slot(bench.flash(), kT2, later);
}

TEST(RomwriterTwin, AStuckBitFailsTheImageAndLeavesTheHeader) {
  for (const Bus& bus : kBuses) {
    SCOPED_TRACE(bus.name);
    // Bit 0 of the slot's word 5 stays 0: the erase check sees it, or else the comparison.
    Bench bench(bus, "flash_stuck_bits:\n  - {offset: 0x10014, mask: 0x1, value: 0}");
    Flash seeded;
    put_header(seeded, kT2Device);
    bench.set_flash(seeded);
    const auto words = image(kNewer, 12, 0x61);  // word 5 is odd
    const auto checked = bench.flash_image(words);
    ASSERT_TRUE(checked.result.exited);
    EXPECT_EQ(checked.result.status, 250) << checked.all();
    EXPECT_EQ(checked.count("flash is not erased idx= 5 "), 1u) << checked.all();
    EXPECT_EQ(checked.count("flash is not erased"), 1u) << checked.all();
    EXPECT_FALSE(checked.has("WRITE HEADER ERASE DONE")) << checked.all();
    Flash flash = bench.flash();
    EXPECT_EQ(at(flash, kT0 + 48), kT2Device);
    EXPECT_EQ(at(flash, kT1), 0xFFFFFFFFu);  // nothing written over a word that is not erased

    bench.set_flash(seeded);
    const auto unchecked = bench.flash_image(words, {"--read_back_erase", "0"});
    EXPECT_EQ(unchecked.result.status, 250) << unchecked.all();
    EXPECT_TRUE(unchecked.has("READ BACK AFTER ERASE SKIPPED")) << unchecked.all();
    EXPECT_EQ(unchecked.count("flash is not written properly idx= 5  wr=  615a0005"), 1u) << unchecked.all();
    EXPECT_EQ(unchecked.count("flash is not written properly"), 1u) << unchecked.all();
    flash = bench.flash();
    EXPECT_EQ(at(flash, kT0 + 48), kT2Device);
  }
}

TEST(RomwriterTwin, AHeaderThatDoesNotVerifyEndsWith245) {
  // The header's length word keeps bit 8 at 0.
  Bench bench(kPcie, "flash_stuck_bits:\n  - {offset: 0x0, mask: 0x100, value: 0}");
  const auto words = image(kNewer, 12, 0x62);
  const auto run = bench.flash_image(words);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 245) << run.all();
  EXPECT_TRUE(run.has("WRITING HEADER FAILED")) << run.all();
  expect_slot(bench.flash(), kT1, words);
}

TEST(RomwriterTwin, AControllerThatDoesNotAnswerEndsTheRunBeforeAnyErase) {
  struct Case {
    const char* knob;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // No window access ever completes: the controller never reads as initialised.
      {"slp_window_stalled: true", 253, {"slp_xspi_get_boot_status FAILED : -2", "Device Boot Failed"}},
      // Up, but busy forever: no work mode can be set, so no header can be read.
      {"xspi_busy: true", 252, {"slp_xspi_set_ctrl_work_mode FAILED : -2", "Reading Header Failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    Bench bench(kPcie, c.knob);
    Flash seeded;
    put_header(seeded, kT1Device);
    bench.set_flash(seeded);
    const auto run = bench.flash_image(image(kNewer, 8, 0x65));
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, c.status) << run.all();
    for (const auto& line : c.lines) EXPECT_TRUE(run.has(line)) << line << "\n" << run.all();
    EXPECT_FALSE(run.has("ERASE")) << run.all();
    EXPECT_EQ(bench.flash(), seeded);
  }
}

// A bad link that loses the header's read: the zeros it would give are no
// blank flash, so nothing is erased, least of all the slot the flash boots from.
TEST(RomwriterTwin, AHeaderReadThatFailsEndsTheRunBeforeAnyErase) {
  Bench bench(kUsb, "flash_read_fail: [0x0]");
  Flash seeded;
  put_header(seeded, kT1Device);
  put_words(seeded, kT1, image(kDeviceVersion, 8, 0x66));
  bench.set_flash(seeded);
  const std::string before = utility_twin::read_text(bench.flash_file());
  const auto run = bench.flash_image(image(kNewer, 8, 0x67));
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 252) << run.all();
  EXPECT_TRUE(run.has("Reading Header Failed")) << run.all();
  EXPECT_EQ(run.count("flash read of 92 bytes at 0x14000000 failed"), 1u) << run.all();
  EXPECT_FALSE(run.has("ERASE")) << run.all();
  EXPECT_EQ(utility_twin::read_text(bench.flash_file()), before);
}

TEST(RomwriterTwin, ReadBackEraseOffAndTheDelay) {
  Bench bench(kPcie);
  const auto skipped = bench.flash_image(image(kNewer, 10, 0x63), {"--read_back_erase", "0"});
  ASSERT_TRUE(succeeded(skipped)) << skipped.all();
  EXPECT_EQ(skipped.count("READ BACK AFTER ERASE SKIPPED"), 2u) << skipped.all();  // image and header

  // Five seconds after each of the 17 erases, on the twin's virtual clock.
  const auto slow = bench.flash_image(image(kNewer, 10, 0x64), {"--delay", "5"});
  ASSERT_TRUE(succeeded(slow)) << slow.all();
  EXPECT_FALSE(slow.has("READ BACK AFTER ERASE SKIPPED")) << slow.all();
  EXPECT_NE(slow.access_log.find("clock sleeps=17 slept_ms=85000"), std::string::npos) << slow.access_log;
  EXPECT_TRUE(slow.has("PROGRAM FLASH COMPLETED in 85.")) << slow.all();
  // A negative delay is no pause at all.
  const auto none = bench.flash_image(image(kNewer, 10, 0x66), {"--delay", "-1"});
  ASSERT_TRUE(succeeded(none)) << none.all();
  EXPECT_NE(none.access_log.find("clock sleeps=0 slept_ms=0"), std::string::npos) << none.access_log;
}

TEST(RomwriterTwin, ImagesThatCannotBeFlashedWholeAreRefusedBeforeAnyErase) {
  std::string oversized;
  for (size_t i = 0; i < 262145; ++i) oversized += "00020000\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"missing", {}, "absent.txt", "[error] cannot open file absent.txt"},
      {"empty", {{"bad.txt", " \n\t\n"}}, "bad.txt", "image file bad.txt: holds no words"},
      {"a token that is no number", {{"bad.txt", "1 2 3 4 00020000 zz 7\n"}}, "bad.txt",
       "image file bad.txt: token 5 \"zz\" is not a 32-bit hexadecimal number"},
      {"a number beyond 32 bits", {{"bad.txt", "1 2 3 4 00020000 123456789\n"}}, "bad.txt",
       "token 5 \"123456789\" is not a 32-bit hexadecimal number"},
      {"larger than a slot", {{"bad.txt", oversized}}, "bad.txt",
       "image file bad.txt: more than 262144 words, larger than an image slot"},
  };
  for (const Bus& bus : kBuses) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(bus.name) + ": " + c.what);
      Bench bench(bus);
      Flash seeded;
      put_header(seeded, kT1Device);
      put_words(seeded, kT1, image(kNewer, 4, 0x71));
      put_words(seeded, kT2, image(kNewer, 4, 0x72));
      bench.set_flash(seeded);
      const auto run = bench.run({"-e", "3", "-f", c.file}, {}, c.files);
      ASSERT_TRUE(run.result.exited);
      EXPECT_EQ(run.result.status, 255) << run.all();
      EXPECT_TRUE(run.has(c.message)) << run.all();
      EXPECT_FALSE(run.has("ERASE")) << run.all();
      EXPECT_EQ(bench.flash(), seeded);
    }
  }
}

TEST(RomwriterTwin, AnImageOfAWholeSlotIsFlashed) {
  Bench bench(kUsb);
  const auto words = image(kNewer, 262144, 0x73);
  const auto run = bench.flash_image(words);
  ASSERT_TRUE(succeeded(run)) << run.all();
  expect_slot(bench.flash(), kT1, words);
  expect_header(bench.flash(), kT1Device);
}

TEST(RomwriterTwin, DumpsNeverFollowALink) {
  const std::vector<std::string> args{"-e", "3", "-f", "image.txt", "--debug_option", "1"};
  // The dump folder a link to another folder: refused before the flash is touched.
  {
    Bench bench(kPcie);
    zel::testing::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), bench.next_folder() / ".dbg");
    const auto run = bench.run(args, image(kNewer, 8, 0x81));
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 255) << run.all();
    EXPECT_TRUE(run.has("[error] cannot create directory .dbg")) << run.all();
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(bench.flash().empty());
  }
  // A dump file that is a link: the header dump is refused with 251, its target untouched.
  {
    Bench bench(kPcie);
    zel::testing::TempDir elsewhere;
    std::ofstream(elsewhere / "target") << "keep\n";
    const fs::path dbg = bench.next_folder() / ".dbg";
    fs::create_directories(dbg);
    fs::create_symlink(elsewhere / "target", dbg / "t0_header.hex");
    const auto run = bench.run(args, image(kNewer, 8, 0x82));
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 251) << run.all();
    EXPECT_TRUE(run.has("[error] cannot open file .dbg/t0_header.hex")) << run.all();
    EXPECT_EQ(zel::testing::read_whole_file(elsewhere / "target"), "keep\n");
    EXPECT_FALSE(run.has("ERASE")) << run.all();
    EXPECT_TRUE(bench.flash().empty());
  }
}

TEST(RomwriterTwin, FailedErasesNameTheOperationAndLeaveTheHeader) {
  Flash seeded;
  put_header(seeded, kT2Device);
  const auto words = image(kNewer, 8, 0x91);
  {
    Bench bench(kPcie, "flash_failing_opcodes: [0xD8]");
    bench.set_flash(seeded);
    const auto run = bench.flash_image(words);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 249) << run.all();
    EXPECT_EQ(run.count("slp_xspi_winbond_block_erase FAILED : -1"), 16u) << run.all();
    EXPECT_TRUE(run.has("Writing T1 Image At New_Addr Failed")) << run.all();
    EXPECT_EQ(bench.flash(), seeded);
  }
  {
    Bench bench(kPcie, "flash_failing_opcodes: [0x20]");
    bench.set_flash(seeded);
    const auto run = bench.flash_image(words);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 248) << run.all();
    EXPECT_TRUE(run.has("slp_xspi_sector_erase FAILED : -1")) << run.all();
    EXPECT_TRUE(run.has("FAILURE: Program Flash Failed")) << run.all();
    const Flash flash = bench.flash();
    expect_slot(flash, kT1, words);
    EXPECT_EQ(at(flash, kT0 + 48), kT2Device);  // still the previous image
  }
}

TEST(RomwriterTwin, CommandLineAndConfiguration) {
  Bench bench(kPcie);
  const auto words = image(kNewer, 8, 0xA1);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, 0},
      {{"--man", "-e", "3", "-f", "image.txt"}, 0},
      {{"--man"}, 0},
      {{"--version"}, 0},
      {{"-f", "image.txt"}, 1},
      {{"-e", "3"}, 1},
      {{"-e", "3", "-f", "image.txt", "--bogus"}, 1},
      {{"-e", "3", "-f", "image.txt", "--delay", "soon"}, 1},
      {{"-e", "7", "-f", "image.txt"}, 255},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    for (const std::string& exe : {std::string(ROMWRITER_EMU), std::string(ROMWRITER)}) {
      if (exe == ROMWRITER && c.status == 255) continue;  // the release program would look at this host's buses
      const auto run = bench.run(c.args, words, {}, "", exe);
      ASSERT_TRUE(run.result.exited);
      EXPECT_EQ(run.result.status, c.status) << run.all();
      if (c.args[0] == "--man") {
        EXPECT_TRUE(run.result.has_err("# Flash image Info")) << run.all();
      }
      if (c.status == 255) {
        EXPECT_TRUE(run.has("device handle error")) << run.all();
      }
    }
  }
  EXPECT_TRUE(bench.flash().empty());

  // A configuration section that is not a mapping: a line naming the file, and 255.
  const auto bad = bench.run({"-e", "3", "-f", "image.txt"}, words, {}, "info: [1, 2]\n");
  ASSERT_TRUE(bad.result.exited);
  EXPECT_EQ(bad.result.status, 255) << bad.all();
  EXPECT_TRUE(bad.has("tool.yaml: section \"info\" is not a mapping of settings")) << bad.all();
  EXPECT_FALSE(bad.has("stopped by an exception")) << bad.all();
  // One that is: its physical id is overridden by the option.
  const auto good = bench.run({"-e", "3", "-f", "image.txt"}, words, {}, "info:\n  zel_physical_id: \"9\"\n");
  EXPECT_TRUE(succeeded(good)) << good.all();
}

}  // namespace
