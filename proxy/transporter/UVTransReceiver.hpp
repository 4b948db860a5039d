#pragma once
// The transreceiver of one accepted connection. On the loop thread it feeds
// the stream's reads and passed descriptors through the frame reader, wraps
// every complete request in a payload object and hands it to the client. In
// the other direction it takes responses from any thread: an answer made on
// another thread is written there at once while nothing waits before it
// (one scatter write under the connection's write lock, no wake-up of the
// loop); otherwise it, or what the socket did not take of it, is carried into
// the loop with one wake-up, and answers go out in the order in which they
// were sent. An answer made on the loop thread itself
// is written there at once, or, while the frames of one read are handed out,
// with the other answers made meanwhile in one scatter write; only bytes the
// socket cannot take yet wait for write-readiness.
//
// Turns: a connection reads at most kReadTurnBytes and then waits for the
// next pass of its loop, so a large payload arriving does not hold the
// other connections of the same loop.
//
// Bounds: while the answers queued to a client that does not read pass a
// bound, the client's requests are not read; a frame that makes no progress
// for the partial-frame time-out ends the connection; lines about repeated
// refusals are rate-limited.
//
// Lifetime: the stream's, the wake-up's, the timer's and the turns' idle handle's user data each hold
// a heap-held shared reference to the transreceiver, released in the
// handles' close callbacks, so the object outlives libuv's use of them.
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_manager/IConnectedClient.hpp"
#include "concurrent/Map.hpp"
#include "logger/Logger.hpp"
#include "transporter/FrameAssembler.hpp"
#include "transporter/FrameReader.hpp"
#include "transporter/ITransReceiver.hpp"
#include "transporter/LogRateLimit.hpp"
#include "transporter/PayloadBudget.hpp"
#include "transporter/StreamHandle.hpp"

namespace tvx::wox::proxy::transporter {

class IServerTransporter;

// What one connection may make the daemon hold.
struct TransReceiverBounds {
  uint64_t max_payload_size = FrameAssembler::kDefaultMaxPayloadSize;
  // The peer's share and those shared by all peers; none: no bound.
  PayloadBudgets budgets;
  uint64_t answer_queue_bytes = UINT64_MAX;
  // 0: no time-out.
  uint32_t partial_frame_timeout_ms = 0;
  uint32_t log_lines_per_second = 10;
};

class UVTransReceiver : public ITransReceiver, public std::enable_shared_from_this<UVTransReceiver> {
 public:
  struct PendingSend {
    std::shared_ptr<proxy_resp> header;
    std::shared_ptr<std::vector<uint8_t>> payload;
    // Bytes of it already written by the thread that sent it.
    size_t done = 0;
  };
  using ResponsePair = std::pair<std::shared_ptr<proxy_resp>, std::shared_ptr<std::vector<uint8_t>>>;

  using Bounds = TransReceiverBounds;
  // A turn's bytes, and the most one read takes.
  static constexpr size_t kReadTurnBytes = size_t{4} << 20;
  static constexpr size_t kReadBytes = size_t{1} << 20;

  // `stream` is accepted and initialised; descriptors are taken from it only
  // when it is an IPC pipe.
  UVTransReceiver(std::string name, std::shared_ptr<StreamHandle> stream, std::shared_ptr<IServerTransporter> transporter,
                  std::shared_ptr<client_manager::IConnectedClient> client, Bounds bounds = {});
  ~UVTransReceiver() override;

  int32_t on_receive(std::shared_ptr<proxy_req> header, std::shared_ptr<std::vector<uint8_t>> payload,
                     std::shared_ptr<void> extra) override;
  int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<std::vector<uint8_t>> payload) override;
  int32_t on_disconnect() override;
  std::string get_name() override { return name_; }
  int32_t init() override;
  int32_t start_reading() override;
  int32_t shutdown() override;
  std::optional<PeerCredentials> get_peer_credentials() override { return peer_credentials_; }
  PayloadBudgets payload_budgets() override { return bounds_.budgets; }

  uint64_t client_id() const { return client_id_; }
  // Who is at the other end, for log lines: uid and pid, or address and port.
  const std::string& peer() const { return peer_; }
  // True while requests are not read because too many answers wait.
  bool reading_paused() const { return reading_paused_; }
  // True once shutdown has run.
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }

  // "peer uid=U pid=P" or "peer A.B.C.D:port", for log lines.
  static std::string describe_peer(StreamHandle& handle);
  static std::string describe_peer(StreamHandle& handle, const std::optional<PeerCredentials>& credentials);

  // The one-line dumps of the request and response log.
  static std::string print_request(const proxy_req& req, uint64_t client_id);
  static std::string print_response(const proxy_resp& resp, uint64_t client_id);

 private:
  static void allocate_for_recv(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void drain_pending_sends(uv_async_t* handle);
  static void on_send_done_cb(uv_write_t* req, int status);
  static void on_handle_closed(uv_handle_t* handle);
  static void on_frame_timer(uv_timer_t* handle);
  static void on_next_turn(uv_idle_t* handle);
  // After a read: ends this turn once it has read its share.
  void end_turn_if_done(size_t n);
  static std::shared_ptr<UVTransReceiver> from_data(void* data);
  // Without a reference of its own: for the read callbacks, during which
  // the stream's holder cannot go (it goes in the close callback).
  static UVTransReceiver* borrow_from_data(void* data);

  void prepare_buffer_for_recv(uv_buf_t* buf);
  void on_read(ssize_t nread, const uv_buf_t* buf);
  std::vector<UniqueFd> take_passed_descriptors();
  void deliver(FrameAssembler::Frame frame);
  void on_recieve(std::shared_ptr<proxy_req> header, std::shared_ptr<IZelPayload> payload);
  void refuse_request(const proxy_req& req, uint32_t status);
  void pause_reading_if_backed_up();
  void resume_reading_if_drained();
  // An answer from a thread other than the loop's.
  int32_t send_from_other_thread(PendingSend answer);
  // The writers below run under write_mutex_.
  void write_queued_sends();
  void end_after_write_failure();
  void _do_send(const PendingSend& answer);
  // The header and payload of one answer; false (logged) when the header
  // announces bytes the payload lacks.
  bool answer_bufs(const PendingSend& answer, uv_buf_t bufs[2], unsigned& count);
  // Queues what the socket did not take of one answer, `done` bytes past.
  void queue_rest(const PendingSend& answer, uv_buf_t* bufs, unsigned count, size_t done);
  void write_gathered();
  bool trace_dumps() const;

  const std::string name_;
  std::shared_ptr<client_manager::IConnectedClient> client_;
  std::shared_ptr<IServerTransporter> transporter_;
  const uint64_t client_id_;
  // Begins every log line: the connection's client id.
  const std::string tag_;
  std::shared_ptr<concurrent::Map<uv_write_t*, ResponsePair>> req_table_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::shared_ptr<logger::LoggerFacade> req_resp_log_;

  const Bounds bounds_;
  FrameAssembler assembler_;
  FrameReader reader_{assembler_};
  LogRateLimit log_limit_;
  std::string peer_;

  std::shared_ptr<StreamHandle> stream_;
  uv_async_t wakeup_{};

  // Guards the wake-up against its close: senders on other threads test the
  // flag under the lock before they wake the loop.
  std::mutex wakeup_mutex_;
  bool wakeup_usable_ = false;
  bool wakeup_initialised_ = false;

  // Every write to the socket, and the queue of answers waiting for the
  // loop, change under this lock, so bytes of two answers never interleave.
  // Taken before wakeup_mutex_ when both are.
  std::mutex write_mutex_;
  // Under write_mutex_: other threads may write to the descriptor (set while
  // the stream is open and a socket).
  bool direct_writes_ = false;
  // Under write_mutex_: answers from other threads waiting for the loop.
  std::deque<PendingSend> pending_sends_;
  int stream_fd_ = -1;

  // The thread that runs the loop's callbacks, known from the first one on.
  std::atomic<std::thread::id> loop_thread_{};

  // Loop thread only.
  uv_timer_t frame_timer_{};
  bool frame_timer_initialised_ = false;
  uint64_t last_progress_ms_ = 0;
  bool reading_ = false;
  bool reading_paused_ = false;
  // Bytes read in this turn, and whether reading waits for the next one.
  uv_idle_t turn_idle_{};
  bool turn_idle_initialised_ = false;
  size_t turn_bytes_ = 0;
  bool waiting_for_turn_ = false;
  std::atomic<bool> write_failed_{false};
  // While the frames of one read are handed out, the answers made meanwhile
  // are gathered and go out with one write; other threads queue theirs then.
  std::atomic<bool> gathering_{false};
  std::vector<PendingSend> gathered_;
  // Under write_mutex_: the gathered answers while they are written.
  std::vector<PendingSend> writing_;

  std::atomic<bool> shut_down_{false};
  // Taken when the transreceiver is made, right after the accept.
  std::optional<PeerCredentials> peer_credentials_;
};

}  // namespace tvx::wox::proxy::transporter
