/*
 * Checks seed selection, seed storage and the per-thread generators of the random helpers. The
 * process seed is chosen once, so tests of that choice start this same binary again through
 * run_child, with the current directory set to a temporary one, and read the child's seed file
 * path and first draw from its output. The other tests stay in this process and reseed the calling
 * thread with init_thr_rand. Expected values come from a separate std::mt19937 rather than from
 * stored numbers.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempDir.hpp"
#include "concurrent/Monitor.hpp"
#include "concurrent/Task.hpp"
#include "rand/Random.hpp"

namespace fs = std::filesystem;
namespace rnd = tvx::wox::rand;
using tvx::wox::concurrent::Task;

namespace {

// Carries the seed list to the child and also marks it as a child: when the variable is unset the
// case skips itself, while an empty value is a valid scenario.
constexpr const char* kChildEnv = "ZEL_RANDOM_SEED_CHILD";

// A full-range draw is the generator's output shifted by INT_MIN.
int first_full_range_draw(uint32_t seed) {
  std::mt19937 reference(seed);
  // The sum is formed in 64 bits because the generator's output does not fit an int: output 0
  // gives INT_MIN and 4294967295 gives INT_MAX.
  return static_cast<int>(static_cast<int64_t>(INT_MIN) + reference());
}

std::vector<int> draws(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(rnd::rand_int32_uniform(INT_MIN, INT_MAX));
  return out;
}

// Not run by itself: the seed tests start this binary again with only this
// case enabled, in a fresh working directory, so that the seed file path is
// fixed at load in that directory and the process seed is still unchosen.
TEST(RandomSeedChild, DISABLED_Run) {
  const char* scenario = std::getenv(kChildEnv);
  if (scenario == nullptr) GTEST_SKIP() << "only run by the seed tests";
  std::istringstream seeds{std::string(scenario)};
  std::string word;
  bool any = false;
  while (seeds >> word) {
    // Each word becomes its own init call, so "42 43" asks for two specified seeds in turn.
    rnd::init(true, std::stoi(word));
    any = true;
  }
  if (!any) rnd::init(false, 0);
  // run_child finds these values by their prefixes at the start of a line, so the prefixes and
  // line breaks must match its parser.
  std::cout << "SEEDFILE=" << rnd::random_seed_file << "\nDRAW=" << rnd::rand_int32_uniform(INT_MIN, INT_MAX)
            << "\n";
}

struct ChildRun {
  std::string output;  // standard output and error
  int draw = 0;
  std::string seed_file;
};

// Runs the child case in the current working directory; `specified` lists
// the seeds given to init (none: one unspecified init).
ChildRun run_child(const std::string& specified) {
  // Resolving the link here gives the path of the running test binary; inside the child's shell
  // the same link would name another program.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The log level is forced to INFO so that the seed messages the tests search for do not depend
  // on the caller's environment. The single quotes keep a list such as "42 43" in one value, and
  // standard error is merged so that log lines are captured too.
  const std::string cmd = std::string("env -u ZEL_LOGLEVEL ZELCLIB_LOGLEVEL=INFO ") + kChildEnv + "='" + specified +
                          "' '" + exe + "' --gtest_also_run_disabled_tests --gtest_filter=RandomSeedChild.DISABLED_Run 2>&1";
  ChildRun run;
  FILE* pipe = popen(cmd.c_str(), "r");
  // If the pipe cannot be opened the caller gets empty output and draw 0.
  if (pipe == nullptr) return run;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  pclose(pipe);
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test; 5 and 9 are the lengths of the two prefixes.
    if (line.rfind("DRAW=", 0) == 0) run.draw = std::stoi(line.substr(5));
    if (line.rfind("SEEDFILE=", 0) == 0) run.seed_file = line.substr(9);
  }
  return run;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RandomTest, FirstRunStoresSeedZeroAndTheNextRunReadsItBack) {
  zel::testing::TempDir dir;
  // The child inherits this directory, so its seed file lands here. Being declared after dir, cwd
  // is destroyed before it.
  zel::testing::ScopedCwd cwd(dir.path());
  const fs::path seed_file = dir / "random_seed";

  const ChildRun first = run_child("");
  ASSERT_TRUE(fs::exists(seed_file)) << first.output;
  // Compares the files themselves, so the child may report a relative or an absolute path.
  EXPECT_TRUE(fs::equivalent(first.seed_file, seed_file)) << first.seed_file;
  EXPECT_EQ(first.draw, first_full_range_draw(0)) << first.output;
  const std::string stored = read_file(seed_file);
  EXPECT_EQ(nlohmann::json::parse(stored), (nlohmann::json{{"random_seed", 0}}));
  // Only the beginning is compared, which fixes the two-space layout but allows trailing
  // characters such as a newline.
  EXPECT_EQ(stored.rfind("{\n  \"random_seed\": 0\n}", 0), 0u) << stored;
  EXPECT_EQ(first.output.find("random_seed : retrieved"), std::string::npos) << first.output;

  const ChildRun second = run_child("");
  EXPECT_EQ(second.draw, first_full_range_draw(0));
  // The braces are expected literally: the value follows the message text instead of replacing
  // them.
  EXPECT_NE(second.output.find("random_seed : retrieved : {} 0\n"), std::string::npos) << second.output;
}

TEST(RandomTest, StoredSeedIsUsedAndAStringSeedIsReplacedByZero) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  const fs::path seed_file = dir / "random_seed";

  // The temporary stream is closed at the end of this statement, so the child sees the complete
  // file.
  std::ofstream(seed_file) << R"({"random_seed": 7})";
  const ChildRun seven = run_child("");
  EXPECT_EQ(seven.draw, first_full_range_draw(7)) << seven.output;
  EXPECT_NE(seven.output.find("random_seed : retrieved : {} 7\n"), std::string::npos) << seven.output;

  // A seed stored as text is not converted: the draw is that of seed 0, and the file is rewritten
  // with the number 0.
  std::ofstream(seed_file) << R"({"random_seed": "7"})";
  const ChildRun text = run_child("");
  EXPECT_EQ(text.draw, first_full_range_draw(0)) << text.output;
  EXPECT_EQ(nlohmann::json::parse(read_file(seed_file)), (nlohmann::json{{"random_seed", 0}}));
}

TEST(RandomTest, SpecifiedSeedIsChosenOnceAndNeverStored) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  const ChildRun run = run_child("42 43");
  // The draw belongs to 42, so the second init call with 43 had no effect.
  EXPECT_EQ(run.draw, first_full_range_draw(42)) << run.output;
  EXPECT_NE(run.output.find("random_seed : specified : {} 42\n"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(dir / "random_seed"));
}

TEST(RandomTest, EachThreadHasItsOwnGenerator) {
  rnd::init_thr_rand(42);
  const auto here = draws(5);
  std::vector<int> seeded, unseeded;
  // Joining at once runs the threads one after another and makes their results visible here before
  // they are compared.
  std::thread([&] {
    rnd::init_thr_rand(42);
    seeded = draws(5);
  }).join();
  std::thread([&] { unseeded = draws(1); }).join();
  EXPECT_EQ(here, seeded);
  EXPECT_EQ(here.front(), first_full_range_draw(42));
  EXPECT_EQ(unseeded.front(), first_full_range_draw(5489));  // the standard default seed
}

TEST(RandomTest, TasksMadeInTheSameOrderDrawTheSameValues) {
  using DrawTask = Task<std::shared_ptr<std::vector<int>>>;
  // Makes both tasks before running either, then returns what each one drew. Each body writes only
  // to its own vector, so the two may overlap.
  auto make_two = [] {
    std::vector<std::shared_ptr<std::vector<int>>> seen;
    std::vector<DrawTask::Ptr> tasks;
    for (int i = 0; i < 2; ++i) {
      seen.push_back(std::make_shared<std::vector<int>>());
      tasks.push_back(DrawTask::make("draws", [](DrawTask::Ptr, std::shared_ptr<std::vector<int>> out) {
        *out = draws(3);
      }));
    }
    for (int i = 0; i < 2; ++i) tasks[i]->run(seen[i]);
    // The vectors may be read only after both bodies have finished.
    for (auto& task : tasks) task->get_completion().wait();
    return std::vector<std::vector<int>>{*seen[0], *seen[1]};
  };
  // The first task of the process creates the watchdog, whose own task draws
  // a seed too; have it exist before the two runs are compared.
  tvx::wox::concurrent::Monitor::get_instance();
  // The calling thread is reseeded before each round, so both rounds start from the same generator
  // state when they make their tasks.
  rnd::init_thr_rand(1234);
  const auto first = make_two();
  rnd::init_thr_rand(1234);
  const auto second = make_two();
  EXPECT_EQ(first, second);
  EXPECT_NE(first[0], first[1]);
}

TEST(RandomTest, IntegerRanges) {
  rnd::init_thr_rand(3);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rnd::rand_int32_uniform(5, 5), 5);
  // A reversed range yields -1 instead of a draw.
  EXPECT_EQ(rnd::rand_int32_uniform(6, 5), -1);
  std::array<int, 10> hits{};
  for (int i = 0; i < 2000; ++i) {
    const int v = rnd::rand_int32_uniform(-3, 6);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 6);
    // Shifts -3..6 to the indexes 0..9; the two assertions above keep the index inside the array.
    ++hits[v + 3];
  }
  for (int h : hits) EXPECT_GT(h, 100);  // about 200 each

  // Four distinct values cannot come from a range of three, so the result is empty; asking for
  // exactly three must return the whole range.
  EXPECT_TRUE(rnd::rand_int32_n_uniq(1, 3, 4).empty());
  EXPECT_EQ(rnd::rand_int32_n_uniq(1, 3, 3), (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(rnd::rand_int32_n_uniq(1, 3, 0).empty());
  // This range holds 2^32 values, more than a 32-bit count can express.
  EXPECT_EQ(rnd::rand_int32_n_uniq(INT_MIN, INT_MAX, 5).size(), 5u);
}

TEST(RandomTest, DoublesStayBelowTheUpperBound) {
  rnd::init_thr_rand(11);
  for (int i = 0; i < 100000; ++i) {
    const double u = rnd::rand_double_uniform(0.0, 1.0);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  const double v = rnd::rand_double_uniform(-2.0, 2.0);
  EXPECT_GE(v, -2.0);
  EXPECT_LT(v, 2.0);
}

TEST(RandomTest, GenerateGivesFreshSeeds) {
  const uint32_t a = rnd::generate(), b = rnd::generate(), c = rnd::generate();
  // Two equal values could be chance, so only three in a row count as a failure.
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
