// Decoding of the proxy section: defaults, the rules of each sub-record and
// the messages that explain a refusal.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "TempDir.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"

namespace {

using namespace tvx::wox::conf_mgmnt::proxy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects what the configuration loggers write; they are one-name loggers
// and write through the library's default logger.
class ProxyConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refusals are reported by the decoders' conversion errors, not by the logger limit.
    tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
    // The sink keeps a reference to log_, so it must leave the default logger before the fixture
    // is destroyed; TearDown sees to that.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = spdlog::default_logger()->sinks();
    // The default logger outlives the fixture. Erasing by pointer takes out this fixture's sink
    // alone and leaves the others in place; without it, later tests would write into a destroyed
    // stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  // Converts the whole section at once, so a refusal in a nested record reaches the test as an
  // exception out of as<Proxy>().
  static Proxy decode(const std::string& text) { return YAML::Load(text).as<Proxy>(); }
  std::string log() const { return log_.str(); }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The smallest section that decodes, because a section without an interface is refused. The
// trailing newline lets each test append further keys at the same level.
constexpr const char* kSocket = "interface_socket_file: [/var/run/ztproxy.sock]\n";

TEST_F(ProxyConfigurationTest, SectionWithOnlyASocketTakesEveryDefault) {
  const Proxy p = decode(kSocket);

  EXPECT_FALSE(p.daemon);
  EXPECT_FALSE(p.monitor_observer);
  EXPECT_FALSE(p.on_boot_auto_device_active_power);
  EXPECT_FALSE(p.write_tse_debug_info);
  EXPECT_TRUE(p.enable_stats_logging);
  EXPECT_FALSE(p.firmware_logging_en);
  EXPECT_TRUE(p.vpu_boot_en);
  EXPECT_FALSE(p.err_inj_en);
  EXPECT_EQ(p.thermal_threshold, THERMAL_THRESHOLD_UNCHANGED);
  EXPECT_TRUE(p.mcp_kernel_from_ztm);
  EXPECT_FALSE(p.cnn_model_integrity_check_in_unload_flow);
  EXPECT_TRUE(p.exit_on_no_device);

  EXPECT_EQ(p.inference.inf_timeout_us, 60000000u);
  EXPECT_EQ(p.inference.llm_inf_timeout_us, 90000000u);
  EXPECT_EQ(p.inference.hif_push_timeout_us, 60000000u);
  EXPECT_EQ(p.model_load.model_ld_timeout_us, 150000000);

  // client_type is a pointer; the assertion ends the test here if it is null, before the lines
  // below dereference it.
  ASSERT_TRUE(p.client_manager.client_type);
  EXPECT_EQ(p.client_manager.client_type->cm_type, NORMAL);
  EXPECT_EQ(p.client_manager.client_type->cm_req_threshold, 1000u);
  EXPECT_EQ(p.client_manager.client_type->cm_res_threshold, 1000u);

  // These values come from nested maps that the section does not contain, so they show what the
  // records hold when their map is absent.
  EXPECT_EQ(p.tensor_manager.allocation_strategy, PER_MODEL_BUFFER);
  EXPECT_EQ(p.tensor_manager.preallocated_slots, 3u);
  EXPECT_EQ(p.tensor_manager.alignment_bytes, 4u);
  EXPECT_EQ(p.tensor_manager.padding_size, 0u);
  EXPECT_EQ(p.tensor_manager.thread_sleep_time, 20u);
  EXPECT_EQ(p.tensor_manager.max_trail_count, 3066000u);
  // Written as shifts, 8589934592 is 8 << 30, 2147483648 is 2 << 30 and 251658240 is 240 << 20.
  // The first does not fit in 32 bits, so the field has to be wider than that for this check to
  // hold.
  EXPECT_EQ(p.memory_manager.mem_size, 8589934592u);
  EXPECT_EQ(p.memory_manager.page_size, 4096u);
  EXPECT_EQ(p.memory_manager.start_addr, 2147483648u);
  EXPECT_EQ(p.memory_manager.reserved_occupancy_size, 251658240u);

  EXPECT_EQ(p.mcp_throttling.dm_mcp_throt_enable, 1u);
  EXPECT_EQ(p.mcp_throttling.dm_mcp_throt_delay, 0u);

  // The map is absent: the constructed state, not the map's defaults.
  EXPECT_FALSE(p.fw_live_logging.live_logging);
  EXPECT_THAT(p.fw_live_logging.proc_list, IsEmpty());
  EXPECT_EQ(p.fw_live_logging.ddr_log_level, "");
  EXPECT_EQ(p.fw_live_logging.valid_procs.size(), 13u);
  EXPECT_EQ(p.dram.cfg_bin, "");
  EXPECT_EQ(p.dram.rank, 0);

  const DeviceManager& dm = p.device_manager;
  EXPECT_EQ(dm.device_interface, "all");
  EXPECT_TRUE(dm.dm_firmware_path.empty());
  EXPECT_TRUE(dm.dm_dbus_system_path.empty());
  EXPECT_TRUE(dm.ddr_train_on_s3_exit);
  EXPECT_TRUE(dm.check_model_integrity);
  EXPECT_EQ(dm.device_idle_wait_time, 0u);
  EXPECT_EQ(dm.thermal_thread_sleep_time, 500u);
  EXPECT_EQ(dm.model_flow_poll_limit, 3u);
  EXPECT_EQ(dm.model_flow_idle_sleep_ms, 20u);
  // The list is not empty by default: 8720 stands in it until the section names
  // dm_supported_firmware_versions, which then replaces it.
  EXPECT_THAT(dm.dm_supported_firmware_versions, ElementsAre(8720));
  EXPECT_THAT(dm.dm_zel2_device_id, IsEmpty());

  ASSERT_EQ(p.transporter.interfaces.size(), 1u);
  EXPECT_EQ(p.transporter.type, UV_TRANSPORTER);
}

// Case matters in both keys, and an unmatched word is not refused: "Industrial-Part" leaves the
// threshold unchanged and "mock" gives NORMAL. This differs from transporter_type, where an
// unknown word raises an error.
TEST_F(ProxyConfigurationTest, WordsOfThermalThresholdAndClientKindAreExact) {
  struct Case {
    std::string yaml;
    ThermalThreshold threshold;
    int32_t client_kind;
  };
  const std::vector<Case> cases = {
      {"thermal_threshold: industrial-part\n", THERMAL_THRESHOLD_INDUSTRIAL, NORMAL},
      {"thermal_threshold: commercial-part\n", THERMAL_THRESHOLD_COMMERCIAL, NORMAL},
      {"thermal_threshold: Industrial-Part\n", THERMAL_THRESHOLD_UNCHANGED, NORMAL},
      {"cm_type: MOCK\n", THERMAL_THRESHOLD_UNCHANGED, MOCK},
      {"cm_type: mock\n", THERMAL_THRESHOLD_UNCHANGED, NORMAL},
  };
  for (const auto& c : cases) {
    // All cases run through the same expectations, so the trace is what tells which YAML text
    // failed.
    SCOPED_TRACE(c.yaml);
    const Proxy p = decode(std::string(kSocket) + c.yaml);
    EXPECT_EQ(p.thermal_threshold, c.threshold);
    EXPECT_EQ(p.client_manager.client_type->cm_type, c.client_kind);
  }
}

// True only if f throws an E or a type derived from it; a different exception gives false. In
// yaml-cpp TypedBadConversion<T> derives from BadConversion, so a case that expects BadConversion
// also accepts a typed one, while a case that names TypedBadConversion<Transporter> accepts no
// other record's error.
template <typename E>
bool raises(const std::function<void()>& f) {
  try {
    f();
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  // Reached when f returns normally, so a section that is accepted by mistake fails its case.
  return false;
}

// A decoder that returns false makes as<T>() throw TypedBadConversion<T>, so the expected type
// shows which record refused: Transporter for a missing interface, DeviceManager for a bad
// firmware path. Cases about keys outside the interface lists add kSocket where the missing
// interface would otherwise be the reason for the refusal.
TEST_F(ProxyConfigurationTest, RefusedSectionsRaiseTheirRecordsErrorAfterTheirMessage) {
  struct Case {
    std::string name;
    std::string yaml;
    std::function<bool(const std::function<void()>&)> raises_expected;
    std::string message;  // empty: no message required
  };
  // The doubled spaces in the size messages are expected: the logger puts a space between its
  // arguments and the literals already end or begin with one. Ports 70000 and -1 lie outside 0 to
  // 65535, and the decoder rethrows their error, hence the plain BadConversion. For a payload
  // total of 100 the largest share of a peer is 25, so 26 is the first value refused. A key
  // without value reads as the text "null", which is why that word appears in the device interface
  // message.
  const std::vector<Case> cases = {
      {"no interface", "daemon: true\n", raises<YAML::TypedBadConversion<Transporter>>,
       "no interface configs found in config file"},
      {"socket file as a mapping", "interface_socket_file: {path: /tmp/x.sock}\n",
       raises<YAML::TypedBadConversion<Transporter>>,
       "interface_socket_file must be a value or a list of values, not a mapping"},
      {"address list of lists", "interface_ip_address: [[127.0.0.1]]\ninterface_port: [5000]\n",
       raises<YAML::TypedBadConversion<Transporter>>, "interface_ip_address must list plain values, one per interface"},
      {"address without a port", "interface_ip_address: 127.0.0.1\n", raises<YAML::TypedBadConversion<Transporter>>,
       "interface_ip_address size =  1  , interface_port size =  0"},
      {"two addresses, one port", "interface_ip_address: [127.0.0.1, 127.0.0.2]\ninterface_port: [5000]\n",
       raises<YAML::TypedBadConversion<Transporter>>,
       "unequal size of interface_ip_address and interface_port in config file, interface_ip_address size =  2  , "
       "interface_port size =  1"},
      {"port too large", "interface_ip_address: [127.0.0.1]\ninterface_port: [70000]\n",
       raises<YAML::BadConversion>, "interface_port must be a port number up to 65535, not 70000"},
      {"negative port", "interface_ip_address: [127.0.0.1]\ninterface_port: [-1]\n", raises<YAML::BadConversion>,
       "interface_port must be a port number up to 65535, not -1"},
      {"unknown transporter type", std::string(kSocket) + "transporter_type: UV_PIPE\n",
       raises<YAML::TypedBadConversion<TransporterType>>, ""},
      {"upper-case device interface", std::string(kSocket) + "device_interface: PCIe\n",
       raises<YAML::TypedBadConversion<DeviceManager>>, "invalid interface type  PCIe ; valid types [pci/pcie/usb/all]"},
      {"device interface without value", std::string(kSocket) + "device_interface:\n",
       raises<YAML::TypedBadConversion<DeviceManager>>, "invalid interface type  null"},
      {"missing firmware path", std::string(kSocket) + "dm_firmware_path: /nonexistent/firmware\n",
       raises<YAML::TypedBadConversion<DeviceManager>>, "invalid firmware path"},
      {"missing bus socket", std::string(kSocket) + "dm_dbus_system_path: /nonexistent/bus\n",
       raises<YAML::TypedBadConversion<DeviceManager>>, "invalid dbus system path"},
      {"unknown allocation strategy", std::string(kSocket) + "tensor_manager: {allocation_strategy: FIRST_FIT}\n",
       raises<YAML::TypedBadConversion<TensorManager>>, ""},
      {"dram without rank", std::string(kSocket) + "dram: {cfg_bin: a.bin, lpddr4x: 1, lpddrpad4x: 0}\n",
       raises<YAML::TypedBadConversion<DramMemConfigParams>>,
       "field= rank is required to specified under the dram section"},
      {"flag that is no bool", std::string(kSocket) + "daemon: maybe\n", raises<YAML::TypedBadConversion<bool>>, ""},
      {"flag without value", std::string(kSocket) + "exit_on_no_device:\n", raises<YAML::TypedBadConversion<bool>>,
       ""},
      {"section that is a scalar", "just-a-word", raises<YAML::BadSubscript>, ""},
      {"no connection allowed", std::string(kSocket) + "max_connections: 0\n",
       raises<YAML::TypedBadConversion<Transporter>>, "max_connections must be above 0"},
      {"negative payload budget", std::string(kSocket) + "payload_budget_total: -1\n", raises<YAML::BadConversion>,
       ""},
      {"a peer's share of the whole total", std::string(kSocket) + "payload_budget_total: 100\npayload_budget_per_peer: 100\n",
       raises<YAML::TypedBadConversion<Transporter>>,
       "payload_budget_per_peer 100 must be at most a quarter of payload_budget_total 100"},
      {"a peer's share that leaves the pool less than three", std::string(kSocket) +
           "payload_budget_total: 100\npayload_budget_per_peer: 26\n",
       raises<YAML::TypedBadConversion<Transporter>>,
       "payload_budget_per_peer 26 must be at most a quarter of payload_budget_total 100"},
      {"no share for a peer", std::string(kSocket) + "payload_budget_per_peer: 0\n",
       raises<YAML::TypedBadConversion<Transporter>>, "payload_budget_per_peer must be above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the text left by the previous case, so a message found below was written by this
    // one.
    log_.str("");
    EXPECT_TRUE(c.raises_expected([&] { decode(c.yaml); }));
    // With no message given, the case checks the type of the exception alone.
    if (!c.message.empty()) {
      EXPECT_THAT(log(), HasSubstr(c.message));
    }
  }
}

// The same keys feed two records, the transporter's limits and those of the client type. Both
// loops run over the two of them, so a change that reaches only one copy fails here.
TEST_F(ProxyConfigurationTest, ClientLimitsTakeDefaultsAndValuesAndReachTheClientRecordToo) {
  const ClientLimits defaults;
  const Proxy d = decode(kSocket);
  for (const ClientLimits* l :
       std::vector<const ClientLimits*>{&d.transporter.limits, &d.client_manager.client_type->limits}) {
    // The expected sizes are shifted as uint64_t because a value such as 10 << 30 overflows a
    // 32-bit int. The default share of a peer, 2 << 30, is a fifth of the default total of 10 <<
    // 30, the same ratio that applies when only the total is set.
    EXPECT_EQ(l->max_connections, 1024u);
    EXPECT_EQ(l->payload_budget_per_connection, uint64_t{2} << 30);
    EXPECT_EQ(l->payload_budget_total, uint64_t{10} << 30);
    EXPECT_EQ(l->payload_budget_per_peer, uint64_t{2} << 30);
    EXPECT_EQ(l->answer_queue_bytes_per_connection, uint64_t{64} << 20);
    EXPECT_EQ(l->partial_frame_timeout_ms, 30000u);
    EXPECT_EQ(l->shm_buffers_per_client, 128u);
    EXPECT_EQ(l->shm_buffers_total, 4096u);
    EXPECT_EQ(l->shm_bytes_per_client, uint64_t{8} << 30);
    EXPECT_EQ(l->log_lines_per_connection_per_second, 10u);
    EXPECT_EQ(l->max_connections_per_peer, 256u);
    EXPECT_EQ(l->privileged_connection_reserve, 32u);
  }
  // Leaves payload_budget_per_peer, max_connections_per_peer and privileged_connection_reserve
  // unset. Two of them are checked for values that follow from the keys given: 2000 / 5 = 400 for
  // the peer's share, and 7 / 4 = 1 in whole numbers for the reserve, in place of the usual 32.
  const Proxy p = decode(std::string(kSocket) +
                         "max_connections: 7\npayload_budget_per_connection: 1000\npayload_budget_total: 2000\n"
                         "answer_queue_bytes_per_connection: 3000\npartial_frame_timeout_ms: 0\n"
                         "shm_buffers_per_client: 4\nshm_buffers_total: 5\nshm_bytes_per_client: 6000\n"
                         "log_lines_per_connection_per_second: 2\n");
  for (const ClientLimits* l :
       std::vector<const ClientLimits*>{&p.transporter.limits, &p.client_manager.client_type->limits}) {
    EXPECT_EQ(l->max_connections, 7u);
    EXPECT_EQ(l->payload_budget_per_connection, 1000u);
    EXPECT_EQ(l->payload_budget_total, 2000u);
    // Unset, a peer's share is a fifth of the total.
    EXPECT_EQ(l->payload_budget_per_peer, 400u);
    EXPECT_EQ(l->answer_queue_bytes_per_connection, 3000u);
    // Zero is a value of its own for this key: it is kept and does not bring back the default of
    // 30000.
    EXPECT_EQ(l->partial_frame_timeout_ms, 0u);
    EXPECT_EQ(l->shm_buffers_per_client, 4u);
    EXPECT_EQ(l->shm_buffers_total, 5u);
    EXPECT_EQ(l->shm_bytes_per_client, 6000u);
    EXPECT_EQ(l->log_lines_per_connection_per_second, 2u);
    // Unset, the kept places are at most a quarter of the limit.
    EXPECT_EQ(l->privileged_connection_reserve, 1u);
  }
  // Compares a ClientLimits built without any YAML with one decoded from a section that names no
  // limit, so the two sources of the default have to agree.
  EXPECT_EQ(defaults.max_connections, d.transporter.limits.max_connections);
  const Proxy shares = decode(std::string(kSocket) +
                              "max_connections: 100\nmax_connections_per_peer: 10\nprivileged_connection_reserve: 0\n");
  EXPECT_EQ(shares.transporter.limits.max_connections_per_peer, 10u);
  // An explicit zero is kept too, although an unset reserve would not be zero with 100 connections
  // allowed.
  EXPECT_EQ(shares.transporter.limits.privileged_connection_reserve, 0u);
  // All places kept leaves none for anyone else.
  EXPECT_ANY_THROW(decode(std::string(kSocket) + "max_connections: 10\nprivileged_connection_reserve: 10\n"));
}

// The resulting list holds socket files first, then named pipes, then address and port pairs, each
// group in the order of its own list. Here that puts the two sockets at 0 and 1, the pipe at 2 and
// the addresses at 3 and 4.
TEST_F(ProxyConfigurationTest, InterfacesKeepTheirOrderKindAndName) {
  const Proxy p = decode(
      "interface_name: Lab\n"
      "interface_socket_file: [/tmp/a.sock, /tmp/b.sock]\n"
      "interface_named_pipe: [/tmp/c.pipe]\n"
      "interface_ip_address: [127.0.0.1, 10.0.0.2]\n"
      "interface_port: [5000, 0x1389]\n");
  const auto& list = p.transporter.interfaces;
  ASSERT_EQ(list.size(), 5u);
  // The section has a single interface_name, and each interface made from it carries that name
  // whatever its kind.
  for (const auto& i : list) EXPECT_EQ(i->name, "Lab");
  EXPECT_EQ(std::dynamic_pointer_cast<UnixInterface>(list[0])->socket_path, "/tmp/a.sock");
  EXPECT_EQ(std::dynamic_pointer_cast<UnixInterface>(list[1])->socket_path, "/tmp/b.sock");
  EXPECT_EQ(std::dynamic_pointer_cast<UnixInterface>(list[2])->socket_path, "/tmp/c.pipe");
  // A named pipe becomes a UnixInterface like a socket file, so its kind does not tell the two
  // apart.
  EXPECT_EQ(list[2]->kind, INTERFACE_UNIX);
  // The cast yields null if the entry is of another type, so it is asserted before use.
  const auto second_ip = std::dynamic_pointer_cast<IPV4Interface>(list[4]);
  ASSERT_TRUE(second_ip);
  EXPECT_EQ(second_ip->kind, INTERFACE_IPV4);
  EXPECT_EQ(second_ip->address, "10.0.0.2");
  // The port was written as 0x1389, and yaml-cpp reads the hexadecimal prefix: 4096 + 768 + 128 +
  // 9 = 5001.
  EXPECT_EQ(second_ip->port, 5001);
}

// Address and port are both scalars here, so each becomes a list of one; the lengths match and
// they form one pair. With the socket file and the pipe that makes three interfaces.
TEST_F(ProxyConfigurationTest, APlainValueIsAListOfOne) {
  const Proxy p = decode(
      "interface_socket_file: /tmp/a.sock\n"
      "interface_named_pipe: /tmp/c.pipe\n"
      "interface_ip_address: 127.0.0.1\n"
      "interface_port: 5000\n");
  const auto& list = p.transporter.interfaces;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<UnixInterface>(list[0])->socket_path, "/tmp/a.sock");
  EXPECT_EQ(std::dynamic_pointer_cast<UnixInterface>(list[1])->socket_path, "/tmp/c.pipe");
  const auto ip = std::dynamic_pointer_cast<IPV4Interface>(list[2]);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->address, "127.0.0.1");
  EXPECT_EQ(ip->port, 5000);
}

// The mode is taken as text and parsed in base 8, so quoting makes no difference and a bare 600
// means 0600, which is 384 in decimal. Without the key the mode is 0666.
TEST_F(ProxyConfigurationTest, SocketModeIsAnOctalFileMode) {
  const std::vector<std::pair<std::string, uint32_t>> accepted = {
      {"", 0666}, {"interface_socket_mode: \"0660\"\n", 0660}, {"interface_socket_mode: 0o600\n", 0600},
      {"interface_socket_mode: 600\n", 0600}};
  for (const auto& [yaml, mode] : accepted) {
    SCOPED_TRACE(yaml);
    // Two sockets are decoded to show that the single mode key applies to each path interface and
    // not just to the first.
    const Proxy p = decode("interface_socket_file: [/tmp/a.sock, /tmp/b.sock]\n" + yaml);
    for (const auto& i : p.transporter.interfaces)
      EXPECT_EQ(std::dynamic_pointer_cast<UnixInterface>(i)->socket_mode, mode);
  }
  // One case for each way to fail: 9 is no octal digit, letters are no digits, five digits are one
  // more than the limit, and the quoted empty text has no digits at all.
  for (const std::string bad : {"0999", "rw-rw-rw-", "012345", "\"\""}) {
    SCOPED_TRACE(bad);
    // Each bad value has to produce its own message, so the text of the previous round is dropped
    // first.
    log_.str("");
    EXPECT_TRUE(raises<YAML::TypedBadConversion<Transporter>>(
        [&] { decode(std::string(kSocket) + "interface_socket_mode: " + bad + "\n"); }));
    EXPECT_THAT(log(), HasSubstr("interface_socket_mode must be an octal file mode"));
  }
}

TEST_F(ProxyConfigurationTest, TransporterTypeAndInterfaceNameRules) {
  struct Case {
    std::string yaml;
    TransporterType type;
    std::string name;
  };
  // The last case gives interface_name no value. The key still counts as present, so the default
  // name is not used and the null converts to the text "null".
  const std::vector<Case> cases = {
      {"", UV_TRANSPORTER, kDefaultInterfaceName},
      {"transporter_type: UV_LOOPBACK_TRANSPORTER\n", UV_LOOPBACK_TRANSPORTER, kDefaultInterfaceName},
      // a `type` key of any value wins over transporter_type
      {"type: anything\ntransporter_type: UV_LOOPBACK_TRANSPORTER\n", UV_TRANSPORTER, kDefaultInterfaceName},
      {"interface_name:\n", UV_TRANSPORTER, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Proxy p = decode(std::string(kSocket) + c.yaml);
    EXPECT_EQ(p.transporter.type, c.type);
    // at() throws on an empty list, whereas an index would be undefined behaviour.
    EXPECT_EQ(p.transporter.interfaces.at(0)->name, c.name);
  }
}

// A version of zero is dropped with a message while the rest of the list is kept, so it does not
// refuse the section. Naming the key replaces the default even when nothing remains: a scalar or
// an empty list gives no versions, and only an absent key gives 8720. A scalar is not a list of
// one here, unlike in the interface keys.
TEST_F(ProxyConfigurationTest, FirmwareVersionsKeepOnlyPositiveValues) {
  struct Case {
    std::string yaml;
    std::vector<int32_t> versions;
  };
  const std::vector<Case> cases = {
      {"dm_supported_firmware_versions: [8720, 0, 8721]\n", {8720, 8721}},
      {"dm_supported_firmware_versions: 8720\n", {}},  // a scalar has no elements
      {"dm_supported_firmware_versions: []\n", {}},
      {"", {8720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Proxy p = decode(std::string(kSocket) + c.yaml);
    EXPECT_EQ(p.device_manager.dm_supported_firmware_versions, c.versions);
  }
  // The log is not cleared between these cases, so the message from the first one is still there
  // after the loop.
  EXPECT_THAT(log(), HasSubstr("invalid firmware version 0 provided in config file, should be greater than 0"));
}

TEST_F(ProxyConfigurationTest, DeviceManagerKeys) {
  // The firmware path must exist, since a missing one is refused, so the test points at a real
  // temporary directory. It has to stay alive until the decoding is done.
  zel::testing::TempDir dir;
  const std::string firmware = dir.path().string();
  const Proxy with_path = decode(std::string(kSocket) + "dm_firmware_path: " + firmware +
                                 "\ndm_zel2_qemu_device_id: 3\ndm_zel2_device_id: 1\ndm_soft_device_id: 7\n"
                                 "device_idle_wait_time: 5\ndevice_interface: pcie\ncheck_model_integrity: false\n"
                                 "ddr_train_on_s3_exit: off\ndm_usb_count: 2\nthermal_thread_sleep_time: 250\n");
  const DeviceManager& dm = with_path.device_manager;
  EXPECT_EQ(dm.dm_firmware_path, firmware);
  // Each device id key given as one number yields one entry, made of that id and the firmware
  // path. The size is asserted first because the next lines index the entry.
  ASSERT_EQ(dm.dm_zel2_qemu_device_id.size(), 1u);
  EXPECT_EQ(dm.dm_zel2_qemu_device_id[0].device_id, 3u);
  EXPECT_EQ(dm.dm_zel2_qemu_device_id[0].path, firmware);
  ASSERT_EQ(dm.dm_zel2_device_id.size(), 1u);
  EXPECT_EQ(dm.dm_zel2_device_id[0].device_id, 1u);
  ASSERT_EQ(dm.dm_soft_device_id.size(), 1u);
  EXPECT_EQ(dm.dm_soft_device_id[0].device_id, 7u);
  EXPECT_EQ(dm.device_idle_wait_time, 5u);
  EXPECT_EQ(dm.device_interface, "pcie");
  EXPECT_FALSE(dm.check_model_integrity);
  // The section says off, which yaml-cpp reads as a bool just like false.
  EXPECT_FALSE(dm.ddr_train_on_s3_exit);
  EXPECT_EQ(dm.dm_usb_count, 2u);
  EXPECT_EQ(dm.thermal_thread_sleep_time, 250u);

  // The counterpart without dm_firmware_path: the device entry falls back to "./" as its path, and
  // device_idle_wait_time reads 0 although the section says 4. In the section above, with a path,
  // the value 5 was kept.
  const Proxy without_path = decode(std::string(kSocket) + "dm_zel2_qemu_device_id: 3\ndevice_idle_wait_time: 4\n");
  ASSERT_EQ(without_path.device_manager.dm_zel2_qemu_device_id.size(), 1u);
  EXPECT_EQ(without_path.device_manager.dm_zel2_qemu_device_id[0].path, "./");
  EXPECT_EQ(without_path.device_manager.device_idle_wait_time, 0u);
}

TEST_F(ProxyConfigurationTest, FirmwareLiveLoggingMap) {
  struct Case {
    std::string yaml;
    std::vector<std::string> procs;
    std::string level;
  };
  // Once the map is present its own defaults apply, so a missing proc_list means mcp0 and a
  // missing level means CRITICAL; without the map both are empty. An unknown name such as gpu9 is
  // dropped and logged while its neighbours stay. A proc_list that is present but empty, or a
  // scalar, gives no names and does not fall back to mcp0.
  const std::vector<Case> cases = {
      {"fw_live_logging: {live_logging: true}\n", {"mcp0"}, "CRITICAL"},
      {"fw_live_logging: {proc_list: [mcp0, gpu9, sbp], ddr_log_level: INFO}\n", {"mcp0", "sbp"}, "INFO"},
      {"fw_live_logging: {proc_list: []}\n", {}, "CRITICAL"},
      {"fw_live_logging: {proc_list: mcp0}\n", {}, "CRITICAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Proxy p = decode(std::string(kSocket) + c.yaml);
    EXPECT_EQ(p.fw_live_logging.proc_list, c.procs);
    EXPECT_EQ(p.fw_live_logging.ddr_log_level, c.level);
  }
  // Written by the second case and still held, as the loop does not clear the log.
  EXPECT_THAT(log(), HasSubstr("invalid proc gpu9 provided in config file"));
}

// Each map sets only some of its keys, and the checks pair a changed field with an untouched
// neighbour: page_size becomes 65536 while mem_size keeps its default. A map must therefore be
// read over the defaults and not replace the record with zeros.
TEST_F(ProxyConfigurationTest, NestedMapsReadTheirKeysAndKeepDefaultsForTheRest) {
  const Proxy p = decode(std::string(kSocket) +
                         "tensor_manager: {allocation_strategy: COMMON_BUFFER_POOL, preallocated_slots: 8}\n"
                         "memory_manager: {page_size: 65536}\n"
                         "dram: {cfg_bin: ddr.bin, rank: 2, lpddr4x: 1, lpddrpad4x: 0, training_enable: true}\n"
                         "inf_timeout_us: 1000\nmodel_ld_timeout_us: 2000\ndm_mcp_throt_temp: 81.5\n");
  EXPECT_EQ(p.tensor_manager.allocation_strategy, COMMON_BUFFER_POOL);
  EXPECT_EQ(p.tensor_manager.preallocated_slots, 8u);
  EXPECT_EQ(p.tensor_manager.alignment_bytes, 4u);
  EXPECT_EQ(p.memory_manager.page_size, 65536u);
  EXPECT_EQ(p.memory_manager.mem_size, 8589934592u);
  EXPECT_EQ(p.dram.cfg_bin, "ddr.bin");
  EXPECT_EQ(p.dram.rank, 2);
  EXPECT_EQ(p.dram.lpddr4x, 1);
  EXPECT_TRUE(p.dram.training_enable);
  // memory_part is not in the map and stays 0, so it is optional, unlike rank, whose absence
  // refuses the dram section.
  EXPECT_EQ(p.dram.memory_part, 0);
  EXPECT_EQ(p.inference.inf_timeout_us, 1000u);
  EXPECT_EQ(p.model_load.model_ld_timeout_us, 2000);
  // 81.5 has an exact binary form, so reading it as a float loses nothing.
  EXPECT_FLOAT_EQ(p.mcp_throttling.dm_mcp_throt_temp, 81.5f);
}

}  // namespace
