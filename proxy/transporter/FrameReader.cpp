/*
 * Steers reads either into a 64 KiB buffer or straight into the assembler's memory, then passes
 * finished frames to the sink. Calls alternate: next_area records a mode and an area, and on_read
 * consumes both, so each read needs a fresh offer. Records cut short wait in held_ and lead the
 * following read.
 */
#include "transporter/FrameReader.hpp"

#include <algorithm>
#include <cstring>

namespace tvx::wox::proxy::transporter {

bool FrameReader::buffered() const {
  if (assembler_.refused()) return false;
  const uint64_t done = assembler_.bytes_read();
  if (done < FrameAssembler::kHeaderSize) return true;
  if (assembler_.fd_count() > 0) return false;
  // With 100,000 payload bytes due, reads go direct; with 34,464 due, they fit the buffer and
  // leave room for the next header.
  return assembler_.expected_size() - done < kBufferSize;
}

FrameReader::Area FrameReader::next_area() {
  area_ = {};
  if (!held_.empty()) {
    area_ = assembler_.next_area();
    // A refused assembler offers length 0, so the copy below never sees its null pointer.
    if (area_.len <= held_.size()) {
      mode_ = Mode::kDirect;
      return {};
    }
    std::memcpy(area_.data, held_.data(), held_.size());
    mode_ = Mode::kHeldBack;
    return {area_.data + held_.size(), area_.len - held_.size()};
  }
  if (buffered()) {
    // Not zero-filled: only bytes that were read are ever looked at.
    if (!buffer_) buffer_.reset(new uint8_t[kBufferSize]);
    mode_ = Mode::kBuffered;
    return {buffer_.get(), kBufferSize};
  }
  mode_ = Mode::kDirect;
  area_ = assembler_.next_area();
  return area_;
}

FrameReader::Status FrameReader::take_in_place(const Area& area, size_t n, std::vector<UniqueFd> fds,
                                               const FrameSink& sink, bool& go_on) {
  const uint64_t record = assembler_.payload_size();
  // Of two 96-byte records, 100 bytes fall short of 192 and wait here, because the assembler
  // refuses descriptors whose records are not whole.
  if (!fds.empty() && assembler_.bytes_read() >= FrameAssembler::kHeaderSize && assembler_.fd_count() > 0 &&
      n < area.len && n < fds.size() * record) {
    // The read stopped inside the records its descriptors came with.
    held_.assign(area.data, area.data + n);
    for (auto& fd : fds) held_fds_.push_back(std::move(fd));
    return Status::kPartial;
  }
  const Status status = assembler_.on_read(n, std::move(fds));
  if (status == Status::kComplete) go_on = sink(assembler_.take_frame());
  return status;
}

FrameReader::Status FrameReader::on_read(size_t n, std::vector<UniqueFd> fds, const FrameSink& sink) {
  const Mode mode = mode_;
  const Area area = area_;
  mode_ = Mode::kDirect;
  area_ = {};
  bool go_on = true;
  if (mode == Mode::kHeldBack) {
    const size_t total = held_.size() + n;
    // Earlier descriptors go first, since the assembler pairs them with records by position.
    std::vector<UniqueFd> all = std::move(held_fds_);
    for (auto& fd : fds) all.push_back(std::move(fd));
    held_.clear();
    held_fds_.clear();
    return take_in_place(area, total, std::move(all), sink, go_on);
  }
  if (mode == Mode::kDirect) return take_in_place(area, n, std::move(fds), sink, go_on);

  // Buffered: each stretch goes where the assembler wants it; descriptors
  // go with the last one.
  Status status = Status::kComplete;
  size_t done = 0;
  // The loop would skip an empty read and drop its descriptors unseen; the assembler refuses them
  // instead.
  if (n == 0) return take_in_place(assembler_.next_area(), 0, std::move(fds), sink, go_on);
  while (done < n && go_on) {
    const Area to = assembler_.next_area(n - done);
    // Completed frames are already taken out, so an empty area means a refusal.
    if (to.len == 0) return Status::kRefused;
    const size_t k = std::min(to.len, n - done);
    std::memcpy(to.data, buffer_.get() + done, k);
    done += k;
    status = take_in_place(to, k, done == n ? std::move(fds) : std::vector<UniqueFd>{}, sink, go_on);
    if (status == Status::kRefused) return status;
  }
  return status;
}

void FrameReader::reset() {
  assembler_.reset();
  held_.clear();
  held_fds_.clear();
  mode_ = Mode::kDirect;
  // The old offer may point into memory the assembler has just let go.
  area_ = {};
}

}  // namespace tvx::wox::proxy::transporter
