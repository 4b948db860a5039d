#pragma once
// A chip as the host sees it over its bus: a sparse 32-bit register space and
// sparse device memory (unwritten bytes read 0), side-effect hooks per address
// or range, scripted reads, and an ordered log of every access. peek and poke
// bypass hooks and log. Every member takes one recursive lock, so hooks may
// call peek and poke (and run on whichever thread made the access).
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tvx::wox::emulator {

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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    logging_ = on;
  }
  size_t count(AccessKind kind, uint64_t addr) const;

  std::recursive_mutex& mutex() const { return mutex_; }

 private:
  template <typename Hook>
  struct Ranged {
    uint64_t first;
    uint64_t last;
    Hook hook;
  };
  static constexpr uint64_t PAGE = 4096;
  using Page = std::array<uint8_t, PAGE>;

  uint32_t bus_read_locked(uint64_t addr);
  void bus_write_locked(uint64_t addr, uint32_t value);
  uint32_t stored(uint64_t addr) const;
  void store(uint64_t addr, uint32_t value);
  void copy_out(uint64_t addr, uint8_t* buf, uint64_t size) const;
  void copy_in(uint64_t addr, const uint8_t* buf, uint64_t size);

  mutable std::recursive_mutex mutex_;
  std::unordered_map<uint64_t, uint32_t> registers_;
  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;
  std::vector<Ranged<ReadHook>> read_hooks_;
  std::vector<Ranged<WriteHook>> write_hooks_;
  std::vector<Ranged<MemoryWriteHook>> memory_hooks_;
  std::unordered_map<uint64_t, std::deque<uint32_t>> scripts_;
  std::vector<Access> log_;
  bool logging_ = true;
};

}  // namespace tvx::wox::emulator
