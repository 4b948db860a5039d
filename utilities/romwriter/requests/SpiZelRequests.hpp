#pragma once
// Host requests that move words between host memory and the flash of a Zel-2
// device through the direct window at 0x14000000: a read of a byte range,
// and a write of a word list with an optional erase check before and a
// read-back comparison after. Erasing is the caller's business.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "requests/BaseHostRequest.hpp"
#include "requests/IResponse.hpp"

namespace tvx::wox::zeldevice::zel2device {
class Zel2Device;
}

namespace tvx::wox::runner {

class SpiZelReadResponse final : public IResponse {
 public:
  int32_t get_status() override { return status; }
  std::string get_name() override { return "SpiZelReadResponse"; }
  int32_t status = 0;
};

class SpiZelWritePartialResponse final : public IResponse {
 public:
  int32_t get_status() override { return status; }
  std::string get_name() override { return "SpiWritePartialResponse"; }
  int32_t status = 0;  // 1: a word did not verify, or the region was not erased
};

class SpiZelReadRequest final : public BaseHostRequest {
 public:
  static std::shared_ptr<SpiZelReadRequest> create(uint64_t request_id, std::shared_ptr<zeldevice::zel2device::Zel2Device> device,
                                                   uint32_t offset, uint32_t byte_count);
  ~SpiZelReadRequest();

  void prepare() override {}
  void execute() override;
  void finalize() override {}

  const std::vector<uint32_t>& get_data() const { return data; }
  SpiZelReadResponse& get_response() { return response; }

 private:
  SpiZelReadRequest(uint64_t request_id, std::shared_ptr<zeldevice::zel2device::Zel2Device> device, uint32_t offset,
                    uint32_t byte_count);

  std::shared_ptr<logger::LoggerFacade> read_logger;
  uint32_t offset;
  std::vector<uint32_t> data;
  uint32_t byte_count;
  SpiZelReadResponse response;
};

class SpiZelWritePartialRequest final : public BaseHostRequest {
 public:
  // `source` is the caller's: it must stay alive and unchanged until the request has executed.
  static std::shared_ptr<SpiZelWritePartialRequest> create(uint64_t request_id,
                                                           std::shared_ptr<zeldevice::zel2device::Zel2Device> device,
                                                           uint32_t offset, const std::vector<uint32_t>& source,
                                                           uint32_t check_erase);
  ~SpiZelWritePartialRequest();

  void prepare() override {}
  void execute() override;
  void finalize() override {}

  const std::vector<uint32_t>& get_read_back() const { return read_back; }
  const std::vector<uint32_t>& get_not_erased() const { return not_erased; }
  SpiZelWritePartialResponse& get_response() { return response; }

  // Re-reads of a region that did not read erased the first time.
  static constexpr int ERASE_REREADS = 3;

 private:
  SpiZelWritePartialRequest(uint64_t request_id, std::shared_ptr<zeldevice::zel2device::Zel2Device> device, uint32_t offset,
                            const std::vector<uint32_t>& source, uint32_t check_erase);
  void check_erased(uint32_t address);

  std::shared_ptr<logger::LoggerFacade> write_logger;
  uint32_t offset;
  uint32_t check_erase;
  const std::vector<uint32_t>& source;
  std::vector<uint32_t> read_back;
  std::vector<uint32_t> erase_check;
  std::vector<uint32_t> not_erased;
  SpiZelWritePartialResponse response;
};

}  // namespace tvx::wox::runner
