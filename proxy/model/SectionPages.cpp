#include "model/SectionPages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "model/IModelBin.hpp"

namespace tvx::wox::proxy::model {

uint64_t release_all_but_sections(IModel& model, uint8_t* base, uint64_t size) {
  if (base == nullptr || size == 0) return 0;
  const auto bins = model.get_model_bins();
  if (!bins) return size;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t end = start + size;
  // The sections' pages, as addresses.
  std::vector<std::pair<uintptr_t, uintptr_t>> kept;
  for (const auto& bin : *bins) {
    const auto meta = bin ? bin->get_bin_meta() : nullptr;
    if (!meta || meta->size == 0 || meta->data == nullptr) continue;
    const auto at = reinterpret_cast<uintptr_t>(meta->data);
    // A section held elsewhere (a copy of its own) keeps nothing here.
    if (at < start || at >= end) continue;
    const uintptr_t to = std::min<uintptr_t>(end, at + std::min<uint64_t>(meta->size, end - at));
    kept.emplace_back(at / page * page, (to + page - 1) / page * page);
  }
  std::sort(kept.begin(), kept.end());
  // Only whole pages inside the buffer go back: a page it shares at either
  // end may hold another object's bytes (a heap block shares them).
  uint64_t released = 0;
  auto give_back = [&](uintptr_t from, uintptr_t to) {
    from = std::max(from, (start + page - 1) / page * page);
    to = std::min(to, end / page * page);
    if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) released += to - from;
  };
  uintptr_t at = start;
  for (const auto& [from, to] : kept) {
    if (from > at) give_back(at, from);
    at = std::max(at, to);
  }
  if (at < end) give_back(at, end);
  return size - std::min<uint64_t>(size, released);
}

}  // namespace tvx::wox::proxy::model
