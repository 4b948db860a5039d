#pragma once
// Small records kept by the thread that let go of them, for its next ones,
// instead of going back to the heap: with dozens of requests in flight the
// heap's own per-thread cache is too small for them, and every allocation
// then pays the heap's full price. A thread keeps at most kMaxKept records
// of one size, for itself alone (a record let go of on another thread is
// that thread's); past that they are freed, and so is all a thread keeps
// when it ends. While kept, a record is marked as not to be touched for
// AddressSanitizer, but for its link.
#include <cstddef>
#include <cstdint>
#include <new>

#include "transporter/RecordPoison.hpp"

namespace tvx::wox::client_lib::transporter {

template <size_t Size>
class ThreadRecords {
 public:
  static constexpr size_t kRecordSize = Size;
  static constexpr uint32_t kMaxKept = 256;

  static void* take() {
    List& list = list_;
    Record* record = list.head;
    if (record == nullptr) return ::operator new(sizeof(Record));
    ZEL_RECORD_UNPOISON(record, sizeof(Record));
    list.head = record->next;
    --list.count;
    return record;
  }

  static void give_back(void* memory) {
    List& list = list_;
    if (list.ended || list.count >= kMaxKept) {
      ::operator delete(memory);
      return;
    }
    if (!list.registered) {
      // Made on first need: its end, at the thread's, frees what is kept.
      list.registered = true;
      release_.arm();
    }
    auto* record = static_cast<Record*>(memory);
    record->next = list.head;
    list.head = record;
    ++list.count;
    ZEL_RECORD_POISON(record->bytes + sizeof(Record*), sizeof(Record) - sizeof(Record*));
  }

  // Records the calling thread keeps now.
  static uint32_t kept() { return list_.count; }

  // The allocator of std::allocate_shared for an object kept this way.
  template <typename T>
  struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) {}
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= Size && alignof(T) <= alignof(std::max_align_t), "a record holds one object");
      if (n != 1) throw std::bad_alloc();
      return static_cast<T*>(take());
    }
    void deallocate(T* pointer, size_t) { give_back(pointer); }
    template <typename U>
    bool operator==(const Allocator<U>&) const {
      return true;
    }
  };

 private:
  union Record {
    Record* next;
    alignas(std::max_align_t) unsigned char bytes[Size];
  };
  // Trivially destructible: still there while the thread's other
  // thread-local objects end, and whatever they let go of is freed then.
  struct List {
    Record* head = nullptr;
    uint32_t count = 0;
    bool registered = false;
    bool ended = false;
  };
  struct Release {
    void arm() {}
    ~Release() {
      List& list = list_;
      list.ended = true;
      while (Record* record = list.head) {
        ZEL_RECORD_UNPOISON(record, sizeof(Record));
        list.head = record->next;
        ::operator delete(record);
      }
      list.count = 0;
    }
  };
  static inline thread_local constinit List list_{};
  static inline thread_local Release release_;
};

}  // namespace tvx::wox::client_lib::transporter
