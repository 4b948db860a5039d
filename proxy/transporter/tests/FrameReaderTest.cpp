#include "transporter/FrameReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "RawProxyClient.hpp"

namespace tvx::wox::proxy::transporter {
namespace {

using Frame = FrameAssembler::Frame;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What a peer sent with one send call: bytes, and how many descriptors went
// with them.
struct Segment {
  std::vector<uint8_t> bytes;
  int fds = 0;
};

void append_header(std::vector<Segment>& out, const proxy_req& req) {
  Segment s;
  s.bytes.resize(sizeof(req));
  std::memcpy(s.bytes.data(), &req, sizeof(req));
  out.push_back(std::move(s));
}

// The stream of a Unix socket: a read takes bytes across sends, takes the
// descriptors of a send when it first touches its bytes and ends after
// them, as the kernel does.
class SocketModel {
 public:
  explicit SocketModel(std::vector<Segment> segments) : segments_(std::move(segments)) {}
  bool empty() const { return seg_ == segments_.size(); }

  // Reads at most `cap` bytes into `area`.
  size_t read(FrameReader::Area area, size_t cap, std::vector<UniqueFd>& fds, std::vector<int>& numbers) {
    size_t n = 0;
    const size_t want = std::min(area.len, cap);
    while (n < want && seg_ < segments_.size()) {
      Segment& s = segments_[seg_];
      bool took = false;
      if (s.fds > 0 && !fds_given_) {
        for (int i = 0; i < s.fds; ++i) {
          int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          numbers.push_back(fd);
          fds.emplace_back(fd);
        }
        fds_given_ = true;
        took = true;
      }
      const size_t k = std::min(want - n, s.bytes.size() - off_);
      std::memcpy(area.data + n, s.bytes.data() + off_, k);
      n += k;
      off_ += k;
      if (off_ == s.bytes.size()) {
        ++seg_;
        off_ = 0;
        fds_given_ = false;
      }
      if (took || s.fds > 0) break;
    }
    return n;
  }

 private:
  std::vector<Segment> segments_;
  size_t seg_ = 0;
  size_t off_ = 0;
  bool fds_given_ = false;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// A short payload frame, a frame with two descriptor records sent one
// record and descriptor at a time, and a frame without payload.
std::vector<Segment> mixed_stream() {
  std::vector<Segment> out;
  append_header(out, tgtest::make_request(1, PROXY_REQ_UTILS_ECHO, 100));
  out.push_back({pattern(100, 1), 0});
  append_header(out, tgtest::make_request(2, PROXY_REQ_INFER_SFD, 16, 2));
  for (uint64_t k = 0; k < 2; ++k) {
    Segment r;
    r.bytes.resize(16);
    const uint64_t offset = 100 + k, size = 200 + k;
    std::memcpy(r.bytes.data(), &offset, 8);
    std::memcpy(r.bytes.data() + 8, &size, 8);
    r.fds = 1;
    out.push_back(std::move(r));
  }
  append_header(out, tgtest::make_request(3, PROXY_REQ_UTILS_ECHO, 0));
  return out;
}

struct ReadOutcome {
  std::vector<Frame> frames;
  std::vector<int> numbers;  // every descriptor handed to the reader
  bool refused = false;
};

// Reads the stream: the first read takes at most `first` bytes, each later
// one at most `later`.
ReadOutcome read_all(std::vector<Segment> segments, size_t first, size_t later, bool descriptors = true) {
  FrameAssembler assembler(descriptors, 1u << 30);
  FrameReader reader(assembler);
  SocketModel socket(std::move(segments));
  ReadOutcome run;
  size_t cap = first;
  for (int reads = 0; !socket.empty() && reads < 100000; ++reads) {
    const auto area = reader.next_area();
    if (area.len == 0) {
      run.refused = true;
      break;
    }
    std::vector<UniqueFd> fds;
    const size_t n = socket.read(area, cap, fds, run.numbers);
    cap = later;
    const auto status = reader.on_read(n, std::move(fds), [&](Frame f) {
      run.frames.push_back(std::move(f));
      return true;
    });
    if (status == FrameReader::Status::kRefused) {
      run.refused = true;
      break;
    }
  }
  return run;
}

void expect_mixed_frames(const ReadOutcome& run, const std::string& where) {
  ASSERT_FALSE(run.refused) << where;
  ASSERT_EQ(run.frames.size(), 3u) << where;
  EXPECT_EQ(run.frames[0].header->req_id, 1u) << where;
  ASSERT_TRUE(run.frames[0].payload) << where;
  EXPECT_EQ(*run.frames[0].payload, pattern(100, 1)) << where;
  const Frame& sfd = run.frames[1];
  EXPECT_EQ(sfd.header->req_id, 2u) << where;
  ASSERT_TRUE(sfd.fds && sfd.fd_offsets && sfd.fd_sizes) << where;
  EXPECT_EQ(*sfd.fds, run.numbers) << where << ": descriptors in the order they were sent";
  EXPECT_EQ(*sfd.fd_offsets, (std::vector<uint64_t>{100, 101})) << where;
  EXPECT_EQ(*sfd.fd_sizes, (std::vector<uint64_t>{200, 201})) << where;
  EXPECT_EQ(run.frames[2].header->req_id, 3u) << where;
  for (int fd : *sfd.fds) ::close(fd);
}

// Every place a read can end, in a header, a payload or a descriptor record,
// and reads that join the rest of the stream, or go on in steps of that size.
TEST(FrameReaderTest, FramesSplitAndJoinedAtEveryByteComeOutWhole) {
  size_t total = 0;
  for (const auto& s : mixed_stream()) total += s.bytes.size();
  for (size_t cut = 1; cut <= total; ++cut) {
    expect_mixed_frames(read_all(mixed_stream(), cut, SIZE_MAX), "first read of " + std::to_string(cut));
    expect_mixed_frames(read_all(mixed_stream(), cut, cut), "reads of " + std::to_string(cut));
  }
}

TEST(FrameReaderTest, ManySmallFramesInOneReadAllComeOutOfIt) {
  std::vector<Segment> stream;
  for (uint64_t id = 1; id <= 200; ++id) {
    append_header(stream, tgtest::make_request(id, PROXY_REQ_UTILS_ECHO, 8));
    stream.push_back({pattern(8, static_cast<uint8_t>(id)), 0});
  }
  FrameAssembler assembler(true);
  FrameReader reader(assembler);
  SocketModel socket(std::move(stream));
  const auto area = reader.next_area();
  std::vector<UniqueFd> fds;
  std::vector<int> numbers;
  const size_t n = socket.read(area, SIZE_MAX, fds, numbers);
  std::vector<Frame> frames;
  EXPECT_EQ(reader.on_read(n, {}, [&](Frame f) { frames.push_back(std::move(f)); return true; }),
            FrameReader::Status::kComplete);
  EXPECT_TRUE(socket.empty()) << "one read takes a burst of small frames";
  ASSERT_EQ(frames.size(), 200u);
  for (uint64_t id = 1; id <= 200; ++id) {
    EXPECT_EQ(frames[id - 1].header->req_id, id);
    EXPECT_EQ(*frames[id - 1].payload, pattern(8, static_cast<uint8_t>(id)));
  }
}

TEST(FrameReaderTest, LargePayloadReadsLandInThePayloadItself) {
  const size_t size = 3 * FrameReader::kBufferSize + 123;
  std::vector<Segment> stream;
  append_header(stream, tgtest::make_request(7, PROXY_REQ_UTILS_ECHO, size));
  stream.push_back({pattern(size, 9), 0});
  append_header(stream, tgtest::make_request(8, PROXY_REQ_UTILS_ECHO, 0));
  FrameAssembler assembler(true);
  FrameReader reader(assembler);
  SocketModel socket(std::move(stream));
  std::vector<Frame> frames;
  size_t buffered_bytes = 0;
  const uint8_t* buffer = nullptr;
  while (!socket.empty()) {
    const auto area = reader.next_area();
    ASSERT_GT(area.len, 0u);
    if (!buffer) buffer = area.data;  // the first read goes to the buffer
    std::vector<UniqueFd> fds;
    std::vector<int> numbers;
    const size_t n = socket.read(area, SIZE_MAX, fds, numbers);
    if (area.data == buffer) buffered_bytes += n;
    ASSERT_NE(reader.on_read(n, {}, [&](Frame f) { frames.push_back(std::move(f)); return true; }),
              FrameReader::Status::kRefused);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frames[0].payload, pattern(size, 9));
  EXPECT_EQ(frames[1].header->req_id, 8u);
  EXPECT_LT(buffered_bytes, 2 * FrameReader::kBufferSize) << "the long stretch is not copied through the buffer";
}

// A stream that ends inside a frame: what the reader held for it, descriptors
// kept back with a cut record included, is let go.
TEST(FrameReaderTest, ConnectionLostMidFrameClosesHeldDescriptors) {
  for (size_t cut : {40u, 64u + 8u, 64u + 16u + 4u}) {
    FrameAssembler assembler(true);
    FrameReader reader(assembler);
    std::vector<Segment> stream;
    append_header(stream, tgtest::make_request(2, PROXY_REQ_INFER_SFD, 16, 2));
    stream.push_back({std::vector<uint8_t>(16, 0), 1});
    stream.push_back({std::vector<uint8_t>(16, 0), 1});
    SocketModel socket(std::move(stream));
    std::vector<int> numbers;
    size_t got = 0;
    while (got < cut) {
      const auto area = reader.next_area();
      ASSERT_GT(area.len, 0u);
      std::vector<UniqueFd> fds;
      const size_t n = socket.read(area, cut - got, fds, numbers);
      got += n;
      ASSERT_EQ(reader.on_read(n, std::move(fds), [](Frame) { ADD_FAILURE() << "no frame is complete"; return true; }),
                FrameReader::Status::kPartial);
    }
    EXPECT_EQ(reader.bytes_pending(), cut);
    reader.reset();
    EXPECT_EQ(reader.bytes_pending(), 0u);
    for (int fd : numbers) EXPECT_FALSE(is_open(fd)) << "cut at " << cut << ": descriptor " << fd << " left open";
  }
}

// The shared payload budget counts what a connection holds between reads: a
// frame that arrives whole with one read is handed out at once and takes
// nothing from it, while the same frame cut over two reads must be held and
// is refused by a budget that cannot hold it.
TEST(FrameReaderTest, OnlyFramesHeldBetweenReadsCountAgainstTheBudget) {
  struct Case {
    size_t first_read;  // bytes the first read takes, the rest in the next
    bool refused;
  };
  const size_t payload = 1000;
  for (const Case c : {Case{SIZE_MAX, false}, Case{sizeof(proxy_req) + payload / 2, true}}) {
    auto budget = std::make_shared<PayloadBudget>(100);
    FrameAssembler assembler(true, FrameAssembler::kDefaultMaxPayloadSize, budget);
    FrameReader reader(assembler);
    std::vector<Segment> stream;
    append_header(stream, tgtest::make_request(5, PROXY_REQ_UTILS_ECHO, payload));
    stream.push_back({pattern(payload, 3), 0});
    SocketModel socket(std::move(stream));
    std::vector<Frame> frames;
    bool refused = false;
    size_t cap = c.first_read;
    while (!socket.empty() && !refused) {
      const auto area = reader.next_area();
      if (area.len == 0) {
        refused = true;
        break;
      }
      std::vector<UniqueFd> fds;
      std::vector<int> numbers;
      const size_t n = socket.read(area, cap, fds, numbers);
      cap = SIZE_MAX;
      refused = reader.on_read(n, {}, [&](Frame f) {
        frames.push_back(std::move(f));
        return true;
      }) == FrameReader::Status::kRefused;
      EXPECT_EQ(budget->in_use(), assembler.payload_bytes_held());
    }
    EXPECT_EQ(refused, c.refused) << "first read of " << c.first_read;
    if (c.refused) {
      EXPECT_NE(assembler.reason().find("budget of 100"), std::string::npos) << assembler.reason();
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(*frames[0].payload, pattern(payload, 3));
    }
    reader.reset();
    EXPECT_EQ(budget->in_use(), 0u);
  }
}

TEST(FrameReaderTest, BrokenFramingInABufferedReadIsRefused) {
  std::vector<Segment> stream;
  append_header(stream, tgtest::make_request(1, PROXY_REQ_UTILS_ECHO, 4));
  stream.push_back({pattern(4, 0), 0});
  append_header(stream, tgtest::make_request(2, PROXY_REQ_INFER_SFD, 16, 1));
  const ReadOutcome run = read_all(std::move(stream), SIZE_MAX, SIZE_MAX, /*descriptors=*/false);
  EXPECT_TRUE(run.refused) << "descriptors announced on a connection that cannot pass them";
  EXPECT_EQ(run.frames.size(), 1u) << "the frame before the broken one still comes out";
}

}  // namespace
}  // namespace tvx::wox::proxy::transporter
