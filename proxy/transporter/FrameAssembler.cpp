#include "transporter/FrameAssembler.hpp"

#include "transporter/PayloadPool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

namespace tvx::wox::proxy::transporter {

namespace {

// The header buffer is 64-byte aligned, as the rest of the daemon expects of
// it. The room to align it comes with the one allocation: an over-aligned
// type would take the aligned allocator, several times dearer per request.
struct HeaderRoom {
  alignas(std::max_align_t) unsigned char bytes[sizeof(proxy_req) + 64];
};

std::shared_ptr<proxy_req> make_header() {
  auto holder = std::make_shared_for_overwrite<HeaderRoom>();
  void* at = holder->bytes;
  size_t room = sizeof(holder->bytes);
  at = std::align(64, sizeof(proxy_req), at, room);
  return std::shared_ptr<proxy_req>(holder, ::new (at) proxy_req{});
}

uint64_t read_word(const uint8_t* p) {
  uint64_t value = 0;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

template <typename... Args>
std::string text(const Args&... args) {
  std::ostringstream os;
  ((os << args), ...);
  return os.str();
}

}  // namespace

FrameAssembler::FrameAssembler(bool descriptors_allowed, uint64_t max_payload_size,
                               PayloadBudgets budgets)
    : descriptors_allowed_(descriptors_allowed), max_payload_size_(max_payload_size), budgets_(std::move(budgets)) {}

FrameAssembler::~FrameAssembler() { release_payload(); }

void FrameAssembler::release_payload() {
  if (charged_ > 0) budgets_.give_back(charged_);
  charged_ = 0;
  room_ = 0;
  payload_.reset();
}

bool FrameAssembler::grow_payload(uint64_t at_hand) {
  const uint64_t have = room_;
  // A copy: the wire header's field is not aligned.
  const uint64_t announced = header_->payload_size;
  // The whole rest is at hand: made room for at once, and, handed out
  // within the same call, not held in assembly (this spares every small
  // request a shared counter that all connection loops write).
  const bool at_once = announced - have <= at_hand;
  const uint64_t step = std::clamp(have, kFirstGrowthStep, kLargestGrowthStep);
  const uint64_t want = at_once ? announced : std::min(announced, have + step);
  const uint64_t more = at_once ? 0 : want - have;
  if (const PayloadBudget* full = more > 0 ? budgets_.take(more) : nullptr) {
    refuse(text("payload bytes held for ", full->name(), " would pass their budget of ", full->total(), " (frame of ",
                announced, " bytes)"));
    return false;
  }
  charged_ += more;
  try {
    // Within the capacity reserved at the header: no move, and only the
    // bytes about to be read are touched. A pooled vector that is long
    // enough already is not touched at all.
    if (payload_->size() < want) payload_->resize(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    refuse(text("cannot allocate ", want, " payload bytes"));
    return false;
  }
  room_ = want;
  return true;
}

uint64_t FrameAssembler::payload_size() const { return header_complete() ? header_->payload_size : 0; }

uint32_t FrameAssembler::fd_count() const { return header_complete() ? header_->fd_count : 0; }

uint64_t FrameAssembler::expected_size() const {
  const uint64_t p = payload_size();
  const uint64_t n = fd_count();
  const uint64_t body = n > 0 ? n * std::min(p, kFdRecordSlotSize) : std::min(p, max_payload_size_);
  return kHeaderSize + body;
}

FrameAssembler::Area FrameAssembler::next_area(uint64_t at_hand) {
  last_area_ = {};
  if (refused_ || complete_) return last_area_;
  if (!header_) header_ = make_header();

  const uint64_t b = bytes_read_;
  if (b < kHeaderSize) {
    last_area_ = {reinterpret_cast<uint8_t*>(header_.get()) + b, static_cast<size_t>(kHeaderSize - b)};
    return last_area_;
  }
  const uint64_t p = header_->payload_size;
  const uint64_t in_body = b - kHeaderSize;
  if (in_body < p && payload_) {
    // The payload, or the first descriptor record.
    // Descriptor records come with their descriptors, never at hand.
    if (in_body == room_ && !grow_payload(header_->fd_count == 0 ? at_hand : 0)) return last_area_;
    last_area_ = {payload_->data() + in_body, static_cast<size_t>(room_ - in_body)};
    return last_area_;
  }
  const uint32_t n = header_->fd_count;
  if (n > 0 && fds_received_ < n) {
    // Record k + 1 lands at the start of slot k, so a record always starts
    // where its read started; never more than the rest of the frame.
    const uint64_t slots = (n - fds_received_) * kFdRecordSlotSize;
    const uint64_t rest = expected_size() - b;
    last_area_ = {landing_.data() + fds_received_ * kFdRecordSlotSize, static_cast<size_t>(std::min(slots, rest))};
  }
  return last_area_;
}

FrameAssembler::Status FrameAssembler::refuse(std::string reason) {
  refused_ = true;
  reason_ = std::move(reason);
  fds_.clear();
  release_payload();
  return Status::kRefused;
}

FrameAssembler::Status FrameAssembler::check_header() {
  const uint64_t p = header_->payload_size;
  const uint32_t n = header_->fd_count;
  if (n > 0) {
    if (!descriptors_allowed_)
      return refuse(text("request announces ", n, " descriptors on a connection that cannot pass them"));
    if (p < kMinFdRecordSize || p > kFdRecordSlotSize)
      return refuse(text("descriptor record size ", p, " outside ", kMinFdRecordSize, "..", kFdRecordSlotSize));
  } else if (p > max_payload_size_) {
    return refuse(text("payload_size ", p, " above the limit of ", max_payload_size_));
  }
  if (p == 0) return Status::kPartial;
  try {
    payload_ = n > 0 ? std::make_shared<std::vector<uint8_t>>() : PayloadPool::instance().take(p);
    if (n > 0) payload_->reserve(static_cast<size_t>(p));
    room_ = 0;
    if (n > 0) {
      landing_.assign(static_cast<size_t>(n) * kFdRecordSlotSize, 0);
      fds_.reserve(n);
      fd_offsets_ = std::make_shared<std::vector<uint64_t>>();
      fd_sizes_ = std::make_shared<std::vector<uint64_t>>();
    }
  } catch (const std::bad_alloc&) {
    return refuse(text("cannot allocate ", p, " payload bytes"));
  }
  return Status::kPartial;
}

FrameAssembler::Status FrameAssembler::on_read(size_t n, std::vector<UniqueFd> fds) {
  if (refused_) return Status::kRefused;
  const Area area = last_area_;
  last_area_ = {};
  if (n > area.len) return refuse(text("read of ", n, " bytes into an area of ", area.len));

  const size_t d = fds.size();
  if (d > 0) {
    if (!descriptors_allowed_) return refuse("descriptors on a connection that cannot pass them");
    if (!header_complete()) return refuse("descriptor arrived inside a request header");
    const uint32_t announced = header_->fd_count;
    if (announced == 0) return refuse("descriptors passed with a request that announces none");
    if (fds_received_ + d > announced)
      return refuse(text(fds_received_ + d, " descriptors for a request that announces ", announced));
    const uint64_t p = header_->payload_size;
    if ((bytes_read_ - kHeaderSize) % p != 0 || n != d * p)
      return refuse(text("read of ", n, " bytes with ", d, " descriptors, expected records of ", p, " bytes"));
  }

  const uint64_t before = bytes_read_;
  bytes_read_ += n;
  if (before < kHeaderSize && bytes_read_ >= kHeaderSize) {
    if (check_header() == Status::kRefused) return Status::kRefused;
  }

  if (d > 0) {
    const uint64_t p = header_->payload_size;
    for (size_t j = 0; j < d; ++j) {
      const uint8_t* record = area.data + j * p;
      if (!fds[j]) continue;
      fd_offsets_->push_back(read_word(record + offsetof(fd_message, offset)));
      fd_sizes_->push_back(read_word(record + offsetof(fd_message, size)));
      fds_.push_back(std::move(fds[j]));
    }
    fds_received_ += static_cast<uint32_t>(d);
  }

  const uint64_t expected = expected_size();
  if (bytes_read_ < expected) return Status::kPartial;
  const uint32_t announced = fd_count();
  if (bytes_read_ > expected || fds_received_ != announced)
    return refuse(text("frame of ", bytes_read_, " bytes ended with ", fds_received_, " of ", announced,
                       " descriptors"));
  complete_ = true;
  return Status::kComplete;
}

FrameAssembler::Frame FrameAssembler::take_frame() {
  Frame frame;
  if (!complete_) return frame;
  frame.header = std::move(header_);
  frame.fd_count_received = fds_received_;
  if (frame.header->fd_count == 0) {
    // Exactly the frame's bytes: a pooled vector may have been longer.
    if (payload_) payload_->resize(static_cast<size_t>(room_));
    frame.payload = std::move(payload_);
    // Handed out: no longer in assembly.
    release_payload();
  } else {
    frame.fds = std::make_shared<std::vector<int32_t>>();
    frame.fds->reserve(fds_.size());
    for (auto& fd : fds_) frame.fds->push_back(fd.release());
    frame.fd_offsets = std::move(fd_offsets_);
    frame.fd_sizes = std::move(fd_sizes_);
  }
  reset();
  return frame;
}

void FrameAssembler::reset() {
  header_.reset();
  release_payload();
  landing_.clear();
  landing_.shrink_to_fit();
  fds_.clear();
  fd_offsets_.reset();
  fd_sizes_.reset();
  bytes_read_ = 0;
  fds_received_ = 0;
  last_area_ = {};
  complete_ = false;
  refused_ = false;
  reason_.clear();
}

}  // namespace tvx::wox::proxy::transporter
