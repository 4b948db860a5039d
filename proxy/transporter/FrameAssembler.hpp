#pragma once
// Receive state of one connection: assembles request frames in place from the
// reads of a stream. A frame is the 64-byte header, then `payload_size` bytes;
// a header that counts N > 0 descriptors is instead followed by N records of
// `payload_size` bytes, each read together with exactly one passed descriptor.
// Each read lands straight in the buffer that keeps it (the header buffer, the
// payload vector, the landing area of the records), and no area offered ever
// reaches past the current part of the frame.
//
// The payload vector is only reserved when the header arrives (a large one
// is taken from the payload pool); it grows in steps just ahead of the bytes
// that arrive, so an announced size that never comes costs no memory beyond
// what the pool holds anyway. Its bytes count against the payload budgets of
// its peer and of all peers until the frame is handed out; a step that the budget cannot
// give refuses the frame. A payload that arrives whole with the read that
// completes it is never held between reads, and does not count.
//
// A frame that breaks the framing rules is refused; the caller then ends the
// connection. Descriptors held for a frame that is refused or never completes
// are closed with the assembler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/proxy_proto.hpp"
#include "transporter/PayloadBudget.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::proxy::transporter {

class FrameAssembler {
 public:
  static constexpr size_t kHeaderSize = sizeof(proxy_req);
  // A descriptor record holds at least its offset and size words, and fits
  // one landing slot.
  static constexpr uint64_t kMinFdRecordSize = sizeof(fd_message);
  static constexpr uint64_t kFdRecordSlotSize = 96;
  // Payload bound when none is configured.
  static constexpr uint64_t kDefaultMaxPayloadSize = uint64_t{1} << 31;
  // The payload grows by its own size, at least the first and at most the
  // largest step at a time. A step's fresh pages are filled on the loop
  // thread: no more at once than keeps the loop's other connections waiting
  // well under a millisecond.
  static constexpr uint64_t kFirstGrowthStep = uint64_t{64} << 10;
  static constexpr uint64_t kLargestGrowthStep = uint64_t{1} << 20;

  struct Area {
    uint8_t* data = nullptr;
    size_t len = 0;
  };

  enum class Status {
    kPartial,   // the frame goes on with the next read
    kComplete,  // take_frame() hands it out
    kRefused,   // the frame breaks the rules; reason() says which
  };

  // One complete frame. The descriptors are the caller's from now on.
  struct Frame {
    std::shared_ptr<proxy_req> header;
    std::shared_ptr<std::vector<uint8_t>> payload;  // empty when payload_size is 0 or descriptors came
    std::shared_ptr<std::vector<int32_t>> fds;      // descriptor frames only
    std::shared_ptr<std::vector<uint64_t>> fd_offsets;
    std::shared_ptr<std::vector<uint64_t>> fd_sizes;
    uint32_t fd_count_received = 0;                 // failed receptions included
  };

  // `descriptors_allowed`: the stream can carry descriptors (a Unix socket).
  // `budgets`: the peer's share and those all peers share.
  explicit FrameAssembler(bool descriptors_allowed, uint64_t max_payload_size = kDefaultMaxPayloadSize,
                          PayloadBudgets budgets = {});
  ~FrameAssembler();
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Where the next read goes. Empty only once the assembler is refused,
  // which it may become here when the payload cannot grow.
  // `at_hand`: bytes the caller holds already and copies in at once. When
  // they hold the rest of the payload, the frame is handed out before the
  // caller returns and is never held between reads: its bytes are not
  // taken from the budget (no more than one read buffer's worth).
  Area next_area(uint64_t at_hand = 0);

  // `n` bytes landed at the start of the area last offered, and `fds`
  // arrived with the same read (an invalid entry stands for a descriptor
  // that could not be taken over: it counts, but is not listed).
  Status on_read(size_t n, std::vector<UniqueFd> fds);

  // The complete frame; the assembler starts the next one.
  Frame take_frame();

  // Drops the frame in progress and its descriptors.
  void reset();

  const std::string& reason() const { return reason_; }
  bool refused() const { return refused_; }

  // Progress of the current frame, for log lines.
  uint64_t bytes_read() const { return bytes_read_; }
  uint64_t expected_size() const;
  uint64_t payload_size() const;
  uint32_t fd_count() const;
  const proxy_req* current_header() const { return header_.get(); }
  // Payload bytes held for the frame in progress (what the budget lent).
  uint64_t payload_bytes_held() const { return charged_; }

 private:
  Status refuse(std::string reason);
  Status check_header();
  // Makes room for the next payload bytes; false when refused.
  bool grow_payload(uint64_t at_hand);
  void release_payload();
  bool header_complete() const { return bytes_read_ >= kHeaderSize; }

  const bool descriptors_allowed_;
  const uint64_t max_payload_size_;
  const PayloadBudgets budgets_;
  uint64_t charged_ = 0;

  std::shared_ptr<proxy_req> header_;
  std::shared_ptr<std::vector<uint8_t>> payload_;
  uint64_t room_ = 0;  // payload bytes made room for (charged); the vector may be longer
  std::vector<uint8_t> landing_;  // slot k - 1 takes record k, for k >= 2
  std::vector<UniqueFd> fds_;
  std::shared_ptr<std::vector<uint64_t>> fd_offsets_;
  std::shared_ptr<std::vector<uint64_t>> fd_sizes_;
  uint64_t bytes_read_ = 0;
  uint32_t fds_received_ = 0;
  Area last_area_{};
  bool complete_ = false;
  bool refused_ = false;
  std::string reason_;
};

}  // namespace tvx::wox::proxy::transporter
