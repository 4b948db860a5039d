#pragma once
// The transreceiver of one accepted connection. On the loop thread it feeds
// the stream's reads and passed descriptors to the frame assembler, wraps
// every complete request in a payload object and hands it to the client. In
// the other direction it takes responses from any thread, carries them into
// the loop with one wake-up and writes each with one scatter write, in the
// order in which they were queued.
//
// Lifetime: the stream's and the wake-up's user data each hold a heap-held
// shared reference to the transreceiver, released in the handles' close
// callbacks, so the object outlives libuv's use of both handles.
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_manager/IConnectedClient.hpp"
#include "concurrent/Map.hpp"
#include "concurrent/Queue.hpp"
#include "logger/Logger.hpp"
#include "transporter/FrameAssembler.hpp"
#include "transporter/ITransReceiver.hpp"
#include "transporter/StreamHandle.hpp"

namespace tvx::wox::proxy::transporter {

class IServerTransporter;

class UVTransReceiver : public ITransReceiver, public std::enable_shared_from_this<UVTransReceiver> {
 public:
  struct PendingSend {
    std::shared_ptr<proxy_resp> header;
    std::shared_ptr<std::vector<uint8_t>> payload;
  };
  using ResponsePair = std::pair<std::shared_ptr<proxy_resp>, std::shared_ptr<std::vector<uint8_t>>>;

  // `stream` is accepted and initialised; descriptors are taken from it only
  // when it is an IPC pipe.
  UVTransReceiver(std::string name, std::shared_ptr<StreamHandle> stream, std::shared_ptr<IServerTransporter> transporter,
                  std::shared_ptr<client_manager::IConnectedClient> client,
                  uint64_t max_payload_size = FrameAssembler::kDefaultMaxPayloadSize);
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

  uint64_t client_id() const { return client_id_; }
  // True once shutdown has run.
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }

  // The one-line dumps of the request and response log.
  static std::string print_request(const proxy_req& req, uint64_t client_id);
  static std::string print_response(const proxy_resp& resp, uint64_t client_id);

 private:
  static void allocate_for_recv(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void drain_pending_sends(uv_async_t* handle);
  static void on_send_done_cb(uv_write_t* req, int status);
  static void on_handle_closed(uv_handle_t* handle);
  static std::shared_ptr<UVTransReceiver> from_data(void* data);

  void prepare_buffer_for_recv(uv_buf_t* buf);
  void on_read(ssize_t nread, const uv_buf_t* buf);
  std::vector<UniqueFd> take_passed_descriptors();
  void deliver(FrameAssembler::Frame frame);
  void on_recieve(std::shared_ptr<proxy_req> header, std::shared_ptr<IZelPayload> payload);
  void refuse_request(const proxy_req& req, uint32_t status);
  void _do_send(const std::shared_ptr<proxy_resp>& header, const std::shared_ptr<std::vector<uint8_t>>& payload);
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

  FrameAssembler assembler_;

  std::shared_ptr<StreamHandle> stream_;
  uv_async_t wakeup_{};
  std::shared_ptr<concurrent::Queue<PendingSend>> pending_sends_;

  // Guards the wake-up against its close: senders on other threads test the
  // flag under the lock before they wake the loop.
  std::mutex wakeup_mutex_;
  bool wakeup_usable_ = false;
  bool wakeup_initialised_ = false;

  std::atomic<bool> shut_down_{false};
  // Taken when the transreceiver is made, right after the accept.
  std::optional<PeerCredentials> peer_credentials_;
};

}  // namespace tvx::wox::proxy::transporter
