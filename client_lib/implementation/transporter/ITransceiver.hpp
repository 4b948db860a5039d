#pragma once
// One connected stream carrying framed requests and responses.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "payload/IZelPayload.hpp"
#include "protocol/proxy_proto.hpp"
#include "transporter/Protocol.hpp"

namespace tvx::wox::client_lib {
class Request;
class Session;
}

namespace tvx::wox::client_lib::transporter {

class Interface;

class ITransceiver {
 public:
  virtual ~ITransceiver() = default;
  virtual int32_t on_receive(std::shared_ptr<proxy_req> header, std::shared_ptr<std::vector<uint8_t>> payload) = 0;
  virtual int32_t on_receive(std::shared_ptr<proxy_resp> header, std::shared_ptr<IZelPayload> payload) = 0;
  virtual int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<IZelPayload> payload) = 0;
  virtual int32_t send(std::shared_ptr<IZelPayload> payload) = 0;
  virtual int32_t send(std::shared_ptr<proxy_req> header, std::shared_ptr<IZelPayload> payload) = 0;
  virtual int32_t set_session(std::shared_ptr<Session> session) = 0;
  virtual int32_t set_iface(std::weak_ptr<Interface> iface) = 0;
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
  virtual int32_t on_disconnect() = 0;
  virtual std::shared_ptr<Protocol> get_protocol_type() = 0;
  // Waits for the request to complete until the deadline, reading the socket
  // on the calling thread while no other thread reads it. True once complete.
  virtual bool await_response(Request& request, std::chrono::steady_clock::time_point deadline) = 0;
  // When no other thread reads the socket, reads it on the calling thread
  // until `done` answers true (asked after each read and each wake-up) or
  // the deadline, and answers true; false at once when another thread reads.
  virtual bool read_while_free(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) = 0;
  // A request completed on a thread other than the reader's: a caller that
  // reads looks at its own request again.
  virtual void wake_reader() = 0;
  // Takes the read role for the calling thread ahead of a send whose answer
  // it will wait for, when no other thread reads: the answer then wakes this
  // thread alone, and the loop's watch is left as it is. The claim ends in
  // await_response (which leads with it) or in release_claim. False when
  // another thread reads.
  virtual bool claim_reading() = 0;
  // Ends a claim the calling thread still holds; nothing otherwise.
  virtual void release_claim() = 0;
  // Returns once nothing of the request's bytes is read any more, so that
  // its caller may free them: when the loop thread still writes them (the
  // request was given up before its answer), the connection ends first.
  virtual void let_go(uint64_t id) = 0;
};

}  // namespace tvx::wox::client_lib::transporter
