#pragma once
// A chip as the host sees it over its bus: a sparse 32-bit register space and
// sparse device memory (unwritten bytes read 0), side-effect hooks per address
// or range, scripted reads, and an ordered log of every access. peek and poke
// bypass hooks and log. Every member takes one recursive lock, so hooks may
// call peek and poke (and run on whichever thread made the access). Hooks are
// found by the 4 KiB page of the address, so an access pays for the hooks
// near it, not for every hook the chip's blocks installed.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tvx::wox::emulator {

// The chip's lock: recursive, as hooks call back into the chip. Holders keep
// it for a short while (an access, a hook), so a thread that finds it taken
// looks again for a moment before it sleeps: a sleep and the wake-up its
// holder then owes cost more than the wait, and the holder is often the
// host's thread.
class ChipMutex {
 public:
  void lock() {
    const auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    for (uint32_t turn = 0; turn < kLooks; ++turn) {
      if (owner_.load(std::memory_order_relaxed) == std::thread::id{} && mutex_.try_lock()) {
        take(me);
        return;
      }
      relax();
    }
    mutex_.lock();
    take(me);
  }
  bool try_lock() {
    const auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock()) return false;
    take(me);
    return true;
  }
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  static constexpr uint32_t kLooks = 200;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  void take(std::thread::id me) {
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  uint32_t depth_ = 0;  // the owner's
};

enum class AccessKind { reg_read, reg_write, buf_read, buf_write };

struct Access {
  AccessKind kind;
  uint64_t addr;
  uint32_t value;  // register accesses: the value read or written
  uint64_t size;   // buffer accesses: bytes moved (4 for register accesses)
};

class EmulatedChip {
 public:
  // Returns what the read yields; `value` is the stored value or what an
  // earlier hook on the same address returned.
  using ReadHook = std::function<uint32_t(uint64_t addr, uint32_t value)>;
  // Runs after the new value has been stored.
  using WriteHook = std::function<void(uint64_t addr, uint32_t old_value, uint32_t new_value)>;
  // Runs after a buffer landed in memory.
  using MemoryWriteHook = std::function<void(uint64_t addr, uint64_t size)>;

  EmulatedChip() = default;
  virtual ~EmulatedChip() = default;
  EmulatedChip(const EmulatedChip&) = delete;
  EmulatedChip& operator=(const EmulatedChip&) = delete;

  // Memory: the on-chip windows and external memory; everything else is registers.
  static bool is_memory(uint64_t addr);

  // Bus side, as a backend reaches the chip: logged, hooks run. A register
  // access to memory moves 4 bytes; a buffer access to register space acts as
  // 32-bit accesses at consecutive addresses.
  uint32_t read32(uint64_t addr);
  void write32(uint64_t addr, uint32_t value);
  void read_buffer(uint64_t addr, uint8_t* buf, uint64_t size);
  void write_buffer(uint64_t addr, const uint8_t* buf, uint64_t size);

  // Test side: no hooks, no log.
  uint32_t peek(uint64_t addr) const;
  void poke(uint64_t addr, uint32_t value);
  void peek_memory(uint64_t addr, uint8_t* buf, uint64_t size) const;
  void poke_memory(uint64_t addr, const uint8_t* buf, uint64_t size);
  // Every memory byte reads 0 again, as after a power loss.
  void forget_memory();

  void on_read(uint64_t addr, ReadHook hook) { on_read(addr, addr, std::move(hook)); }
  void on_read(uint64_t first, uint64_t last, ReadHook hook);
  void on_write(uint64_t addr, WriteHook hook) { on_write(addr, addr, std::move(hook)); }
  void on_write(uint64_t first, uint64_t last, WriteHook hook);
  void on_memory_write(uint64_t first, uint64_t last, MemoryWriteHook hook);

  // Successive bus reads of `addr` yield these values, one each, before the
  // stored value again (before read hooks run).
  void script_reads(uint64_t addr, std::vector<uint32_t> values);

  std::vector<Access> log() const;
  void clear_log();
  // Off: bus accesses are no longer logged (a long-running chip's log would only grow).
  void set_logging(bool on) {
    std::lock_guard<ChipMutex> lock(mutex_);
    logging_ = on;
  }
  size_t count(AccessKind kind, uint64_t addr) const;

  ChipMutex& mutex() const { return mutex_; }

  // The stored value of register `addr` as it changes (bus writes, pokes),
  // readable without the chip's lock: for what a seam reads on every access,
  // such as where a translation window points. It lives as long as the chip.
  const std::atomic<uint32_t>& register_cell(uint64_t addr);

 private:
  template <typename Hook>
  struct Ranged {
    uint64_t first;
    uint64_t last;
    Hook hook;
  };
  static constexpr uint64_t PAGE = 4096;
  using Page = std::array<uint8_t, PAGE>;

  // Hooks in the order installed, indexed by the pages their range touches;
  // a range over more than a few pages is looked at on every access.
  template <typename Hook>
  class Hooks {
   public:
    void add(uint64_t first, uint64_t last, Hook hook);
    // Calls f(hook) for each hook whose range holds [addr, addr + size), in the order installed.
    template <typename F>
    void each(uint64_t addr, uint64_t size, F&& f) const;

   private:
    const std::vector<uint32_t>* on_page(uint64_t page) const;

    static constexpr uint64_t kIndexedPages = 16;
    // A deque: a hook may install another while it runs.
    std::deque<Ranged<Hook>> all_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_page_;
    std::vector<uint32_t> wide_;
    // The page last looked up and its hooks (none: nullptr).
    mutable uint64_t last_page_ = ~uint64_t{0};
    mutable const std::vector<uint32_t>* last_hooks_ = nullptr;
  };

  uint32_t bus_read_locked(uint64_t addr);
  void bus_write_locked(uint64_t addr, uint32_t value);
  uint32_t stored(uint64_t addr) const;
  void store(uint64_t addr, uint32_t value);
  void copy_out(uint64_t addr, uint8_t* buf, uint64_t size) const;
  void copy_in(uint64_t addr, const uint8_t* buf, uint64_t size);

  mutable ChipMutex mutex_;
  // Registers by 4 KiB page, word-aligned ones in place (unaligned addresses
  // have their own cells). Written under the lock; a cell stays where it is,
  // so one handed out stays valid. The page last used is remembered: accesses
  // come in runs on one block.
  static constexpr size_t WORDS = PAGE / 4;
  using RegisterPage = std::array<std::atomic<uint32_t>, WORDS>;
  std::atomic<uint32_t>* cell(uint64_t addr, bool make) const;
  mutable std::unordered_map<uint64_t, std::unique_ptr<RegisterPage>> register_pages_;
  mutable std::unordered_map<uint64_t, std::atomic<uint32_t>> unaligned_registers_;
  mutable uint64_t last_register_page_ = ~uint64_t{0};
  mutable RegisterPage* last_register_cells_ = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;
  Hooks<ReadHook> read_hooks_;
  Hooks<WriteHook> write_hooks_;
  Hooks<MemoryWriteHook> memory_hooks_;
  std::unordered_map<uint64_t, std::deque<uint32_t>> scripts_;
  std::vector<Access> log_;
  bool logging_ = true;
};

}  // namespace tvx::wox::emulator
