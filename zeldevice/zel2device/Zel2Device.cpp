/*
 * Drives one chip through a shared IZelIO backend in two separate ways. On the direct path
 * load_model reserves a block, records it by model id, writes the sections and reads them back;
 * infer then looks up the record, programs the engine's registers and polls a packet id until the
 * commands have run. On the task path submit queues inference flows, a submitter task begins them
 * and passes them through a second queue to a waiter task, which waits for them and finishes them.
 * The task path needs init and then run, which the constructor that takes ready-made components
 * covers by itself.
 */
#include "Zel2Device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>


namespace tvx::wox::zeldevice::zel2device {

namespace {

// The device model's unit loggers, made while the program starts as every
// unit's logger is, so that a per-logger level in the configuration finds them.
const std::shared_ptr<logger::LoggerFacade> model_logger = logger::LoggerFactory::make("zel2_device_model");
const std::shared_ptr<logger::LoggerFacade> device_model_logger = logger::LoggerFactory::make("zel2device_model");

using namespace std::chrono_literals;

constexpr auto WAIT_STEP = 10ms;
constexpr auto WAIT_LIMIT = 1s;

// Sleeps up to the limit in short steps, leaving early once the task is told
// to stop or the condition holds.
template <typename Done>
void wait_a_while(const std::shared_ptr<concurrent::Task<int>>& task, Done&& done) {
  // waited adds up the planned sleeps, not clock time: at most 100 steps of 10 ms, which can last
  // somewhat longer than a second. The tests come before the first sleep, so a condition that
  // already holds costs no delay.
  for (auto waited = 0ms; waited < WAIT_LIMIT && !task->is_aborted() && !done(); waited += WAIT_STEP)
    std::this_thread::sleep_for(WAIT_STEP);
}

// Gives an area of the window back when the inference leaves, however it leaves.
class AreaGuard {
 public:
  AreaGuard(MemoryWindow& window, std::optional<uint64_t> addr) : window_(window), addr_(addr) {}
  ~AreaGuard() {
    if (addr_) window_.free(*addr_);
  }
  // A copy would free the same address twice, and the second time the area could already belong to
  // another holder.
  AreaGuard(const AreaGuard&) = delete;
  AreaGuard& operator=(const AreaGuard&) = delete;

 private:
  MemoryWindow& window_;
  std::optional<uint64_t> addr_;
};

}  // namespace

// Makes the chip's parts but no queues or tasks; until init has run, submit refuses items, and
// run, stop and wait do nothing. The indices 0 to 3 must fit the kind of processor, since boot
// returns false for one that its kind does not start.
Zel2Device::Zel2Device(std::shared_ptr<IZelIO> io_in)
    : io(std::move(io_in)), logger_(logger::LoggerFactory::make("Zel2Device")) {
  mcp0 = std::make_shared<mcp_common::MCP>(io, 0);
  mcp1 = std::make_shared<mcp_common::MCP>(io, 1);
  vpu0 = std::make_shared<vpu_common::VPU>(io, 2);
  vpu1 = std::make_shared<vpu_common::VPU>(io, 3);
  hif = std::make_shared<hif::HIF>(io);
  ipcu = std::make_shared<ipcu::IPCU>(io);
  tse = std::make_shared<tse::TSE>(io);
}

Zel2Device::Zel2Device(std::shared_ptr<IZelIO> io_in, std::shared_ptr<mcp_common::MCP> mcp0_in,
                       std::shared_ptr<mcp_common::MCP> mcp1_in, std::shared_ptr<vpu_common::VPU> vpu0_in,
                       std::shared_ptr<vpu_common::VPU> vpu1_in, std::shared_ptr<hif::HIF> hif_in,
                       std::shared_ptr<ipcu::IPCU> ipcu_in, std::shared_ptr<tse::TSE> tse_in,
                       std::optional<std::shared_ptr<AuxBoard>> aux_board_in)
    : io(std::move(io_in)),
      mcp0(std::move(mcp0_in)),
      mcp1(std::move(mcp1_in)),
      vpu0(std::move(vpu0_in)),
      vpu1(std::move(vpu1_in)),
      hif(std::move(hif_in)),
      ipcu(std::move(ipcu_in)),
      tse(std::move(tse_in)),
      aux_board(std::move(aux_board_in)),
      logger_(logger::LoggerFactory::make("Zel2Device")) {
  // The queues have to exist before make_tasks, whose lambdas copy the queue pointers, and the
  // tasks before run, which starts them.
  infer_req_queue = make_queue("infer_req_queue");
  running_infer_req_queue = make_queue("running_infer_req_queue");
  make_tasks(false);
  run();
}

Zel2Device::~Zel2Device() {
  // The tasks hold only the queues; told to stop, they end on their own.
  if (submitter) submitter->abort();
  if (waiter) waiter->abort();
}

zt_status_code Zel2Device::reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) {
  return io->reg_read(addr, value, ctx);
}

// A register that really holds 0xFFFFFFFF looks the same as a failed read; reg_read tells the two
// apart by its status.
uint32_t Zel2Device::reg_read_value(uint64_t addr, const ContextPtr& ctx) {
  uint32_t value = 0;
  return reg_read(addr, value, ctx) == ZT_SUCCESS ? value : 0xFFFFFFFFu;
}

zt_status_code Zel2Device::reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) {
  return io->reg_write(addr, value, ctx);
}

zt_status_code Zel2Device::buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  return io->buf_read(addr, buf, size, ctx);
}

zt_status_code Zel2Device::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  return io->buf_write(addr, buf, size, ctx);
}

// The id is the register's low five bits in decimal, from "0" to "31": a value of 0xE7 gives "7".
// Each call reads the register again and overwrites strap_id.
std::string Zel2Device::get_strap_id() {
  const uint32_t value = io->reg_read(STRAP_REGISTER, ContextPtr{});
  strap_id = fmt::format("{:d}", value & 0x1F);
  return strap_id;
}

// The range may end exactly at the upper bound: 0xBFFFF000 with size 0x1000 is inside, with size
// 0x1001 it is not.
bool Zel2Device::is_ddr_range(uint64_t addr, uint32_t size) {
  return addr >= 0x80000000ull && addr + size <= 0xC0000000ull;
}

std::shared_ptr<Zel2Device::FlowQueue> Zel2Device::make_queue(const std::string& name) {
  return FlowQueue::make(name);
}

// ---- tasks

void Zel2Device::make_tasks(bool wait_for_running) {
  // The lambdas capture these local copies and not the device object, so a task that is still
  // ending after the device is destroyed touches only queues that it keeps alive itself.
  auto in = infer_req_queue;
  auto running = running_infer_req_queue;
  submitter = TaskT::make("inference_submitter", [in, running, wait_for_running](TaskT::Ptr task, int) {
    while (!task->is_aborted()) {
      task->advance();
      // An empty result leads back to the loop head, where an abort is noticed even if no work
      // arrives.
      auto item = in->tpop();
      if (!item) continue;
      // The two modes differ in order. Here an item is begun before the waiter can see it; in the
      // other branch it is queued first, so the waiter may already be in wait while begin runs.
      if (wait_for_running) {
        // One item at a time: the next starts once the waiter took the last, or after a second.
        wait_a_while(task, [&running] { return running->empty(); });
        (*item)->begin();
        running->push(*item);
      } else {
        running->push(*item);
        (*item)->begin();
      }
    }
  });
  waiter = TaskT::make("inference_waiter", [running](TaskT::Ptr task, int) {
    // An abort is seen only between items: the one in hand is still waited for and finished, while
    // those left in the queue are not taken.
    while (!task->is_aborted()) {
      task->advance();
      auto item = running->tpop();
      if (!item) {
        // The condition never holds, so this is a pause of about a second that only an abort cuts
        // short. An item queued just after the empty pop is picked up when the pause ends.
        wait_a_while(task, [] { return false; });
        continue;
      }
      (*item)->wait();
      (*item)->finish();
    }
  });
}

// Replaces the queues and tasks without stopping earlier ones, so a device that is already running
// needs stop and wait first. Items in the old queues do not move over.
int32_t Zel2Device::init() {
  infer_req_queue = make_queue("infer_req_queue");
  running_infer_req_queue = make_queue("running_infer_req_queue");
  make_tasks(true);
  return 0;
}

// Returns 0 even when init has not run and there is nothing to start.
int32_t Zel2Device::run() {
  if (submitter) submitter->run(0);
  if (waiter) waiter->run(0);
  return 0;
}

int32_t Zel2Device::stop() {
  if (submitter) submitter->abort();
  if (waiter) waiter->abort();
  return 0;
}

// Call stop first: the task loops end only on an abort, so without one this blocks. Tasks that
// were not made, or whose completion is not valid, are skipped.
int32_t Zel2Device::wait() {
  for (const auto& task : {submitter, waiter}) {
    if (!task) continue;
    auto done = task->get_completion();
    if (done.valid()) done.wait();
  }
  return 0;
}

// A null item fails the cast as well and is refused. True means only that the flow is queued;
// after init but before run it stays there until the tasks start.
bool Zel2Device::submit(std::shared_ptr<lb::WorkItem> item) {
  auto flow = std::dynamic_pointer_cast<flows::BaseInferenceFlow>(item);
  if (!flow) {
    logger_->warn("work item is not an inference flow");
    return false;
  }
  if (!infer_req_queue) {
    logger_->warn("no inference queue: init has not run");
    return false;
  }
  infer_req_queue->push(std::move(flow));
  return true;
}

// ---- models

zt_status_code Zel2Device::load_model(std::span<const uint8_t> buffer) {
  logger_->info(fmt::format("incoming model buf size: {:d}", buffer.size()));
  if (buffer.empty()) return ZT_MODEL_INVALID_MODEL_FILE;
  std::string why;
  // The header's spans point into buffer, which is why the sections are written within this call
  // and the record keeps only sizes and addresses.
  const auto header = ModelHeader::read(buffer, why);
  if (!header) {
    logger_->error(why);
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  // The id is the crc field of the file, so loading the same file again succeeds without touching
  // the device. To place it afresh it has to be unloaded first.
  if (models.contains(header->model_id)) {
    logger_->warn("model already loaded to device");
    return ZT_SUCCESS;
  }
  logger_->info(fmt::format("final tse desc info:- qid :{:#x}, pkid :{:#x}, cmdid :{:#x}", header->qid,
                            header->pkid, header->cmdid));
  logger_->info(fmt::format("ip_size: {:#x}, op_size: {:#x}", header->ip_size, header->op_size));

  model::ModelParams params;
  params.qpcmds_size = header->qpcmds.size();
  params.ip_size = header->ip_size;
  params.op_size = header->op_size;
  params.qp_size = header->cmd_stream.size();
  params.kernel_lib_size = header->kernel_lib.size();
  params.vpu_kernel_lib_size = header->vpu_kernel_lib.size();
  params.weights_size = header->weights.size();
  params.params_size = header->params.size();
  params.scratch_size = SCRATCH_SIZE;
  params.vpu_params_size = header->vpu_params.size();
  params.qid = header->qid;
  params.cmdid = header->cmdid;
  params.pkid = header->pkid;
  // The block holds every area the record lays out, the scratch and one input and output included.
  const auto base = window_.alloc_model(model::Model::extent(params));
  if (!base) {
    logger_->error("couldn't fetch contiguous memory space in device");
    return ZT_MODEL_LOAD_FAILURE;
  }
  logger_->info(fmt::format("ddr base addr: {:#x}", *base));
  params.base_addr = *base;
  auto record = std::make_shared<model::Model>(params);
  models.insert(header->model_id, record);

  if (const auto failed = place_sections(*header, *record)) {
    logger_->error(fmt::format("model integrity check failed for {}", *failed));
    // Never placed: a later load must not find it.
    models.erase(header->model_id);
    // The window finds an area by its start address, so the base alone gives back the whole block.
    window_.free(*base);
    return ZT_MODEL_LOAD_FAILURE;
  }
  return ZT_SUCCESS;
}

std::optional<std::string> Zel2Device::place_sections(const ModelHeader& header, const model::Model& record) {
  const struct {
    const char* name;
    std::span<const uint8_t> bytes;
    uint64_t addr;
  } sections[] = {
      {"qpcmds", header.qpcmds, record.qpcmds_addr},
      {"kernel_lib", header.kernel_lib, record.kernel_lib_addr},
      {"vpu_kernel_lib", header.vpu_kernel_lib, record.vpu_kernel_lib_addr},
      {"weights", header.weights, record.weights_addr},
      {"params", header.params, record.params_addr},
      {"vpu_params", header.vpu_params, record.vpu_params_addr},
  };
  // All sections are written before the first is read back, so the comparison also catches a later
  // write that damaged an earlier section. The write results are not looked at here; a write that
  // did not take effect shows up as a mismatch, and the name of the first section that differs is
  // returned.
  for (const auto& s : sections) buf_write(s.addr, s.bytes.data(), s.bytes.size(), {});
  for (const auto& s : sections) {
    std::vector<uint8_t> back(s.bytes.size());
    if (buf_read(s.addr, back.data(), back.size(), {}) != ZT_SUCCESS ||
        !std::equal(back.begin(), back.end(), s.bytes.begin()))
      return s.name;
    logger_->info(fmt::format("model integrity check passed for {}, addr - {:#x}, size - {}", s.name, s.addr,
                              s.bytes.size()));
  }
  return std::nullopt;
}

zt_status_code Zel2Device::unload_model(uint32_t model_id) {
  // extract also removes the record, so a second unload of the same id finds none and frees
  // nothing. No inference may still be using the model, because its block can be handed out again
  // right after the free.
  const auto record = models.extract(model_id);
  if (!record) {
    logger_->error("model not found");
    return ZT_MODEL_INVALID_HANDLE;
  }
  window_.free((*record)->base_addr);
  return ZT_SUCCESS;
}

// ---- inference

zt_status_code Zel2Device::poll_pkid(uint64_t addr, uint32_t expected, bool log_each) {
  uint32_t value = 0;
  for (uint32_t polls = 0; polls < PKID_POLLS; ++polls) {
    if (const auto status = reg_read(addr, value, {}); status != ZT_SUCCESS) return status;
    if (value == expected) return ZT_SUCCESS;
    if (log_each) logger_->info(fmt::format("pkid : rdAddr-> {:#x}, rdVal-> {:#x}", addr, value));
  }
  logger_->error(fmt::format("pkid : rdAddr-> {:#x} still {:#x}, not {:#x}", addr, value, expected));
  return ZT_INFER_TIME_OUT;
}

// Input and output go to fresh areas of the window, not to the record's ip_addr and op_addr. Calls
// share the engine's ports and base registers and nothing here locks them, so callers must run one
// inference at a time on a device.
zt_status_code Zel2Device::infer(uint32_t model_id, std::span<const uint8_t> input, std::span<uint8_t> output) {
  const auto found = models.at(model_id);
  if (!found) {
    logger_->warn("model not found");
    return ZT_MODEL_INVALID_HANDLE;
  }
  const model::Model& m = **found;
  // Larger buffers are accepted: just the model's ip_size bytes are sent and op_size bytes filled
  // in.
  if (input.size() < m.ip_size || output.size() < m.op_size) {
    logger_->error("input or output smaller than the model's");
    return ZT_MODEL_INVALID_PARAMS;
  }
  const auto ip_area = window_.alloc_input(m.ip_size);
  // Built before the check because a guard without an address frees nothing; from here on every
  // return gives the area back.
  const AreaGuard ip_guard(window_, ip_area);
  if (!ip_area) {
    logger_->error("no space to load inputs");
    return ZT_MODEL_INVALID_PARAMS;
  }
  const auto op_area = window_.alloc_output(m.op_size);
  const AreaGuard op_guard(window_, op_area);
  if (!op_area) {
    logger_->error("no space to load output");
    return ZT_MODEL_INVALID_PARAMS;
  }
  buf_write(*ip_area, input.data(), m.ip_size, {});

  // The start packet resets the model's queue; the engine is idle once its packet id reads 0.
  const auto qid = static_cast<uint8_t>(m.qid);
  const auto start = tse::desc_words(tse::TSE::make_desc(static_cast<uint8_t>(m.cmdid), qid, 0, 0, 0));
  // A stream's port is 16 bytes from the next and its packet id register 4 bytes: qid 3 uses
  // offsets 48 and 12. All eight words go to the same port address, so their order is what gives
  // them meaning.
  for (uint32_t word : start) reg_write(TSE_QUEUE_PORTS + 16ull * qid, word, {});
  const uint64_t pkid_addr = TSE_PKID_REGISTERS + 4ull * qid;
  // Without this wait the last poll could match the packet id that an earlier run of the same
  // model left behind.
  if (const auto status = poll_pkid(pkid_addr, 0, true); status != ZT_SUCCESS) return status;
  logger_->info("last qid from cmd stream has been resetted");

  // The commands are fetched through the stream STREAM_QID, while completion is watched on the
  // queue of the model's final descriptor.
  const auto desc = tse::TSE::make_desc(STREAM_CMDID, STREAM_QID, STREAM_PKID, m.qpcmds_addr,
                                        static_cast<uint32_t>(m.qpcmds_size));
  logger_->info("bin allocated addresses: ");
  logger_->info(fmt::format("\t qpcmds_addr: {:#x}", m.qpcmds_addr));
  logger_->info(fmt::format("\t kernel_lib_addr: {:#x}", m.kernel_lib_addr));
  logger_->info(fmt::format("\t weights_addr: {:#x}", m.weights_addr));
  logger_->info(fmt::format("\t ip_ddr_addr: {:#x}", *ip_area));
  logger_->info(fmt::format("\t params_addr: {:#x}", m.params_addr));
  logger_->info(fmt::format("\t out_ddr_addr: {:#x}", *op_area));
  logger_->info(fmt::format("\t scratch addr : some random addr here: {:#x}", m.scratch_addr));
  logger_->info(fmt::format("\t vpu_params_addr: {:#x}", m.vpu_params_addr));

  const uint64_t bases[] = {0,        m.kernel_lib_addr, m.weights_addr,   *ip_area,
                            m.params_addr, *op_area,     m.scratch_addr,   m.vpu_params_addr};
  // Slot k takes the register pair at 8k, low word first: the weights in slot 2 go to offsets 16
  // and 20. A high word of 0 fits areas below 4 GiB, as in the window's default range. The order
  // of the table is the slot number, so entries must not be moved.
  for (uint64_t k = 0; k < std::size(bases); ++k) {
    reg_write(TSE_BASE_REGISTERS + 8 * k, static_cast<uint32_t>(bases[k]), {});
    reg_write(TSE_BASE_REGISTERS + 8 * k + 4, 0, {});
  }
  // Comes after the base registers, because the engine takes the descriptor as soon as its last
  // word arrives and the commands rely on those bases.
  for (uint32_t word : tse::desc_words(desc)) reg_write(TSE_QUEUE_PORTS + 16ull * STREAM_QID, word, {});
  // The words pushed above start the stream; this call only has the queue id checked, and its
  // result is not used.
  tse->submit(desc);

  const auto done = poll_pkid(pkid_addr, static_cast<uint32_t>(m.pkid), false);
  if (done != ZT_SUCCESS) return done;
  logger_->info(fmt::format("pkid : rdAddr-> {:#x}, rdVal-> {:#x}", pkid_addr, static_cast<uint32_t>(m.pkid)));
  logger_->info("command stream execution completed");

  // Read only after the packet id has matched, when the stream has run; on a timeout the caller's
  // output stays untouched.
  if (const auto status = buf_read(*op_area, output.data(), m.op_size, {}); status != ZT_SUCCESS) return status;
  logger_->info("infer_req success");
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::zeldevice::zel2device
