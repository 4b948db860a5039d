// libFuzzer target for the frame assembler: arbitrary reads, some carrying
// descriptors, against the framing rules. It must never offer an area past
// the frame, hand out an inconsistent frame or leak a descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transporter/FrameAssembler.hpp"

using tvx::wox::proxy::transporter::FrameAssembler;
using tvx::wox::proxy::transporter::UniqueFd;

namespace {

// Traps instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// sees a crash.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

// dup() takes the lowest free number, so a descriptor left open at that number moves the answer
// up, say from 4 to 5.
int lowest_free_descriptor(int source) {
  const int fd = ::dup(source);
  ::close(fd);
  return fd;
}

void check_frame(FrameAssembler::Frame& frame) {
  check(frame.header != nullptr);
  const proxy_req& h = *frame.header;
  if (h.fd_count == 0) {
    check(h.payload_size == 0 ? frame.payload == nullptr : frame.payload && frame.payload->size() == h.payload_size);
    check(frame.fds == nullptr);
  } else {
    check(frame.fd_count_received == h.fd_count);
    check(frame.fds && frame.fds->size() <= h.fd_count);
    check(frame.fd_offsets->size() == frame.fds->size() && frame.fd_sizes->size() == frame.fds->size());
    // The frame hands over plain numbers, so the receiver must close them; otherwise the final
    // leak check would trap.
    for (int fd : *frame.fds) ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (size < 1) return 0;
  const int free_before = lowest_free_descriptor(devnull);
  {
    const bool unix_socket = (data[0] & 1) != 0;
    // The limit runs from 1 to 32768 bytes: a first byte of 0x15 means a Unix socket and 1 << 10 =
    // 1024.
    const uint64_t max_payload = uint64_t{1} << ((data[0] >> 1) & 15);
    FrameAssembler assembler(unix_socket, max_payload);
    size_t pos = 1;
    while (pos < size) {
      const uint8_t control = data[pos++];
      // A control byte of 0x85 asks for (1 + 1) * 97 = 194 bytes with one descriptor.
      const size_t wanted = (1 + ((control >> 2) & 0x1f)) * ((control & 0x80) != 0 ? 97 : 1);
      const int fd_count = control & 3;
      const auto area = assembler.next_area();
      if (area.len == 0) break;
      const uint64_t before = assembler.bytes_read();
      const size_t n = std::min({wanted, area.len, size - pos});
      std::memcpy(area.data, data + pos, n);
      pos += n;
      std::vector<UniqueFd> fds;
      // The third descriptor of a read stands for one that could not be taken over.
      for (int i = 0; i < fd_count; ++i) fds.emplace_back(i == 2 ? -1 : ::dup(devnull));
      const auto status = assembler.on_read(n, std::move(fds));
      if (status == FrameAssembler::Status::kRefused) break;
      if (status == FrameAssembler::Status::kComplete) {
        auto frame = assembler.take_frame();
        check_frame(frame);
      } else {
        // This must hold for n == 0 too, which happens when the control byte is the last input
        // byte.
        check(assembler.bytes_read() == before + n);
        check(assembler.bytes_read() < assembler.expected_size());
      }
    }
  }
  // Measured after the block above, so the assembler's destructor has already dropped any
  // unfinished frame.
  check(lowest_free_descriptor(devnull) == free_before);
  return 0;
}
