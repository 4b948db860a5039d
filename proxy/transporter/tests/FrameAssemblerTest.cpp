/*
 * Drives a FrameAssembler without a socket: a test asks next_area() where to write, copies bytes
 * there and reports them, with any descriptors, through on_read(), until the status says complete
 * or refused. take_frame() then hands the frame over and leaves the assembler ready for the next
 * one. The feed helpers wrap these steps. Descriptors are opened on /dev/null and their numbers
 * kept, so a test can ask later whether they are still open. Further tests watch memory: payloads
 * that grow as bytes arrive, a PayloadBudget shared by several assemblers, and large buffers that
 * are used again.
 */
#include "transporter/FrameAssembler.hpp"
#include "transporter/PayloadPool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "RawProxyClient.hpp"

namespace tvx::wox::proxy::transporter {
namespace {

using Status = FrameAssembler::Status;

// F_GETFD fails on a closed number. The answer means something only as long as no later open has
// been given the same number, so tests ask before opening more.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor for the assembler to own; the number is kept for checks.
UniqueFd new_fd(std::vector<int>* numbers = nullptr) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The number is noted before ownership moves into the UniqueFd, since the assembler may close
  // the descriptor at any later step.
  if (numbers) numbers->push_back(fd);
  return UniqueFd(fd);
}

std::vector<uint8_t> bytes_of(const proxy_req& req) {
  std::vector<uint8_t> out(sizeof(req));
  std::memcpy(out.data(), &req, sizeof(req));
  return out;
}

// Offset in the first 8 bytes, size in the next 8, zeros up to length. The length must be at least
// 16, or the copies run past the vector.
std::vector<uint8_t> record(uint64_t offset, uint64_t size, size_t length = 16) {
  std::vector<uint8_t> out(length, 0);
  std::memcpy(out.data(), &offset, 8);
  std::memcpy(out.data() + 8, &size, 8);
  return out;
}

// Feeds bytes read by reads of at most `chunk` bytes, as a stream would,
// until they are used up or the frame completes or is refused.
Status feed(FrameAssembler& a, const std::vector<uint8_t>& data, size_t chunk = SIZE_MAX) {
  size_t done = 0;
  Status st = Status::kPartial;
  while (done < data.size()) {
    const auto area = a.next_area();
    EXPECT_GT(area.len, 0u) << "no area offered at " << a.bytes_read();
    // Without this return a refused assembler, which offers no area, would keep the loop spinning
    // with n == 0.
    if (area.len == 0) return Status::kRefused;
    // The area bounds the read as well as the chunk, so even an unlimited chunk stops where the
    // assembler wants a read to end.
    const size_t n = std::min({area.len, chunk, data.size() - done});
    std::memcpy(area.data, data.data() + done, n);
    done += n;
    st = a.on_read(n, {});
    if (st != Status::kPartial) break;
  }
  EXPECT_EQ(done, data.size()) << "bytes left over after the frame ended";
  return st;
}

// One record read that brought `fds` with it.
Status feed_with_fds(FrameAssembler& a, const std::vector<uint8_t>& data, std::vector<UniqueFd> fds) {
  const auto area = a.next_area();
  // When the area cannot hold the data, the descriptors are still delivered, with zero bytes, so
  // the assembler has to deal with them. This can happen when a case sends two records while only
  // one is outstanding. Any status but a refusal is reported as partial, so such a read can never
  // pass for a completed frame.
  if (area.len < data.size()) return a.on_read(0, std::move(fds)) == Status::kRefused ? Status::kRefused : Status::kPartial;
  std::memcpy(area.data, data.data(), data.size());
  return a.on_read(data.size(), std::move(fds));
}

TEST(FrameAssemblerTest, HeaderSplitAcrossReadsCompletesOnlyWithItsLastByte) {
  FrameAssembler a(true);
  auto req = bytes_of(tgtest::make_request(7, PROXY_REQ_VERSION_GET));
  // Pieces of 9 bytes, capped one byte short of the header's end. With a 64-byte header that is
  // seven pieces, bytes 0 to 62, and the last byte is fed on its own below.
  for (size_t i = 0; i + 1 < req.size(); i += 9) {
    const std::vector<uint8_t> piece(req.begin() + i, req.begin() + std::min(i + 9, req.size() - 1));
    EXPECT_EQ(feed(a, piece), Status::kPartial);
  }
  EXPECT_EQ(feed(a, {req.back()}), Status::kComplete);
  auto frame = a.take_frame();
  ASSERT_TRUE(frame.header);
  EXPECT_EQ(frame.header->req_id, 7u);
  // The header is handed out on a 64-byte boundary, although it arrived in unaligned pieces.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(frame.header.get()) % 64, 0u);
  EXPECT_FALSE(frame.payload) << "a request without payload carries an empty payload reference";
  EXPECT_EQ(a.bytes_read(), 0u);
}

TEST(FrameAssemblerTest, PayloadCompletesExactlyAtItsLastByteAndTheNextFrameStartsFresh) {
  FrameAssembler a(false);
  const auto payload = tgtest::pattern(1000);
  auto first = bytes_of(tgtest::make_request(1, PROXY_REQ_MODEL_LOAD, payload.size()));
  first.insert(first.end(), payload.begin(), payload.end());
  // Reads never cross into the next frame: every area ends with the frame's part.
  ASSERT_EQ(feed(a, std::vector<uint8_t>(first.begin(), first.end() - 1), 100), Status::kPartial);
  EXPECT_EQ(a.next_area().len, 1u);
  ASSERT_EQ(feed(a, {first.back()}), Status::kComplete);
  auto frame = a.take_frame();
  ASSERT_TRUE(frame.payload);
  EXPECT_EQ(*frame.payload, payload);

  // A full header is wanted again, so nothing of the finished frame counts towards the next one.
  EXPECT_EQ(a.next_area().len, sizeof(proxy_req));
  ASSERT_EQ(feed(a, bytes_of(tgtest::make_request(2, PROXY_REQ_LOOPBACK))), Status::kComplete);
  EXPECT_EQ(a.take_frame().header->req_id, 2u);
}

TEST(FrameAssemblerTest, DescriptorRecordsEachWithOneDescriptorCompleteTheFrame) {
  FrameAssembler a(true);
  constexpr int kCount = 4;
  ASSERT_EQ(feed(a, bytes_of(tgtest::make_request(3, PROXY_REQ_INFER_SFD, 16, kCount))), Status::kPartial);
  std::vector<int> numbers;
  for (int i = 0; i < kCount; ++i) {
    std::vector<UniqueFd> fds;
    fds.push_back(new_fd(&numbers));
    // Record i carries offset 100 * i and size 10 + i, so record 2 is {200, 12} and a swapped or
    // shifted entry shows in the lists below.
    const Status st = feed_with_fds(a, record(100 * i, 10 + i), std::move(fds));
    EXPECT_EQ(st, i + 1 < kCount ? Status::kPartial : Status::kComplete) << "record " << i;
  }
  auto frame = a.take_frame();
  ASSERT_TRUE(frame.fds);
  EXPECT_EQ(*frame.fds, numbers) << "the frame hands over the descriptors in arrival order";
  EXPECT_EQ(*frame.fd_offsets, (std::vector<uint64_t>{0, 100, 200, 300}));
  EXPECT_EQ(*frame.fd_sizes, (std::vector<uint64_t>{10, 11, 12, 13}));
  for (int fd : numbers) {
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
  }
}

TEST(FrameAssemblerTest, SeveralDescriptorsInOneReadTakeConsecutiveRecords) {
  FrameAssembler a(true);
  ASSERT_EQ(feed(a, bytes_of(tgtest::make_request(4, PROXY_REQ_INFER_SFD, 16, 3))), Status::kPartial);
  std::vector<int> numbers;
  std::vector<UniqueFd> one;
  one.push_back(new_fd(&numbers));
  ASSERT_EQ(feed_with_fds(a, record(1, 2), std::move(one)), Status::kPartial);
  // 32 bytes with two descriptors in one read: the first descriptor belongs to {3, 4}, the second
  // to {5, 6}. Starting after a record that came alone also checks that pairing goes on from the
  // records already taken.
  auto two_records = record(3, 4);
  const auto second = record(5, 6);
  two_records.insert(two_records.end(), second.begin(), second.end());
  std::vector<UniqueFd> two;
  two.push_back(new_fd(&numbers));
  two.push_back(new_fd(&numbers));
  ASSERT_EQ(feed_with_fds(a, two_records, std::move(two)), Status::kComplete);
  auto frame = a.take_frame();
  EXPECT_EQ(*frame.fd_offsets, (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(*frame.fd_sizes, (std::vector<uint64_t>{2, 4, 6}));
  for (int fd : *frame.fds) ::close(fd);
}

TEST(FrameAssemblerTest, DescriptorThatCouldNotBeTakenOverCountsButIsNotListed) {
  FrameAssembler a(true);
  ASSERT_EQ(feed(a, bytes_of(tgtest::make_request(5, PROXY_REQ_CLIENT_REGSHM, 16, 2))), Status::kPartial);
  std::vector<UniqueFd> failed;
  // An empty UniqueFd stands for the descriptor that was lost.
  failed.emplace_back();
  ASSERT_EQ(feed_with_fds(a, record(8, 9), std::move(failed)), Status::kPartial);
  std::vector<int> numbers;
  std::vector<UniqueFd> good;
  good.push_back(new_fd(&numbers));
  ASSERT_EQ(feed_with_fds(a, record(10, 11), std::move(good)), Status::kComplete);
  auto frame = a.take_frame();
  // Both arrivals count, which is what lets the frame complete, but the lost one's offset 8 and
  // size 9 are left out with it, so the three lists keep matching index by index.
  EXPECT_EQ(frame.fd_count_received, 2u);
  EXPECT_EQ(*frame.fds, numbers);
  EXPECT_EQ(*frame.fd_offsets, std::vector<uint64_t>{10});
  ::close(numbers[0]);
}

// Every malformed frame is refused, and every descriptor that came for it is closed.
TEST(FrameAssemblerTest, MalformedFramesAreRefusedAndTheirDescriptorsClosed) {
  struct Case {
    const char* name;
    bool descriptors_allowed;
    proxy_req header;
    // Reads after the header: bytes and how many descriptors come with them.
    std::vector<std::pair<std::vector<uint8_t>, int>> reads;
  };
  // The first five cases have no reads, so the header alone must be refused. The other four have a
  // header that is accepted and go wrong in a later read.
  const std::vector<Case> cases = {
      {"descriptors announced on a TCP connection", false, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 16, 1), {}},
      {"descriptor record shorter than its two words", true, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 8, 1), {}},
      {"descriptor record longer than a landing slot", true, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 97, 1), {}},
      {"descriptors announced without any record", true, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 0, 2), {}},
      {"payload above the limit", true, tgtest::make_request(1, PROXY_REQ_MODEL_LOAD, 4097, 0), {}},
      {"descriptor passed with a request that announces none", true,
       tgtest::make_request(1, PROXY_REQ_MODEL_LOAD, 16, 0), {{record(0, 0), 1}}},
      {"more descriptors than announced", true, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 16, 2),
       {{record(0, 0), 1}, {[] { auto r = record(0, 0); r.resize(32); return r; }(), 2}}},
      {"record bytes without their descriptor", true, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 16, 2),
       {{record(0, 0), 1}, {record(0, 0), 0}}},
      {"descriptor with a record of the wrong length", true, tgtest::make_request(1, PROXY_REQ_INFER_SFD, 16, 2),
       {{std::vector<uint8_t>(8, 0), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 4096 makes the 4097-byte payload above exactly one byte too long.
    FrameAssembler a(c.descriptors_allowed, 4096);
    std::vector<int> numbers;
    Status st = feed(a, bytes_of(c.header));
    for (const auto& [data, fd_count] : c.reads) {
      // Stops before opening descriptors for a read that would not be delivered.
      if (st != Status::kPartial) break;
      std::vector<UniqueFd> fds;
      for (int i = 0; i < fd_count; ++i) fds.push_back(new_fd(&numbers));
      st = fd_count > 0 ? feed_with_fds(a, data, std::move(fds)) : feed(a, data);
    }
    EXPECT_EQ(st, Status::kRefused);
    EXPECT_FALSE(a.reason().empty());
    EXPECT_EQ(a.next_area().len, 0u) << "a refused frame takes no more bytes";
    // Checked while the assembler is still alive, so the refusal itself must have closed them, not
    // the destructor.
    for (int fd : numbers) EXPECT_FALSE(is_open(fd)) << "descriptor " << fd << " left open";
  }
}

TEST(FrameAssemblerTest, DescriptorInsideTheHeaderIsRefused) {
  FrameAssembler a(true);
  auto header = bytes_of(tgtest::make_request(1, PROXY_REQ_INFER_SFD, 16, 1));
  const auto area = a.next_area();
  // Only 10 bytes of the header go in, so its announcement of one descriptor has not fully
  // arrived; a descriptor at this point is refused even though the complete header would allow
  // one.
  std::memcpy(area.data, header.data(), 10);
  std::vector<int> numbers;
  std::vector<UniqueFd> fds;
  fds.push_back(new_fd(&numbers));
  EXPECT_EQ(a.on_read(10, std::move(fds)), Status::kRefused);
  EXPECT_FALSE(is_open(numbers[0]));
}

TEST(FrameAssemblerTest, ResetClosesTheDescriptorsOfAnUnfinishedFrame) {
  FrameAssembler a(true);
  ASSERT_EQ(feed(a, bytes_of(tgtest::make_request(1, PROXY_REQ_INFER_SFD, 16, 3))), Status::kPartial);
  std::vector<int> numbers;
  std::vector<UniqueFd> fds;
  fds.push_back(new_fd(&numbers));
  ASSERT_EQ(feed_with_fds(a, record(0, 0), std::move(fds)), Status::kPartial);
  // One of three records is in, and the assembler must hold its descriptor open until the frame
  // completes or is dropped.
  EXPECT_TRUE(is_open(numbers[0]));
  a.reset();
  EXPECT_FALSE(is_open(numbers[0]));
}

}  // namespace
}  // namespace tvx::wox::proxy::transporter

namespace tvx::wox::proxy::transporter {
namespace {

// Feeds `n` pattern bytes of the payload in reads of at most `chunk`;
// answers the last status.
FrameAssembler::Status feed_payload(FrameAssembler& a, size_t n, size_t chunk) {
  FrameAssembler::Status st = FrameAssembler::Status::kPartial;
  for (size_t done = 0; done < n;) {
    const auto area = a.next_area();
    if (area.len == 0) return FrameAssembler::Status::kRefused;
    const size_t k = std::min({area.len, chunk, n - done});
    // Byte p of the call is p * 7 + 1 modulo 256, so byte 37 is 260 - 256 = 4. The count restarts
    // with each call, so a payload whose content is compared must be fed in one call.
    for (size_t i = 0; i < k; ++i) area.data[i] = static_cast<uint8_t>((done + i) * 7 + 1);
    done += k;
    st = a.on_read(k, {});
    if (st != FrameAssembler::Status::kPartial) break;
  }
  return st;
}

FrameAssembler::Status feed_header(FrameAssembler& a, uint64_t payload_size) {
  const proxy_req req = tgtest::make_request(1, PROXY_REQ_UTILS_ECHO, payload_size);
  const auto area = a.next_area();
  EXPECT_EQ(area.len, sizeof(req));
  std::memcpy(area.data, &req, sizeof(req));
  return a.on_read(sizeof(req), {});
}

TEST(FrameAssemblerGrowthTest, AnAnnouncedPayloadIsHeldOnlyAsItsBytesArrive) {
  FrameAssembler a(false);
  // Announces 2 GiB. The header alone must not reserve any of it, or a few bytes from a peer could
  // tie up that much memory.
  ASSERT_EQ(feed_header(a, uint64_t{1} << 31), FrameAssembler::Status::kPartial);
  EXPECT_EQ(a.payload_bytes_held(), 0u);
  EXPECT_LE(a.next_area().len, FrameAssembler::kFirstGrowthStep);
  ASSERT_EQ(feed_payload(a, 1 << 20, 1 << 20), FrameAssembler::Status::kPartial);
  // What arrived and at most one step ahead of it.
  EXPECT_LE(a.payload_bytes_held(), (1u << 20) + FrameAssembler::kFirstGrowthStep + (1u << 20));
}

TEST(FrameAssemblerGrowthTest, AGrownPayloadHoldsEveryByteInOrder) {
  // Sizes around the growth steps, in reads of odd lengths.
  for (const size_t size : {size_t{1}, size_t{65536}, size_t{65537}, size_t{5 << 20} + 3}) {
    SCOPED_TRACE(size);
    // 8 MiB, enough for the largest size of 5 MiB + 3 bytes, so the budget refuses none of them.
    auto budget = std::make_shared<PayloadBudget>(8 << 20);
    FrameAssembler a(false, FrameAssembler::kDefaultMaxPayloadSize, budget);
    ASSERT_EQ(feed_header(a, size), FrameAssembler::Status::kPartial);
    ASSERT_EQ(feed_payload(a, size, 40000), FrameAssembler::Status::kComplete);
    const auto frame = a.take_frame();
    ASSERT_TRUE(frame.payload);
    ASSERT_EQ(frame.payload->size(), size);
    // The loop stops at the first wrong byte and reports once, instead of once per byte over
    // megabytes.
    bool same = true;
    for (size_t i = 0; i < size && same; ++i) same = (*frame.payload)[i] == static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(same);
    // Handed out: no longer in assembly.
    EXPECT_EQ(budget->in_use(), 0u);
  }
}

TEST(FrameAssemblerGrowthTest, TheSharedBudgetRefusesOnlyTheFrameThatWouldPassIt) {
  auto budget = std::make_shared<PayloadBudget>(1 << 20);
  FrameAssembler first(false, FrameAssembler::kDefaultMaxPayloadSize, budget);
  FrameAssembler second(false, FrameAssembler::kDefaultMaxPayloadSize, budget);
  ASSERT_EQ(feed_header(first, 700 << 10), FrameAssembler::Status::kPartial);
  // The first frame now holds at least 600 KiB of the 1024 KiB budget. The second wants 700 KiB,
  // and 600 + 700 = 1300, so it must be refused on the way. The first needs 100 KiB more, which
  // still fits.
  ASSERT_EQ(feed_payload(first, 600 << 10, 1 << 20), FrameAssembler::Status::kPartial);
  ASSERT_EQ(feed_header(second, 700 << 10), FrameAssembler::Status::kPartial);
  EXPECT_EQ(feed_payload(second, 700 << 10, 1 << 20), FrameAssembler::Status::kRefused);
  EXPECT_TRUE(second.refused());
  EXPECT_NE(second.reason().find("budget of 1048576"), std::string::npos) << second.reason();
  // A refused frame returns its bytes at once, without waiting for reset(), so the budget counts
  // the first frame alone.
  EXPECT_EQ(second.payload_bytes_held(), 0u);
  EXPECT_EQ(budget->in_use(), first.payload_bytes_held());
  // The other frame completes; a frame dropped unfinished gives its bytes back.
  EXPECT_EQ(feed_payload(first, 100 << 10, 1 << 20), FrameAssembler::Status::kComplete);
  first.take_frame();
  // Makes the refused assembler usable again.
  second.reset();
  ASSERT_EQ(feed_header(second, 700 << 10), FrameAssembler::Status::kPartial);
  ASSERT_EQ(feed_payload(second, 300 << 10, 1 << 20), FrameAssembler::Status::kPartial);
  EXPECT_GT(budget->in_use(), 0u);
  second.reset();
  EXPECT_EQ(budget->in_use(), 0u);
  {
    FrameAssembler dropped(false, FrameAssembler::kDefaultMaxPayloadSize, budget);
    ASSERT_EQ(feed_header(dropped, 700 << 10), FrameAssembler::Status::kPartial);
    // Left unfinished on purpose: here the destructor, not reset(), has to return the bytes.
    ASSERT_EQ(feed_payload(dropped, 300 << 10, 1 << 20), FrameAssembler::Status::kPartial);
  }
  EXPECT_EQ(budget->in_use(), 0u);
}

// A large payload goes back to the pool when its holder lets go, and the
// next large frame reuses it: exactly that frame's bytes, none of the old.
TEST(FrameAssemblerPool, LargePayloadIsReusedWithOnlyTheNewFramesBytes) {
  FrameAssembler a(false);
  auto frame_of = [](uint64_t size, uint8_t fill) {
    std::vector<uint8_t> data = bytes_of(tgtest::make_request(1, PROXY_REQ_UTILS_ECHO, size));
    data.resize(data.size() + size, fill);
    return data;
  };
  const uint64_t big = PayloadPool::kMinPooledSize * 2;
  ASSERT_EQ(feed(a, frame_of(big, 0xaa)), Status::kComplete);
  auto first = a.take_frame().payload;
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), big);
  // Kept only to compare addresses; it must not be read through once the payload is released.
  const uint8_t* first_data = first->data();
  // Drops the reference the test holds. The buffer can be reused only after that, so this must
  // come before the next frame is fed.
  first.reset();

  const uint64_t smaller = big - 12345;
  // Small reads first, then reads as large as the area allows. The payload is released at the end
  // of each round, so the second round finds the same buffer free again.
  for (size_t chunk : {size_t{4096}, SIZE_MAX}) {
    ASSERT_EQ(feed(a, frame_of(smaller, 0x55), chunk), Status::kComplete);
    auto second = a.take_frame().payload;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data(), first_data) << "the pooled buffer was not reused";
    ASSERT_EQ(second->size(), smaller);
    // Any 0xaa left from the first frame would show here.
    EXPECT_TRUE(std::all_of(second->begin(), second->end(), [](uint8_t b) { return b == 0x55; }));
  }
}

}  // namespace
}  // namespace tvx::wox::proxy::transporter
