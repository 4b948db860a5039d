/*
 * Spreads host requests over a fixed set of processors: an indexed call is checked by at and
 * handed to one processor, which queues the request and works on it in its own threads. Call init,
 * then run: submitting before init throws, and requests queued between the two wait until run
 * starts the tasks.
 */
#include "runner/DeviceRunner.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "runner/RequestProcessor.hpp"

namespace tvx::wox::runner {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("DeviceRunner");

}  // namespace

DeviceRunner::DeviceRunner(std::string name, int32_t request_processor_count)
    : name(std::move(name)), logger(L) {
  logger->trace("Runner::Runner()");
  if (request_processor_count <= 0) {
    logger->critical(fmt::format("{},invalid request_processor_count {}", this->name, request_processor_count));
    return;
  }
  for (int32_t i = 0; i < request_processor_count; ++i)
    processors.push_back(std::make_shared<RequestProcessor>(this->name + std::to_string(i)));
}

DeviceRunner::~DeviceRunner() { stop(); }

// IRequestProcessor has no stop of its own, so the cast finds the processors that offer one. A
// repeated call does nothing more, since a RequestProcessor acts on its first stop only.
void DeviceRunner::stop() {
  for (const auto& processor : processors)
    if (auto stoppable = std::dynamic_pointer_cast<utils::Stoppable>(processor)) stoppable->stop();
}

IRequestProcessor& DeviceRunner::at(uint32_t index) const {
  if (index >= processors.size())
    throw std::out_of_range(
        fmt::format("{}: request processor {} of {} does not exist", name, index, processors.size()));
  return *processors[index];
}

void DeviceRunner::init() {
  for (const auto& processor : processors) processor->init();
}

void DeviceRunner::run() {
  for (const auto& processor : processors) processor->run();
}

// The processors' tasks keep running after this; stop is what ends them.
void DeviceRunner::exit() {
  for (const auto& processor : processors) processor->exit();
}

void DeviceRunner::submit(uint32_t index, std::shared_ptr<IRequest> request) {
  logger->trace("submit");
  at(index).submit(std::move(request));
}

void DeviceRunner::wait_and_submit(uint32_t index, std::shared_ptr<IRequest> request) {
  logger->trace("submit_and_wait");
  at(index).wait_and_submit(std::move(request));
}

// Does not block the caller: the processor queues a barrier behind the request, which holds back
// later requests instead.
void DeviceRunner::submit_and_wait(uint32_t index, std::shared_ptr<IRequest> request) {
  logger->trace("submit_and_wait");
  at(index).submit_and_wait(std::move(request));
}

void DeviceRunner::wait_for_all_and_submit(uint32_t index, std::shared_ptr<IRequest> request) {
  logger->trace("submit_and_wait_for_all");
  // Resolved first, so that a bad index throws without waiting for the queues.
  IRequestProcessor& processor = at(index);
  wait_for_all_queues();
  processor.submit(std::move(request));
}

void DeviceRunner::submit_and_wait_for_all(uint32_t index, std::shared_ptr<IRequest> request) {
  logger->trace("submit_and_wait_for_all");
  at(index).submit(std::move(request));
  wait_for_all_queues();
}

void DeviceRunner::wait_for_queue_completion(uint32_t index) { at(index).wait_for_queue_completion(); }

// The queues are drained in turn, so a processor already passed may have new work by the time the
// last one is empty.
void DeviceRunner::wait_for_all_queues() {
  for (const auto& processor : processors) processor->wait_for_queue_completion();
}

}  // namespace tvx::wox::runner
