/*
 * Answers the version requests of a client: whether its library version is accepted, which
 * versions are supported and which are installed. The base class supplies the steps that merely
 * log, and each derived finish gathers its data and ends in one answer. The two list flows collect
 * name and version pairs, which answer_list turns into product types, packs into bytes and hands
 * to answer. That method sends header and payload, settles the flow state and takes the end time,
 * so the run time needs init to have taken the start time before.
 */
#include "flows/VersionFlows.hpp"

#include <utility>

#include "client_manager/IConnectedClient.hpp"
#include "common/zt_enums.h"
#include "flows/IFlowFactory.hpp"
#include "utils/common_utils.hpp"

namespace tvx::wox::proxy::flows {

namespace {

using Records = std::vector<std::pair<std::string, zt_version>>;
using common_utils::tvx_memcpy;

// A record is the 4-byte product type followed by the version at offset 4.
constexpr size_t kRecordSize = 8;
// The largest value of the one-byte count; 256 records would be stored as 0.
constexpr size_t kMaxRecords = 255;

// Empty tables for a flow without a device manager, so that its lookups and loops need no separate
// null branch.
const device_manager::SupportedVersions kNoSupportedVersions;
const device_manager::CurrentVersions kNoCurrentVersions;

}  // namespace

// Returns null instead of a partial answer when there are too many records or a copy fails. An
// empty list is valid and gives the single byte 0.
std::shared_ptr<std::vector<uint8_t>> pack_product_versions(const std::vector<std::pair<int32_t, zt_version>>& records) {
  // A count byte cannot say more; a wrapped count would misframe the answer.
  if (records.size() > kMaxRecords) return nullptr;
  // Three records take 1 + 8 * 3 = 25 bytes and start at offsets 1, 9 and 17.
  auto bytes = std::make_shared<std::vector<uint8_t>>(1 + kRecordSize * records.size(), 0);
  (*bytes)[0] = static_cast<uint8_t>(records.size());
  size_t at = 1;
  for (const auto& [type, version] : records) {
    // Records start at odd offsets, so type and version are copied as bytes instead of being
    // stored through a typed pointer, which would be misaligned. Each copy is told the room left
    // from its own position.
    if (tvx_memcpy(bytes->data() + at, bytes->size() - at, &type, sizeof(type), sizeof(type)) != ZT_SUCCESS ||
        tvx_memcpy(bytes->data() + at + 4, bytes->size() - at - 4, &version, sizeof(version), sizeof(version)) !=
            ZT_SUCCESS)
      return nullptr;
    at += kRecordSize;
  }
  return bytes;
}

VersionFlow::VersionFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
                         std::shared_ptr<proxy_req> req, Payload payload,
                         std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                         uint64_t id, int32_t work_type,
                         std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : BaseFlow(instance_name, std::move(req), std::move(payload), std::move(client), std::move(parent), id, work_type),
      logger(std::move(logger)),
      device_manager(std::move(device_manager)) {
  // The parameter hides the member of the same name and has already been moved from, so the logger
  // must be reached through this.
  this->logger->debug(instance_name + ": constructor called");
}

zt_status_code VersionFlow::init() {
  start_time = std::chrono::steady_clock::now();
  logger->debug(instance_name + ": flow is in init state");
  return ZT_SUCCESS;
}

zt_status_code VersionFlow::run() {
  logger->debug(instance_name + ": flow is in run state");
  return ZT_SUCCESS;
}

zt_status_code VersionFlow::begin() {
  logger->debug(instance_name + ": flow is in begin state");
  return ZT_SUCCESS;
}

zt_status_code VersionFlow::wait() {
  logger->debug(instance_name + ": flow is in wait state");
  return ZT_SUCCESS;
}

// Sends no answer and leaves the status alone. The aborted state is final: a success or failure
// set by a later answer does not replace it.
zt_status_code VersionFlow::abort() {
  set_flow_state(FLOW_ABORTED);
  logger->debug(instance_name + ": flow is in abort state");
  end_time = std::chrono::steady_clock::now();
  return ZT_SUCCESS;
}

// Despite the name this is elapsed time in milliseconds: 1.5 seconds between init and the answer
// gives 1500. It is meaningful only after init and then answer or abort have run.
uint32_t VersionFlow::get_cycles() {
  logger->debug(instance_name + ": compute total flow execution time");
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end_time - start_time).count());
}

// On false the request has already been answered and the status set, so the caller must return at
// once and not send a second answer.
bool VersionFlow::read_client_version(zt_version& version, const char* failure_text) {
  // A missing payload is passed as a null source of size 0 and so takes the same path as one that
  // is too short.
  const zt_status_code copied = tvx_memcpy(&version, sizeof(version), payload ? payload->data() : nullptr,
                                           payload ? payload->size() : 0, sizeof(version));
  if (copied == ZT_SUCCESS) return true;
  logger->error(failure_text, copied);
  // A short request is the client's fault: it gets an answer, not a time-out.
  status = ZT_INVALID_VALUE;
  answer(ZT_INVALID_VALUE, nullptr);
  // The answer above has already set this state; setting the same state again is ignored without a
  // warning.
  set_flow_state(FLOW_FAILURE);
  return false;
}

// Returns what the client's send gave, or ZT_INTERNAL_ERROR when there is no request or no client
// to send to. State and end time are set in either case, so the flow still comes to an end.
zt_status_code VersionFlow::answer(uint32_t answer_status, std::shared_ptr<std::vector<uint8_t>> bytes) {
  zt_status_code sent = ZT_INTERNAL_ERROR;
  if (req) {
    auto header = make_response(*req, answer_status);
    // The size has to be read before the bytes are moved into the send below.
    header->payload_size = bytes ? bytes->size() : 0;
    if (client) sent = static_cast<zt_status_code>(client->send_response(header, std::move(bytes)));
  }
  // A version mismatch is a verdict, not a breakdown: the check did its work, so the flow counts
  // as successful although the client is told no.
  set_flow_state(answer_status == ZT_SUCCESS || answer_status == ZT_CLIENT_VERSION_MISMATCH ? FLOW_SUCCESS
                                                                                            : FLOW_FAILURE);
  end_time = std::chrono::steady_clock::now();
  return sent;
}

// Turns names into product types first, since the answer carries numbers only. Without a device
// manager each record is sent as INVALID_PRODUCT and keeps its version.
zt_status_code VersionFlow::answer_list(const Records& records) {
  logger->debug("prod_count:", records.size());
  std::vector<std::pair<int32_t, zt_version>> typed;
  typed.reserve(records.size());
  for (const auto& [name, version] : records)
    typed.emplace_back(device_manager ? device_manager->get_product_type(name) : INVALID_PRODUCT, version);
  auto bytes = pack_product_versions(typed);
  if (!bytes) {
    logger->error("tvx_memcpy failed to copy product versions, status:", common_utils::kCopyDestinationTooSmall);
    status = ZT_INTERNAL_ERROR;
    answer(ZT_INTERNAL_ERROR, nullptr);
    // The caller gets the packing failure here, not the result of sending the error answer.
    return status;
  }
  return answer(ZT_SUCCESS, std::move(bytes));
}

ClientVersionValidateFlow::ClientVersionValidateFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                                     Payload payload,
                                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                                     std::shared_ptr<IFlow> parent, uint64_t id,
                                                     std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : VersionFlow(logger::LoggerFactory::make("ClientVersionValidateFlow"), instance_name, std::move(req),
                  std::move(payload), std::move(client), std::move(parent), id, CLIENT_VERSION_VALIDATE_FLOW,
                  std::move(device_manager)) {}

// The verdict reaches the client in the answer's status only; the return value is ZT_SUCCESS for a
// mismatch too.
zt_status_code ClientVersionValidateFlow::finish() {
  zt_version version{};
  if (!read_client_version(version, "tvx_memcpy failed")) return status;
  // The unary plus promotes small integer fields to int, so that they are logged as numbers and
  // not as characters.
  logger->debug("client with version", +version.major, ".", +version.minor, ".", +version.patch, ".",
                +version.patch_minor, "under validation");
  const auto& supported = device_manager ? device_manager->get_supported_version_map() : kNoSupportedVersions;
  const auto it = supported.find("client_lib");
  // No device manager and a table without a client_lib entry both lead to an empty list, which
  // is_version_compatible then judges.
  const std::vector<zt_version> listed = it == supported.end() ? std::vector<zt_version>{} : it->second;
  uint32_t verdict = ZT_SUCCESS;
  if (!versioning::is_version_compatible(listed, version)) {
    logger->error(instance_name + ": client version is not supported");
    verdict = ZT_CLIENT_VERSION_MISMATCH;
  }
  answer(verdict, nullptr);
  return ZT_SUCCESS;
}

SupportedVersionsFlow::SupportedVersionsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                             Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                             std::shared_ptr<IFlow> parent, uint64_t id,
                                             std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : VersionFlow(logger::LoggerFactory::make("SupportedVersionsFlow", "SupportedVersionsFlow_" + std::to_string(id)),
                  instance_name, std::move(req), std::move(payload), std::move(client), std::move(parent), id,
                  SUPPORTED_VERSIONS_FLOW, std::move(device_manager)) {}

// Does not read the request payload. A product with several supported versions yields one record
// for each, so a name with three versions fills three of the 255 places.
zt_status_code SupportedVersionsFlow::finish() {
  Records records;
  const auto& supported = device_manager ? device_manager->get_supported_version_map() : kNoSupportedVersions;
  for (const auto& [name, versions] : supported)
    for (const auto& version : versions) records.emplace_back(name, version);
  status = answer_list(records);
  return status;
}

CurrentVersionsFlow::CurrentVersionsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                         Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent, uint64_t id,
                                         std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : VersionFlow(logger::LoggerFactory::make("CurrentVersionsFlow", "CurrentVersionFlow_" + std::to_string(id)),
                  instance_name, std::move(req), std::move(payload), std::move(client), std::move(parent), id,
                  CURRENT_VERSIONS_FLOW, std::move(device_manager)) {}

// Needs the client's version because the daemon's table may lack one for client_lib; the client's
// own then completes the list.
zt_status_code CurrentVersionsFlow::finish() {
  zt_version version{};
  if (!read_client_version(version, "tvx_memcpy failed to copy client version data, status:")) return status;
  logger->debug("client with", +version.major, ".", +version.minor, ".", +version.patch, ".", +version.patch_minor,
                "connected");
  // The ordered map puts the records in name order and holds each name once.
  std::map<std::string, zt_version> current;
  // Products without an installed version are left out of the answer.
  for (const auto& [name, installed] : device_manager ? device_manager->get_current_version_map() : kNoCurrentVersions)
    if (installed) current.emplace(name, *installed);
  current.emplace("client_lib", version);  // an entry of the table's own stays
  answer_list(Records(current.begin(), current.end()));
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::flows
