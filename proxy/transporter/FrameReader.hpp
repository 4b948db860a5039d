#pragma once
// Read side of one connection in front of its frame assembler. While a frame
// header or a short remainder is due, reads land in a per-connection buffer
// and every complete frame of one read is taken out of it, so a burst of small
// requests costs one system call; a long payload stretch and descriptor
// records are read straight into the assembler's own areas.
//
// Descriptors come with the read that ends on the bytes sent with them: they
// go with the last stretch of a buffered read. A read that stops inside the
// records sent with its descriptors (the buffer or the area was full) keeps
// those bytes and descriptors back until the rest of the records has come.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transporter/FrameAssembler.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::proxy::transporter {

class FrameReader {
 public:
  static constexpr size_t kBufferSize = size_t{64} << 10;
  using Area = FrameAssembler::Area;
  using Status = FrameAssembler::Status;
  // Takes one complete frame; false stops taking frames out of the read
  // (the connection is ending).
  using FrameSink = std::function<bool(FrameAssembler::Frame)>;

  explicit FrameReader(FrameAssembler& assembler) : assembler_(assembler) {}

  // Where the next read goes. Empty once the assembler is refused.
  Area next_area();

  // `n` bytes landed in the area last offered, with `fds`. Every frame they
  // complete goes to `sink`, in order. kRefused: the stream breaks the
  // framing rules (the assembler's reason() says how); else kComplete when
  // the read ended on a frame boundary, kPartial when a frame is under way.
  Status on_read(size_t n, std::vector<UniqueFd> fds, const FrameSink& sink);

  // Drops the frame in progress, bytes and descriptors held back included.
  void reset();

  // Bytes of a frame under way, held back ones included.
  uint64_t bytes_pending() const { return assembler_.bytes_read() + held_.size(); }

 private:
  enum class Mode { kDirect, kBuffered, kHeldBack };

  // True when the next read should go to the buffer.
  bool buffered() const;
  // `n` bytes sit at the start of `area`, the assembler's own.
  Status take_in_place(const Area& area, size_t n, std::vector<UniqueFd> fds, const FrameSink& sink, bool& go_on);

  FrameAssembler& assembler_;
  std::unique_ptr<uint8_t[]> buffer_;
  Mode mode_ = Mode::kDirect;
  Area area_{};  // the assembler's area behind the last offer
  std::vector<uint8_t> held_;
  std::vector<UniqueFd> held_fds_;
};

}  // namespace tvx::wox::proxy::transporter
