// The DRAM statistics record keeps its six values in slot order, and the
// page accounting of the models' bins and buffer sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "device_manager/DramMemoryStats.hpp"

namespace {

using tvx::wox::proxy::device_manager::DramMemoryStats;
using tvx::wox::proxy::device_manager::IDramMemoryStats;

TEST(DramMemoryStats, GettersAnswerTheConstructionValuesInSlotOrder) {
  // Six different multiples of 11, so two swapped slots show up as a wrong value.
  std::shared_ptr<IDramMemoryStats> stats = std::make_shared<DramMemoryStats>(11, 22, 33, 44, 55, 66);
  using Getter = uint64_t (IDramMemoryStats::*)();
  // Slot 1 is the allocated size, slot 2 the free one.
  const Getter getters[] = {&IDramMemoryStats::get_total_mem,  &IDramMemoryStats::get_total_allocated_mem,
                            &IDramMemoryStats::get_free_mem,   &IDramMemoryStats::get_reserved_mem,
                            &IDramMemoryStats::get_model_mem,  &IDramMemoryStats::get_tensor_mem};
  uint64_t expected = 11;
  for (Getter getter : getters) {
    // The pointers name interface methods, so each call is dispatched to the DramMemoryStats
    // override.
    EXPECT_EQ(((*stats).*getter)(), expected);
    expected += 11;
  }
}

TEST(DramMemoryStats, ModelsAreCountedInWholePages) {
  EXPECT_EQ(DramMemoryStats::model_mem_of({}), 0u);
  EXPECT_EQ(DramMemoryStats::tensor_mem_of({}), 0u);

  struct Case {
    const char* what;
    std::vector<DramMemoryStats::ModelFootprint> models;
    uint64_t model_mem;
    uint64_t tensor_mem;
  };
  // Each size is rounded up to 4096-byte pages by itself before adding. In the first row two sizes
  // of one byte take a page each, so the tensor total is (1 + 1) * 3 pages plus one page for the
  // last field. In the second, bins of 4096 and 4097 take 1 + 2 = 3 pages. In the last, 5000 and
  // 10 take 2 + 1 pages.
  const Case cases[] = {
      {"one byte is a page", {{{1}, 1, 1, 1}}, 4096, (1 + 1) * 3 * 4096 + 4096},
      {"a full page is one page", {{{4096, 4097}, 4096, 8192, 0}}, 3 * 4096, (1 + 2) * 3 * 4096},
      {"empty bins and sizes count nothing", {{{0, 0}, 0, 0, 0}}, 0, 0},
      {"two models add up",
       {{{100}, 5000, 10, 4096}, {{8192}, 1, 1, 1}},
       4096 + 8192,
       (2 + 1) * 3 * 4096 + 4096 + (1 + 1) * 3 * 4096 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DramMemoryStats::model_mem_of(c.models), c.model_mem);
    EXPECT_EQ(DramMemoryStats::tensor_mem_of(c.models), c.tensor_mem);
  }
}

TEST(DramMemoryStats, SizesFromModelFilesSaturateInsteadOfWrapping) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The largest value leaves no room at any step: rounding up to a page, adding the second bin, or
  // multiplying by 3 would each wrap to a small total. The result has to stay at the maximum.
  const std::vector<DramMemoryStats::ModelFootprint> models{{{kMax, kMax}, kMax, kMax, kMax}};
  EXPECT_EQ(DramMemoryStats::model_mem_of(models), kMax);
  EXPECT_EQ(DramMemoryStats::tensor_mem_of(models), kMax);
}

}  // namespace
