#pragma once
// One connected stream framed as proxy requests and responses. A sender's own
// thread writes its request with one non-blocking gathered write under the
// connection's send lock; only what the socket cannot take yet (and every
// descriptor-passing request) is left to the loop thread, which hands all of
// it to libuv in order, in as few writes as it can, and waits for
// write-readiness. Callers queue behind the loop's writes until they are
// out.
//
// Reading is a role that one thread holds at a time. A caller that waits
// for an answer takes it when it is free (a synchronous caller before it
// sends) and reads the socket itself; the loop thread reads only while
// nobody holds it and answers are awaited that no caller is about to read
// (its interest in the read watch is armed then, and changed only when
// that changes: a caller that sends and waits again and again, one request
// or many in flight, costs no call on the watch and no loop wake-up). A
// caller that has just read keeps the answers to what it sends next for a
// moment; after that, or at the loop's next pass, the loop thread reads
// them if nobody did. Callers that find the role taken wait as
// followers; whoever lets it go hands it to a follower whose answer has not
// come yet, or else arms the loop's interest again. Every reader reads
// response frames straight into the buffers their requests registered and
// hands each finished response to the session, whoever it is for; the
// frame being read carries over from one reader to the next.
//
// A caller that waits here again and again (the soft hold above) and sends
// while earlier answers are still to come has its small requests kept back
// for a moment, so that a window of them goes out in one write: until it
// waits for an answer that is not in yet, another thread sends, the batch is
// full, or kCorkHold has passed (then the loop thread writes them).
#include <sys/socket.h>
#include <uv.h>

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/zt_status_code.h"
#include "concurrent/Queue.hpp"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "stats/MetricCollector.hpp"
#include "transporter/HeaderRecords.hpp"
#include "transporter/ILibuv.hpp"
#include "transporter/ITransceiver.hpp"
#include "transporter/Interface.hpp"
#include "transporter/UVRequest.hpp"
#include "transporter/UvHandle.hpp"

namespace tvx::wox::client_lib {
class Request;
}

namespace tvx::wox::client_lib::transporter {

class UVTransceiver : public ITransceiver, public std::enable_shared_from_this<UVTransceiver> {
 public:
  // Reads land in this per-connection buffer, and every complete frame in
  // it is taken out before the next read; only a stretch of payload at
  // least kDirectReadSize long that goes to one of the request's buffers is
  // read straight into it (never across a piece or the end of the frame).
  static constexpr size_t kReadBufferSize = 128 * 1024;
  static constexpr size_t kDirectReadSize = 64 * 1024;
  // A gathered write describes no single buffer larger than this.
  static constexpr uint64_t kMaxWriteChunk = uint64_t{1} << 30;
  // Requests kept back for one write: the longest, and how many and how
  // large they may be at most.
  static constexpr std::chrono::microseconds kCorkHold{200};
  static constexpr size_t kMaxCorked = 32;
  static constexpr uint64_t kMaxCorkedBytes = 64 * 1024;

  UVTransceiver(std::string name, uv_stream_t* stream, std::shared_ptr<Protocol> protocol);
  UVTransceiver(std::string name, uv_stream_t* stream, std::shared_ptr<ILibuv> libuv,
                std::shared_ptr<Protocol> protocol);
  ~UVTransceiver() override;

  UVTransceiver(const UVTransceiver&) = delete;
  UVTransceiver& operator=(const UVTransceiver&) = delete;

  int32_t on_receive(std::shared_ptr<proxy_req> header, std::shared_ptr<std::vector<uint8_t>> payload) override;
  int32_t on_receive(std::shared_ptr<proxy_resp> header, std::shared_ptr<IZelPayload> payload) override;
  int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<IZelPayload> payload) override;
  int32_t send(std::shared_ptr<IZelPayload> payload) override;
  // Checks the request's framing and writes it, or what the socket cannot
  // take yet is left to the loop thread. Non-zero when it was refused, and
  // then nothing of it is written (or the connection is broken): 203 for
  // descriptors on a TCP connection, 201 for a frame the header does not
  // describe, 301 when the connection is gone or the write failed.
  int32_t send(std::shared_ptr<proxy_req> header, std::shared_ptr<IZelPayload> payload) override;
  int32_t set_session(std::shared_ptr<Session> session) override;
  int32_t set_iface(std::weak_ptr<Interface> iface) override;
  int32_t init() override;
  int32_t run() override;
  int32_t exit() override;
  int32_t on_disconnect() override;
  std::shared_ptr<Protocol> get_protocol_type() override;
  bool await_response(Request& request, std::chrono::steady_clock::time_point deadline) override;
  bool read_while_free(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) override;
  void wake_reader() override;
  bool claim_reading() override;
  void release_claim() override;
  void let_go(uint64_t id) override;

  // Loop thread, from the read watch: the socket is readable and the
  // loop's interest fired.
  void read_ready();
  // Loop thread, after each wait: a caller's hold on answers to what it
  // sent after its last read that has run out passes them to the loop.
  void expire_soft_hold(std::chrono::steady_clock::time_point now);
  // Loop thread: writes requests kept back until `now` or before; when
  // some are kept for later, the time they are due.
  std::optional<std::chrono::steady_clock::time_point> flush_due_cork(std::chrono::steady_clock::time_point now);
  // Writes the requests kept back, if any (any thread but under no lock of
  // this connection).
  void flush_cork();

  void set_uvlib(std::shared_ptr<ILibuv> libuv);
  void clear_response_buffers();
  void client_req_log(std::stringstream& out, const proxy_req& header);
  void client_resp_log(std::stringstream& out, const proxy_resp& header);

  const std::string& get_name() const { return name_; }
  // Descriptors that came with responses and were closed.
  uint64_t closed_descriptor_count() const { return closed_descriptors_.load(); }
  // Reads of the socket by the loop thread and by waiting callers.
  uint64_t loop_read_count() const { return loop_reads_.load(); }
  uint64_t caller_read_count() const { return caller_reads_.load(); }
  // Whether a waiting caller holds the read role now.
  bool read_by_caller();
  // Requests queued and responses finished on this connection.
  uint64_t get_request_count() const { return req_count_.load(std::memory_order_relaxed); }
  uint64_t get_response_count() const { return rsp_count_.load(std::memory_order_relaxed); }

 private:
  // Where the payload of the frame being read goes.
  enum class Target { Deliver, Unknown, Oversize };

  // A request on its way out and the part of it not written yet.
  struct OutFrame {
    std::shared_ptr<UVRequest> item;
    // Header and payload (inline for the usual one or two pieces); a
    // descriptor request: the header only.
    boost::container::small_vector<uv_buf_t, 4> bufs;
    size_t next = 0;             // first buffer not written whole
    bool started = false;        // some of it is out
  };
  enum class WriteResult { Done, Full, Failed };

  static void on_drain(uv_async_t* handle);
  static void on_write_done(uv_write_t* req, int status);

  int32_t check_request(UVRequest& item);
  static void fill_frame(OutFrame& frame, std::shared_ptr<UVRequest> item);
  // Builds the frame in its place at the back of the queue (no move of it
  // after); nothing is left there if that fails.
  template <typename Frames>
  static void place_frame(Frames& queue, std::shared_ptr<UVRequest> item);
  // Writes the frame now, or queues it for the loop thread behind what is
  // queued; takes send_mutex_.
  int32_t queue_or_write(std::shared_ptr<UVRequest> item, bool may_cork);
  // Writes what the socket takes of the frame now; send_mutex_ held.
  WriteResult write_now(OutFrame& frame);
  // Around a sender's own write (send lock held): readers look for holds
  // under the lock while it writes.
  void begin_own_write_locked();
  void end_own_write_locked();
  // Wakes the loop thread to write what is queued; send_mutex_ held.
  void wake_for_output();
  void drain();
  void fail_all(std::deque<OutFrame>& frames);
  // A request's answer is handed on only once the loop thread has let go of
  // its bytes: its caller frees them as soon as the answer is there, and a
  // peer may answer before it has read the whole request. send_mutex_ held.
  using Answer = std::pair<std::shared_ptr<proxy_resp>, std::shared_ptr<IZelPayload>>;
  void hold_locked(uint64_t id);
  void release_locked(uint64_t id, std::vector<Answer>& ready);
  void release_all_locked(const std::deque<OutFrame>& frames, std::vector<Answer>& ready);
  void deliver(std::vector<Answer>& ready);
  // Hands the queued frames to libuv in order; loop thread, send_mutex_ held.
  void hand_to_loop(std::vector<uint64_t>& failed, bool& broken, std::vector<Answer>& ready);
  void do_send(const std::shared_ptr<UVRequest>& item, std::vector<uint64_t>& failed, bool& broken);
  int send_frames(std::vector<OutFrame> frames);
  int send_header_only(const std::shared_ptr<UVRequest>& item);
  int send_fd(const std::shared_ptr<UVRequest>& item, size_t index);
  void break_connection() noexcept;

  // Who holds the read role.
  enum class Reader { None, Loop, Caller };
  // The loop's interest in the read watch: fired (and so off), quiet (only
  // a hang-up fires), or armed for answers.
  enum class Interest { Off, Quiet, Armed };
  enum class ReadResult { Data, Nothing, Ended };

  // One non-blocking read into the next region, counted in `reads`; the
  // reader only.
  ReadResult read_once(bool& filled, std::atomic<uint64_t>& reads);
  // Reads until `done`, the deadline or the end of reading; the calling
  // thread holds the role.
  void lead(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  // `led`: the caller read for its own wait (not a claim left unused).
  void release_read_role(bool led = false);
  // read_mutex_ held: the calling thread waits on this connection, and
  // reads what it sends next for a while.
  void note_waiter_locked();
  // read_mutex_ held: a caller reads, the loop thread is not to wake for it.
  void quiet_interest_locked();
  // read_mutex_ held, nobody reads: armed while answers are awaited, at
  // least quiet otherwise.
  void settle_interest_locked();
  // Writes the queued frames that carry no descriptors, as many of them per
  // system call as one takes; Full when the socket took all it could.
  // send_mutex_ held.
  template <typename Frames>
  WriteResult write_queued(Frames& queue, std::vector<uint64_t>& failed, bool& broken,
                           std::vector<Answer>& ready);
  // Writes the requests kept back; what the socket does not take goes to
  // the loop thread in order. send_mutex_ held.
  void flush_cork_locked(std::vector<uint64_t>& failed, bool& broken, std::vector<Answer>& ready);
  // Hands on what a write outside the loop thread settled; no lock held.
  void settle_writes(std::vector<uint64_t>& failed, bool broken, std::vector<Answer>& ready);
  // Nobody reads after this; waits for the reader to let go unless it is
  // the calling thread.
  void stop_reading();
  void close_passed_descriptors(const msghdr& message);
  void next_region(uv_buf_t* buf);
  void handle_read(ssize_t nread);
  // Takes the bytes of a read from the read buffer into the frames they belong to.
  void consume(const char* data, uint64_t size);
  void payload_landed(uint64_t n);
  void begin_payload();
  void finish_frame();

  void fail_request(uint64_t id, zt_status_code status);
  // Hands a finished response on (to `request` when it was found already).
  int32_t hand_on(std::shared_ptr<Request> request, std::shared_ptr<proxy_resp> header,
                  std::shared_ptr<IZelPayload> payload);
  std::shared_ptr<Session> get_session() const;
  // read_session_ while a read is handled (not copied: the read holds it),
  // else the session now, held in `held`.
  Session* reading_session(std::shared_ptr<Session>& held) const {
    if (read_session_) return read_session_.get();
    held = get_session();
    return held.get();
  }
  uint64_t session_id() const;
  bool trace_enabled() const { return trace_; }

  // Plain counts: a collector's samples and quantiles would cost a lock and
  // memory per request for nothing.
  std::atomic<uint64_t> req_count_{0};
  std::atomic<uint64_t> rsp_count_{0};
  // CLIENT_TRACE, read once when the connection is made.
  const bool trace_ = std::getenv("CLIENT_TRACE") != nullptr;
  std::shared_ptr<common::stats::MetricCollector> latency_;
  LibLogger logger_;
  std::string name_;

  mutable std::mutex session_mutex_;
  std::shared_ptr<Session> session_;

  // The read role, guarded by read_mutex_ (never held while reading or
  // dispatching; taken before the read watch's own lock).
  std::mutex read_mutex_;
  Reader reader_ = Reader::None;
  std::thread::id reader_thread_;
  std::deque<Request*> followers_;  // waiting for the role, in arrival order
  bool claimed_ = false;            // the Caller's role was claimed before its send
  Interest interest_ = Interest::Off;
  // The caller that last waited here, and until when its own sends leave
  // the watch as it is; a sender or waiter that needs the loop thread to
  // read once the reader leaves says so in arm_on_release_.
  static constexpr std::chrono::milliseconds kSoftHold{2};
  std::thread::id soft_owner_;
  std::chrono::steady_clock::time_point soft_until_;
  bool arm_on_release_ = false;
  // Requests written whose answers have not come (saturating: an answer
  // nobody asked for does not make it wrap).
  std::atomic<uint64_t> in_flight_{0};
  std::condition_variable role_free_cv_;
  std::atomic<bool> read_closed_{false};
  int read_fd_ = -1;  // the socket; closed by libuv only after reading stopped
  int wake_fd_ = -1;  // eventfd: a caller that reads looks at its request again
  uint64_t watch_key_ = 0;

  // Receive state, the read role's holder only. Sizes are 64-bit throughout.
  // Where the reader takes the records of response headers from.
  HeaderRecords::ReaderList header_records_;
  std::shared_ptr<proxy_resp> resp_header_;
  uint64_t frame_bytes_ = 0;
  uint64_t payload_bytes_ = 0;
  std::shared_ptr<IZelPayload> resp_payload_;
  std::shared_ptr<Request> resp_request_;  // the one it answers, when its payload told
  PieceList resp_pieces_;  // its buffers, in order (kept for the next frame's)
  std::shared_ptr<const void> resp_listing_;
  // The session, looked up once per read instead of once per response.
  std::shared_ptr<Session> read_session_;
  int32_t piece_index_ = 0;
  uint64_t piece_bytes_ = 0;
  uint64_t resp_capacity_ = 0;
  Target resp_target_ = Target::Deliver;
  bool region_in_piece_ = false;
  std::atomic<uint64_t> closed_descriptors_{0};
  std::atomic<uint64_t> loop_reads_{0};
  std::atomic<uint64_t> caller_reads_{0};
  std::unique_ptr<char[]> read_buffer_;
  // Waits that poll before they read, after a read ahead found nothing.
  static constexpr int kReadAheadPause = 8;
  int read_ahead_pause_ = 0;

  uv_stream_t* stream_;
  UvHandle<uv_async_t> send_trigger_;
  std::shared_ptr<Protocol> protocol_;
  std::shared_ptr<Interface> iface_;
  std::shared_ptr<ILibuv> libuv_;  // used under the loop lock, or send_mutex_ for send_now

  // The send side, guarded by send_mutex_ (taken after the loop lock, never
  // before it).
  std::mutex send_mutex_;
  int fd_ = -1;
  std::deque<OutFrame> out_;      // left to the loop thread, in order
  // Kept back, nothing of them written, ahead of anything sent later; only
  // while out_ is empty and the loop thread writes nothing.
  std::vector<OutFrame> cork_;  // its room kept: reserved once, never shrunk
  uint64_t cork_bytes_ = 0;
  std::chrono::steady_clock::time_point cork_due_;
  std::atomic<bool> corked_{false};  // cork_ is not empty
  std::vector<uv_buf_t> gather_;     // write_queued's scratch
  unsigned int loop_writes_ = 0;  // libuv writes not completed yet
  std::unordered_map<uint64_t, unsigned int> held_by_loop_;  // request id: queued frames and libuv writes
  std::atomic<bool> holding_{false};  // held_by_loop_ is not empty, or a sender writes
  std::unordered_map<uint64_t, Answer> early_answers_;        // answers waiting for their request's write
  bool send_closed_ = false;
  bool drain_woken_ = false;
  std::mutex disconnect_mutex_;
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> exited_{false};
};

}  // namespace tvx::wox::client_lib::transporter
