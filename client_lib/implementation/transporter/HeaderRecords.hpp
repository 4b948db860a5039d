#pragma once
// Response header records used again instead of allocated for every answer.
// A connection's reader takes records from its own list, refilled at once
// with all that were given back; whoever lets go of a header's last
// reference, on any thread, gives its record back to one list for the
// whole process. Up to kMaxKept records are kept; past that they are freed.
#include <atomic>
#include <cstddef>
#include <new>

#include "transporter/RecordPoison.hpp"

namespace tvx::wox::client_lib::transporter {

class HeaderRecords {
 public:
  // Room for a response header with its shared owner's counts.
  static constexpr size_t kRecordSize = 128;
  static constexpr size_t kMaxKept = 4096;

  union Record {
    Record* next;
    alignas(std::max_align_t) unsigned char bytes[kRecordSize];
  };

  // A reader's own list: touched only by the thread that holds its
  // connection's read role, emptied when the connection goes.
  class ReaderList {
   public:
    ReaderList() = default;
    ReaderList(const ReaderList&) = delete;
    ReaderList& operator=(const ReaderList&) = delete;
    ~ReaderList() {
      size_t freed = 0;
      while (Record* record = head_) {
        ZEL_RECORD_UNPOISON(record, sizeof(Record));
        head_ = record->next;
        ::operator delete(record);
        ++freed;
      }
      kept().fetch_sub(freed, std::memory_order_relaxed);
    }

    void* take() {
      if (head_ == nullptr) head_ = given_back().exchange(nullptr, std::memory_order_acquire);
      Record* record = head_;
      if (record == nullptr) return ::operator new(sizeof(Record));
      ZEL_RECORD_UNPOISON(record, sizeof(Record));
      head_ = record->next;
      kept().fetch_sub(1, std::memory_order_relaxed);
      return record;
    }

   private:
    Record* head_ = nullptr;
  };

  // Any thread, once the record's last reference is gone.
  static void give_back(void* memory) {
    auto* record = static_cast<Record*>(memory);
    if (kept().load(std::memory_order_relaxed) >= kMaxKept) {
      ::operator delete(record);
      return;
    }
    kept().fetch_add(1, std::memory_order_relaxed);
    // Only the link stays readable while it waits to be taken again (marked
    // before a reader can take it).
    ZEL_RECORD_POISON(record->bytes + sizeof(Record*), sizeof(Record) - sizeof(Record*));
    Record* head = given_back().load(std::memory_order_relaxed);
    do {
      record->next = head;
    } while (!given_back().compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
  }

  // The allocator of std::allocate_shared for a header taken from `list`.
  template <typename T>
  struct Allocator {
    using value_type = T;
    ReaderList* list;
    explicit Allocator(ReaderList* from) : list(from) {}
    template <typename U>
    Allocator(const Allocator<U>& other) : list(other.list) {}
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= kRecordSize && alignof(T) <= alignof(Record), "a record holds one header");
      if (n != 1) throw std::bad_alloc();
      return static_cast<T*>(list->take());
    }
    void deallocate(T* pointer, size_t) { give_back(pointer); }
    template <typename U>
    bool operator==(const Allocator<U>&) const {
      return true;
    }
  };

 private:
  // Records given back, and how many are kept in all (never destroyed:
  // headers may be let go of while the process ends).
  static std::atomic<Record*>& given_back() {
    static auto* shared = new std::atomic<Record*>(nullptr);
    return *shared;
  }
  static std::atomic<size_t>& kept() {
    static auto* shared = new std::atomic<size_t>(0);
    return *shared;
  }
};

}  // namespace tvx::wox::client_lib::transporter
