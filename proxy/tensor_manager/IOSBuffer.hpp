#pragma once
// The input, output and scratch tensors of one inference, pooled by a tensor
// manager and leased to one flow at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "concurrent/Queue.hpp"
#include "tensor_manager/IIOSBuffer.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::proxy::tensor_manager {

class IOSBufferEnvelope;

class IOSBuffer : public IIOSBuffer {
 public:
  IOSBuffer(std::string name, std::shared_ptr<ITensor> input, std::shared_ptr<ITensor> output,
            std::shared_ptr<ITensor> scratch, int index);
  ~IOSBuffer() override;
  IOSBuffer(const IOSBuffer&) = delete;
  IOSBuffer& operator=(const IOSBuffer&) = delete;

  const std::string& get_name() override { return name_; }
  std::shared_ptr<ITensor> get_input_tensor() override;
  std::shared_ptr<ITensor> get_output_tensor() override;
  std::shared_ptr<ITensor> get_scratch_tensor() override;
  int get_index() override { return index_; }
  uint64_t get_generation() override { return generation.load(); }

  // Drops the three tensor references, only when all three are held.
  void release_tensors();

  // Under the lease lock: a new generation and the envelope that carries it;
  // empty for an expired set.
  std::shared_ptr<IOSBufferEnvelope> lease(const std::shared_ptr<IOSBuffer>& self);

  enum class HandBack {
    kQueued,           // back on the queue
    kStale,            // the set was leased again since that lease
    kAlreadyReturned,  // that lease came back before
    kExpired,          // superseded: marked returned, not queued
  };
  // Under the lease lock, so that a doubled or stale hand-back never queues
  // the set twice; a live set is pushed onto `queue`.
  HandBack hand_back(const std::shared_ptr<IOSBuffer>& self, uint64_t lease_generation,
                     concurrent::Queue<std::shared_ptr<IOSBuffer>>& queue);

  // Read and written by the managers. `expired` is set, and on lease tested,
  // under the lease lock, so a superseded set is never leased again.
  std::atomic<bool> expired{false};
  std::atomic<bool> returned{true};
  std::atomic<uint64_t> generation{1};
  std::mutex lease_lock;

 private:
  std::string name_;
  std::shared_ptr<ITensor> input_;
  std::shared_ptr<ITensor> output_;
  std::shared_ptr<ITensor> scratch_;
  int index_;
  std::mutex release_lock_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

// The lease handed to a flow. Dropping it does not give the set back; only
// the tensor manager's return_ios_buffer does.
class IOSBufferEnvelope : public std::enable_shared_from_this<IOSBufferEnvelope> {
 public:
  IOSBufferEnvelope(uint64_t generation, std::shared_ptr<IOSBuffer> ios_buffer)
      : generation(generation), ios_buffer(std::move(ios_buffer)) {}

  const uint64_t generation;
  const std::shared_ptr<IOSBuffer> ios_buffer;
};

}  // namespace tvx::wox::proxy::tensor_manager
