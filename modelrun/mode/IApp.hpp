/*
 * Declares the abstract contract of an application together with the concurrent tables it hands
 * out. Callers work through IApp pointers: they connect, build endpoint groups and load models,
 * then read the results through the getters. The tables travel as shared pointers, while session,
 * descriptor, endpoints and models are raw pointers that carry no ownership in their type.
 */
#pragma once
// The interface of every modelrun application, in slot order: main drives
// the first five steps; the base application implements the rest.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "concurrent/Map.hpp"
#include "config/ModelrunParameters.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::mode {

// The per-model tables, keyed by the model key of the configuration.
using EpHandleMap = concurrent::Map<uint64_t, zt_endpoint*>;
using ModelHandleMap = concurrent::Map<uint64_t, zt_model*>;
using EpArrayMap = concurrent::Map<uint64_t, zt_endpoint**>;
using NamedModelHandleMap = concurrent::Map<uint64_t, std::map<std::string, zt_model*>>;
using BlobNameMap = concurrent::Map<uint64_t, std::vector<std::string>>;
using NamedBlobNameMap = concurrent::Map<uint64_t, std::map<std::string, std::vector<std::string>>>;
using EndpointGroupMap = concurrent::Map<uint64_t, std::vector<std::string>>;

// Declaration order sets the virtual table layout on common ABIs, so adding or moving a method
// means rebuilding implementers and callers together.
class IApp {
 public:
  virtual int init() = 0;
  virtual int run() = 0;
  virtual const std::string& get_instance_name() const = 0;
  virtual int wait() = 0;
  virtual int exit() = 0;
  // Virtual, so deleting through an IApp pointer also runs the derived destructor.
  virtual ~IApp() = default;
  virtual zt_status_code connect() = 0;
  // Holds a place in the order; BaseApp implements it as an empty body.
  virtual void reserved_slot() = 0;
  virtual zt_status_code wait_for_active_device(zt_endpoint* endpoint) = 0;
  virtual void set_end_point_list() = 0;
  virtual void create_endpoint_group() = 0;
  virtual zt_status_code load_models() = 0;
  virtual void host_stats() = 0;
  virtual int32_t get_ep_count() const = 0;
  virtual std::shared_ptr<EpHandleMap> get_ep_handle() = 0;
  virtual std::shared_ptr<ModelHandleMap> get_model_handle() = 0;
  virtual std::shared_ptr<BlobNameMap> get_input_blob_names() = 0;
  virtual std::shared_ptr<BlobNameMap> get_output_blob_names() = 0;
  virtual zt_session* get_telvix_proxy_session() const = 0;
  virtual zt_shm_descriptor* get_shm_descriptor() const = 0;
  virtual std::string get_ip_address() const = 0;
  virtual std::string get_sock_file() const = 0;
  virtual int64_t get_port() const = 0;
  virtual std::shared_ptr<EndpointGroupMap> get_endpoint_group() = 0;
  virtual void init_stats() = 0;
  virtual std::vector<std::string> initialize_output_blob_names(const zt_model* model) = 0;
  virtual std::vector<std::string> initialize_input_blob_names(const zt_model* model) = 0;
  // Count first, then the start of the array; BaseApp starts with 0 and null.
  virtual std::pair<int32_t, zt_endpoint*> get_active_endpoint_list() const = 0;
  virtual bool zt_shmfd_unregister(zt_shm_descriptor* descriptor) = 0;
  // BaseApp starts from ZT_SUCCESS, so this value alone does not prove that connect has run.
  virtual zt_status_code get_connect_status() const = 0;
  virtual config::ModelrunParameters* get_config() const = 0;
};

}  // namespace tvx::wox::modelrun::mode
