/*
 * Keeps registers and memory in pages made on first use and turns bus accesses into stored values
 * plus hook calls. The public methods take the lock and leave the work to private ones that expect
 * it held. A bus read starts from the stored value, lets a scripted one replace it and passes the
 * result through the read hooks; a bus write stores first and then runs the write hooks. Buffers
 * go to memory as bytes, but to register space word by word along the same path as single
 * accesses.
 */
#include "EmulatedChip.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tvx::wox::emulator {

// A hook is known by its position in all_, so ascending positions are the order of installation,
// which each() relies on when it merges and sorts.
template <typename Hook>
void EmulatedChip::Hooks<Hook>::add(uint64_t first, uint64_t last, Hook hook) {
  const auto index = static_cast<uint32_t>(all_.size());
  all_.push_back({first, last, std::move(hook)});
  if (last < first) return;  // holds no address
  const uint64_t first_page = first / PAGE;
  const uint64_t last_page = last / PAGE;
  // The difference is one less than the number of pages: a range over 16 pages is still indexed,
  // one over 17 goes to the wide list.
  if (last_page - first_page >= kIndexedPages) {
    wide_.push_back(index);
    return;
  }
  for (uint64_t page = first_page; page <= last_page; ++page) by_page_[page].push_back(index);
  // Forgets the remembered lookup, which may say that a page now indexed has no hooks. No address
  // divides down to this page number, so it matches none.
  last_page_ = ~uint64_t{0};
}

template <typename Hook>
const std::vector<uint32_t>* EmulatedChip::Hooks<Hook>::on_page(uint64_t page) const {
  if (page != last_page_) {
    const auto it = by_page_.find(page);
    // A miss is remembered too, so repeated accesses to a page without hooks skip the map.
    last_hooks_ = it == by_page_.end() ? nullptr : &it->second;
    last_page_ = page;
  }
  return last_hooks_;
}

template <typename Hook>
template <typename F>
void EmulatedChip::Hooks<Hook>::each(uint64_t addr, uint64_t size, F&& f) const {
  if (all_.empty() || size == 0) return;
  // The end is inclusive: 8 bytes at 0x1FFC end at 0x2003 and touch pages 1 and 2.
  const uint64_t end = addr + size - 1;
  const uint64_t first_page = addr / PAGE;
  const uint64_t last_page = end / PAGE;
  static const std::vector<uint32_t> none;
  // The hooks of the pages the access touches and the wide ones, merged:
  // each once, in the order installed. By position, as a hook may install
  // another while it runs (which acts from the next access on).
  const auto merged = [&](const std::vector<uint32_t>& paged) {
    // Taking both counts before the first call is what leaves out hooks installed during this
    // access.
    const size_t paged_count = paged.size();
    const size_t wide_count = wide_.size();
    size_t i = 0;
    size_t j = 0;
    while (i < paged_count || j < wide_count) {
      uint32_t index;
      // Both lists ascend and share no position, so taking the smaller head keeps the order: paged
      // {0, 3} and wide {1} run as 0, 1, 3.
      if (j == wide_count || (i < paged_count && paged[i] < wide_[j])) {
        index = paged[i++];
      } else {
        index = wide_[j++];
      }
      // Adding at the end of a deque leaves references to its elements valid, so this one survives
      // a hook that installs another.
      const auto& h = all_[index];
      // Sharing a page does not mean overlapping, so the exact range is still checked.
      if (addr <= h.last && end >= h.first) f(h);
    }
  };
  if (first_page == last_page) {
    const auto* paged = on_page(first_page);
    merged(paged == nullptr ? none : *paged);
    return;
  }
  std::vector<uint32_t> paged;
  const auto take = [&](const std::vector<uint32_t>& indices) { paged.insert(paged.end(), indices.begin(), indices.end()); };
  if (last_page - first_page < by_page_.size()) {
    for (uint64_t page = first_page; page <= last_page; ++page) {
      if (const auto it = by_page_.find(page); it != by_page_.end()) take(it->second);
    }
  } else {
    // A long access: fewer indexed pages than pages touched.
    for (const auto& [page, indices] : by_page_) {
      if (page >= first_page && page <= last_page) take(indices);
    }
  }
  // A hook whose range spans several touched pages was taken once for each; sorting restores the
  // installation order and puts the duplicates side by side for unique.
  std::sort(paged.begin(), paged.end());
  paged.erase(std::unique(paged.begin(), paged.end()), paged.end());
  merged(paged);
}

bool EmulatedChip::is_memory(uint64_t addr) {
  // The bounds are inclusive, and the gap between the two on-chip windows, 0x11800000 to
  // 0x11FFFFFF, counts as registers.
  return (addr >= 0x11000000ull && addr <= 0x117FFFFFull) || (addr >= 0x12000000ull && addr <= 0x127FFFFFull) ||
         addr >= 0x80000000ull;
}

uint32_t EmulatedChip::stored(uint64_t addr) const {
  if (is_memory(addr)) {
    uint32_t value = 0;
    uint8_t bytes[4];
    copy_out(addr, bytes, 4);
    std::memcpy(&value, bytes, 4);
    return value;
  }
  // Looking without making a cell keeps reads of unwritten registers from growing the map.
  const auto* c = cell(addr, false);
  return c == nullptr ? 0 : c->load(std::memory_order_relaxed);
}

// Pointers returned here stay valid because pages are held by unique_ptr, unordered_map keeps its
// elements in place when it grows, and nothing erases either map.
std::atomic<uint32_t>* EmulatedChip::cell(uint64_t addr, bool make) const {
  if (addr % 4 != 0) {
    // An unaligned address is a register of its own: a write to 0x1002 leaves 0x1000 as it was.
    if (make) return &unaligned_registers_[addr];
    const auto it = unaligned_registers_.find(addr);
    return it == unaligned_registers_.end() ? nullptr : &it->second;
  }
  const uint64_t page = addr / PAGE;
  if (page != last_register_page_ || last_register_cells_ == nullptr) {
    auto it = register_pages_.find(page);
    if (it == register_pages_.end()) {
      // A miss is not remembered, so the page is found once a later write makes it.
      if (!make) return nullptr;
      // Zero-filled: an unwritten register reads 0.
      it = register_pages_.emplace(page, std::make_unique<RegisterPage>()).first;
    }
    last_register_page_ = page;
    last_register_cells_ = it->second.get();
  }
  // Address 0x2010, for example, is cell 4 of page 2.
  return &(*last_register_cells_)[(addr % PAGE) / 4];
}

void EmulatedChip::store(uint64_t addr, uint32_t value) {
  if (is_memory(addr)) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    copy_in(addr, bytes, 4);
    return;
  }
  // Release order lets a reader without the lock, if it loads with acquire, also see what this
  // thread wrote before the store.
  cell(addr, true)->store(value, std::memory_order_release);
}

const std::atomic<uint32_t>& EmulatedChip::register_cell(uint64_t addr) {
  std::lock_guard<ChipMutex> lock(mutex_);
  // Makes the cell if need be, so a register can be watched before its first write. The address
  // must be a register's, as memory words are not kept in cells.
  return *cell(addr, true);
}

void EmulatedChip::copy_out(uint64_t addr, uint8_t* buf, uint64_t size) const {
  while (size > 0) {
    const uint64_t offset = addr % PAGE;
    // Each turn stops at the page's end: 10 bytes at offset 4092 go as 4 and then 6. Unlike
    // register pages, these are keyed by start address, not page number.
    const uint64_t n = std::min(size, PAGE - offset);
    const auto it = pages_.find(addr - offset);
    if (it == pages_.end()) {
      std::memset(buf, 0, n);
    } else {
      std::memcpy(buf, it->second->data() + offset, n);
    }
    addr += n;
    buf += n;
    size -= n;
  }
}

void EmulatedChip::copy_in(uint64_t addr, const uint8_t* buf, uint64_t size) {
  while (size > 0) {
    const uint64_t offset = addr % PAGE;
    const uint64_t n = std::min(size, PAGE - offset);
    auto& page = pages_[addr - offset];
    if (!page) page = std::make_unique<Page>();  // zero-filled
    std::memcpy(page->data() + offset, buf, n);
    addr += n;
    buf += n;
    size -= n;
  }
}

uint32_t EmulatedChip::bus_read_locked(uint64_t addr) {
  uint32_t value = stored(addr);
  const auto script = scripts_.find(addr);
  // A used-up script stays in the map as an empty queue, hence the second check.
  if (script != scripts_.end() && !script->second.empty()) {
    value = script->second.front();
    script->second.pop_front();
  }
  // Each hook gets what the previous one returned. The size of 1 means a hook matches on the
  // access's own address, not on the other bytes of the word.
  read_hooks_.each(addr, 1, [&](const auto& h) { value = h.hook(addr, value); });
  return value;
}

void EmulatedChip::bus_write_locked(uint64_t addr, uint32_t value) {
  // Read before the store, so hooks can tell a rising bit from one already set. Each of them gets
  // this same pair of values, even if an earlier hook pokes the register.
  const uint32_t old_value = stored(addr);
  store(addr, value);
  write_hooks_.each(addr, 1, [&](const auto& h) { h.hook(addr, old_value, value); });
}

uint32_t EmulatedChip::read32(uint64_t addr) {
  std::lock_guard<ChipMutex> lock(mutex_);
  const uint32_t value = bus_read_locked(addr);
  // Logged after the hooks, so the entry holds the value the caller gets.
  if (logging_) log_.push_back({AccessKind::reg_read, addr, value, 4});
  return value;
}

void EmulatedChip::write32(uint64_t addr, uint32_t value) {
  std::lock_guard<ChipMutex> lock(mutex_);
  // Logged before the hooks, so bus accesses they make come later in the log.
  if (logging_) log_.push_back({AccessKind::reg_write, addr, value, 4});
  bus_write_locked(addr, value);
}

void EmulatedChip::read_buffer(uint64_t addr, uint8_t* buf, uint64_t size) {
  std::lock_guard<ChipMutex> lock(mutex_);
  if (logging_) log_.push_back({AccessKind::buf_read, addr, 0, size});
  // The start address alone decides how the whole buffer is treated.
  if (is_memory(addr)) {
    copy_out(addr, buf, size);
    return;
  }
  for (uint64_t done = 0; done < size; done += 4) {
    const uint32_t word = bus_read_locked(addr + done);
    // A size of 6 makes two full register reads, of which the second gives 2 bytes.
    std::memcpy(buf + done, &word, std::min<uint64_t>(4, size - done));
  }
}

void EmulatedChip::write_buffer(uint64_t addr, const uint8_t* buf, uint64_t size) {
  std::lock_guard<ChipMutex> lock(mutex_);
  if (logging_) log_.push_back({AccessKind::buf_write, addr, 0, size});
  if (is_memory(addr)) {
    copy_in(addr, buf, size);
    // Each overlapping hook runs once, after the whole copy, and gets the full buffer's address
    // and size, not just its overlap.
    memory_hooks_.each(addr, size, [&](const auto& h) { h.hook(addr, size); });
    return;
  }
  for (uint64_t done = 0; done < size; done += 4) {
    // A short last word keeps the stored bytes above it.
    uint32_t word = stored(addr + done);
    // The old word comes from stored(), so filling up a short word runs no read hooks and uses up
    // no scripted value.
    std::memcpy(&word, buf + done, std::min<uint64_t>(4, size - done));
    bus_write_locked(addr + done, word);
  }
}

uint32_t EmulatedChip::peek(uint64_t addr) const {
  std::lock_guard<ChipMutex> lock(mutex_);
  return stored(addr);
}

void EmulatedChip::poke(uint64_t addr, uint32_t value) {
  std::lock_guard<ChipMutex> lock(mutex_);
  store(addr, value);
}

void EmulatedChip::peek_memory(uint64_t addr, uint8_t* buf, uint64_t size) const {
  std::lock_guard<ChipMutex> lock(mutex_);
  // Goes straight to the memory pages without asking is_memory(), so registers are not visible
  // through it.
  copy_out(addr, buf, size);
}

void EmulatedChip::poke_memory(uint64_t addr, const uint8_t* buf, uint64_t size) {
  std::lock_guard<ChipMutex> lock(mutex_);
  copy_in(addr, buf, size);
}

void EmulatedChip::on_read(uint64_t first, uint64_t last, ReadHook hook) {
  std::lock_guard<ChipMutex> lock(mutex_);
  read_hooks_.add(first, last, std::move(hook));
}

void EmulatedChip::on_write(uint64_t first, uint64_t last, WriteHook hook) {
  std::lock_guard<ChipMutex> lock(mutex_);
  write_hooks_.add(first, last, std::move(hook));
}

void EmulatedChip::on_memory_write(uint64_t first, uint64_t last, MemoryWriteHook hook) {
  std::lock_guard<ChipMutex> lock(mutex_);
  memory_hooks_.add(first, last, std::move(hook));
}

void EmulatedChip::script_reads(uint64_t addr, std::vector<uint32_t> values) {
  std::lock_guard<ChipMutex> lock(mutex_);
  auto& script = scripts_[addr];
  // New values queue up behind those of an earlier call that are still unread.
  script.insert(script.end(), values.begin(), values.end());
}

std::vector<Access> EmulatedChip::log() const {
  std::lock_guard<ChipMutex> lock(mutex_);
  // Returns a copy, which the caller can walk while other threads go on logging.
  return log_;
}

void EmulatedChip::clear_log() {
  std::lock_guard<ChipMutex> lock(mutex_);
  log_.clear();
}

size_t EmulatedChip::count(AccessKind kind, uint64_t addr) const {
  std::lock_guard<ChipMutex> lock(mutex_);
  // Matches the start address alone: a buffer that merely covers `addr` is not counted, and one
  // sent to registers is a single buffer entry, not one per word.
  return static_cast<size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const Access& a) { return a.kind == kind && a.addr == addr; }));
}

void EmulatedChip::forget_memory() {
  std::lock_guard<ChipMutex> lock(mutex_);
  // Registers, hooks, scripts and the log stay, and so do cells handed out by register_cell().
  pages_.clear();
}

}  // namespace tvx::wox::emulator
