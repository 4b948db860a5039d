#pragma once
// What every modelrun application stands on: the proxy session and its
// shared-memory descriptor, the endpoint list, one endpoint group and loaded
// model per configured model with their blob names, the statistics
// registration and the version tables.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger/Logger.hpp"
#include "mode/IApp.hpp"
#include "mode/TokenSampling.hpp"
#include "table/DataTable.hpp"

namespace tvx::wox::modelrun::mode {

class BaseApp : public IApp, public std::enable_shared_from_this<BaseApp> {
 public:
  BaseApp(std::string instance_name, config::ModelrunParameters* params);
  ~BaseApp() override;
  BaseApp(const BaseApp&) = delete;
  BaseApp& operator=(const BaseApp&) = delete;

  int init() override { return 0; }
  int run() override { return 0; }
  const std::string& get_instance_name() const override { return instance_name_; }
  int wait() override { return 0; }
  // Unregisters the shared memory and frees the endpoint arrays and groups
  // this application made itself; what it received through the guards stays
  // with the application that lent it.
  int exit() override;
  // After the session has closed, the proxy holds no registration: the
  // descriptor record is only the library's memory, freed here once.
  void forget_closed_shm();
  zt_status_code connect() override;
  void reserved_slot() override {}
  zt_status_code wait_for_active_device(zt_endpoint* endpoint) override;
  void set_end_point_list() override;
  void create_endpoint_group() override;
  zt_status_code load_models() override;
  void host_stats() override {}
  int32_t get_ep_count() const override { return ep_count_; }
  std::shared_ptr<EpHandleMap> get_ep_handle() override { return ep_handles_; }
  std::shared_ptr<ModelHandleMap> get_model_handle() override;
  std::shared_ptr<BlobNameMap> get_input_blob_names() override { return input_blob_names_; }
  std::shared_ptr<BlobNameMap> get_output_blob_names() override { return output_blob_names_; }
  zt_session* get_telvix_proxy_session() const override { return session_; }
  zt_shm_descriptor* get_shm_descriptor() const override { return shm_; }
  std::string get_ip_address() const override { return ip_address_; }
  std::string get_sock_file() const override { return sock_file_; }
  int64_t get_port() const override { return port_; }
  std::shared_ptr<EndpointGroupMap> get_endpoint_group() override { return endpoint_group_; }
  void init_stats() override;
  std::vector<std::string> initialize_output_blob_names(const zt_model* model) override;
  std::vector<std::string> initialize_input_blob_names(const zt_model* model) override;
  std::pair<int32_t, zt_endpoint*> get_active_endpoint_list() const override { return {ep_count_, ep_list_}; }
  bool zt_shmfd_unregister(zt_shm_descriptor* descriptor) override;
  zt_status_code get_connect_status() const override { return connect_status_; }
  config::ModelrunParameters* get_config() const override { return params_; }

  // The guards hand another application's session, groups or shared memory
  // to this one; each keeps a value already held.
  void set_proxy_session_guard(zt_session* session);
  void set_ep_handles_guard(std::shared_ptr<EpHandleMap> ep_handles);
  void set_shm_descriptor_guard(zt_shm_descriptor* descriptor);
  // The three guards in turn, for an application that works on another's
  // session, endpoint groups and shared memory.
  void borrow_from(zt_session* session, std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* descriptor);
  // False once a session came through the guard: its lender closes it.
  bool owns_proxy_session() const { return !session_lent_; }

  void set_llm_context(void* context) { llm_context_ = context; }
  bool shmfd_register();
  double get_llm_metric() const { return model_load_time_ms_; }
  std::shared_ptr<NamedBlobNameMap> get_shared_member_a() { return input_blob_names_llm_; }
  std::shared_ptr<NamedBlobNameMap> get_shared_member_b() { return output_blob_names_llm_; }
  std::shared_ptr<NamedModelHandleMap> get_llm_model_handles();
  bool compare_dram_model_size();
  float get_endpoint_temperature(zt_endpoint* group);
  void print_model_info(const zt_model* model);
  void print_version_table(const zt_product_version* versions, uint8_t count, const std::string& title);

  // The drafts reference file, a JSON array of {"prompt", "output"} objects:
  // the stored tokens of the first entry for the prompt, or none.
  static std::vector<int32_t> load_draft_tokens(const std::string& path, const std::string& prompt);
  // Appends the tokens to the prompt's entry (or adds one) and replaces the
  // file through a temporary one, so a stop never leaves it half written.
  static bool store_draft_tokens(const std::string& path, const std::string& prompt,
                                 const std::vector<int32_t>& tokens);

  static std::string get_endpoint_state_name(int32_t state);
  static std::string get_version_component_name(int32_t component);
  // "major.minor.patch.patch_minor" in decimal.
  static std::string version_text(const zt_version& version);

  const SamplingSettings& sampling_settings() const { return sampling_; }
  // The next token by the sampling settings; `scores` takes the penalties.
  int32_t sample_next_token(std::vector<int32_t>& scores, std::vector<int64_t> history, int32_t eos_token_id) const;
  // The process-wide expected-token (draft) state.
  static std::vector<int32_t> build_draft_input(const std::vector<int32_t>& tokens);
  static void match_draft_tokens(std::vector<int32_t>& tokens);
  static void expand_token(std::vector<int32_t>& tokens, const std::vector<int32_t>& replacement, int32_t value);
  static bool decode_wide_text(std::string& target);
  int32_t get_iterations() const { return iterations_; }
  int32_t get_batch_size() const { return batch_size_; }
  uint64_t get_model_file_size() const { return model_file_size_; }
  const std::vector<std::string>& get_llm_model_names() const { return llm_model_names_; }

  // True once a call answered that the session with the proxy is gone (the
  // daemon went away): the first to see it says so in one line naming the
  // proxy's address, and the runs stop on it with what ran so far counted.
  bool note_session_lost(zt_status_code status) const;
  static bool session_lost() { return session_lost_.load(); }
  // A stop asked by SIGINT or SIGTERM (safe in a signal handler): the runs
  // end as on a lost session, but the models are still unloaded.
  static void request_stop(int signal_number) { stop_signal_.store(signal_number); }
  static int stop_signal() { return stop_signal_.load(); }
  static bool run_stopped() { return session_lost() || stop_signal() != 0; }

  // The switches of wait_for_active_device; nothing in modelrun sets them.
  static std::atomic<bool> wait_armed;
  static std::atomic<bool> wait_enabled;

 protected:
  // The version exchange and the two version tables that every application
  // shows after connecting, logged through the application's own logger;
  // false after the error line of the failed step.
  bool show_versions(logger::LoggerFacade& log);

  template <typename MapT>
  static std::shared_ptr<MapT> make_named_map(const std::string& label);

 private:
  // The model table of the configured application section, or none.
  bool choose_models(config::ModelMap& models) const;
  void add_load_time();
  zt_status_code load_llm(uint64_t key, const config::ModelParameters& model, zt_endpoint* group);
  zt_status_code load_vision(const config::ModelMap& models, const config::ModelParameters& model,
                             zt_endpoint* group);
  zt_status_code load_cnn(uint64_t key, const config::ModelParameters& model, zt_endpoint* group, bool& stop);

  static inline std::atomic<bool> session_lost_{false};
  static inline std::atomic<int> stop_signal_{0};
  zt_status_code connect_status_ = ZT_SUCCESS;
  zt_session* session_ = nullptr;
  zt_endpoint* ep_list_ = nullptr;
  int32_t ep_count_ = 0;
  int32_t iterations_ = 0;
  int32_t batch_size_ = 0;
  std::shared_ptr<EpHandleMap> ep_handles_;
  std::shared_ptr<ModelHandleMap> model_handles_;
  std::shared_ptr<EpArrayMap> array_of_eps_ptr_;
  std::shared_ptr<NamedModelHandleMap> model_handles_llm_;
  std::shared_ptr<BlobNameMap> input_blob_names_;
  std::shared_ptr<NamedBlobNameMap> input_blob_names_llm_;
  std::shared_ptr<BlobNameMap> output_blob_names_;
  std::shared_ptr<NamedBlobNameMap> output_blob_names_llm_;
  zt_shm_descriptor* shm_ = nullptr;
  std::string instance_name_;
  std::string ip_address_;
  int64_t port_ = 0;
  std::string sock_file_;
  void* llm_context_ = nullptr;
  std::shared_ptr<EndpointGroupMap> endpoint_group_;
  config::ModelrunParameters* params_;
  std::shared_ptr<table::DataTable> version_table_;
  std::vector<std::string> llm_model_names_;
  std::chrono::system_clock::time_point load_start_, load_end_;
  double model_load_time_ms_ = 0.0;

  // The first LLM model's settings.
  std::string llm_model_path_, tokenizer_path_, tokenizer_ip_, llava_image_path_;
  bool pre_post_on_mcp_ = false;
  int32_t max_token_number_ = 0, eos_token_id_ = 0, bos_token_id_ = 0, pad_token_id_ = 0;
  std::string cnn_model_path_, llm_input_path_, llm_output_path_, llm_golden_output_path_, model_name_;
  uint64_t model_file_size_ = 0;
  bool prompt_pre_on_mcp_ = false, prompt_post_on_mcp_ = false, token_pre_on_mcp_ = false,
       token_post_on_mcp_ = false, dump_summary_ = false, disable_chat_template_ = false;
  SamplingSettings sampling_{0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

  // Whether exit releases what the guards could have lent.
  bool session_lent_ = false;
  bool ep_handles_lent_ = false;
  bool shm_lent_ = false;
};

}  // namespace tvx::wox::modelrun::mode
