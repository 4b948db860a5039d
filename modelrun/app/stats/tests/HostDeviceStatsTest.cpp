// The host readers over fixture trees, the host and device records, and the
// device task against a scripted proxy on a real Unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "app/stats/Stats.hpp"
#include "logger/Logger.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::utils::Stats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that does not open gives an empty string instead of a failure, because inserting its
// unopened buffer adds nothing to the stream. The empty path from with_prefix therefore also reads
// as "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opening a file does not create its directories, so they are made first. The temporary stream
// closes at the end of its statement, so the text is complete on disk before a reader looks.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// rfind from position 0 can match only at the start of the name, which makes it a starts-with
// test. Of several matches the first in directory order wins, and that order is unspecified, so
// tests that run more than one collector give each its own directory. No match returns an empty
// path.
fs::path with_prefix(const fs::path& dir, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
  return {};
}

// A finished statistics file: a JSON array whose last element is {}.
nlohmann::json records_of(const fs::path& path) {
  // parse throws when the array was left open, so a file that was not closed by the report fails
  // the test here.
  const nlohmann::json doc = nlohmann::json::parse(read_file(path));
  EXPECT_TRUE(doc.is_array());
  EXPECT_FALSE(doc.empty());
  // EXPECT lets the function go on after a failure, so the shape is tested again: back() is
  // undefined on an empty array and size() - 1 would wrap around.
  if (!doc.is_array() || doc.empty()) return nlohmann::json::array();
  EXPECT_EQ(doc.back(), nlohmann::json::object());
  nlohmann::json records = doc;
  records.erase(records.size() - 1);
  return records;
}

// PCIe endpoints with the identifier bits 0, 1, ...
struct Endpoints {
  // The entries point into the sibling vectors. These get their final size here and are not
  // resized later, which keeps the pointers valid; a copy of the struct would still point into the
  // original.
  explicit Endpoints(size_t n) : iface(n), details(n), detail_ptrs(n), entries(n) {
    for (size_t i = 0; i < n; ++i) {
      iface[i].type = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
      details[i].iface = &iface[i];
      detail_ptrs[i] = &details[i];
      // Index 0 gets identifier 1 and index 1 gets identifier 2, the values the device records are
      // later checked against.
      entries[i].mask = 1ull << i;
      entries[i].count = 1;
      entries[i].details = &detail_ptrs[i];
    }
  }
  zt_endpoint* list() { return entries.data(); }
  std::vector<zt_endpoint_iface_info> iface;
  std::vector<zt_endpoint_details> details;
  std::vector<zt_endpoint_details*> detail_ptrs;
  std::vector<zt_endpoint> entries;
};

TEST(HostReaders, CoresMemoryAndOsDetailsOverAFixtureRoot) {
  struct Case {
    const char* what;
    std::string cpuinfo;  // empty: no file
    std::string meminfo;
    std::string os_release;
    int32_t cores;
    std::string memory;
    std::map<std::string, std::string> os;  // without SystemTime
    bool has_time;
  };
  // Lines are matched by how they begin, so "processors: 9" counts as one core. The first MemTotal
  // line wins and keeps the blanks before its number. Of os-release only ID and VERSION are taken;
  // in the second case the later VERSION line supplies "abc", while the empty "ID=" at the end
  // leaves the earlier ID in place.
  const Case cases[] = {
      {"a usual host", "processor\t: 0\nmodel\t: x\nprocessor\t: 1\n\nprocessor\t: 2\n",
       "MemFree:  12 kB\nMemTotal:       16318412 kB\nMemTotal: 1 kB\n",
       "NAME=\"Debian\"\nID=debian\nVERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\n", 3, "       16318412 kB",
       {{"ID", "debian"}, {"VERSION", "\"12 (bookworm)\""}}, true},
      {"backslashes go, quotes stay for the record", "", "MemAvailable: 3 kB\n",
       "ID=\"we\\\"ird\\\\\"\nVERSION=\"\nVERSION=a\\b\\\\c\n=novalue\nID=\n", 0, "",
       {{"ID", "\"we\"ird\""}, {"VERSION", "abc"}}, true},
      {"an ID but no VERSION", "processors: 9\n", "", "ID=alpine\n", 1, "", {{"ID", "alpine"}}, true},
      {"no os-release at all", "", "", "", 0, "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zel::testing::TempDir root;
    // An empty text writes no file, so the reader meets an absent file and must answer 0, an empty
    // string or an empty map.
    if (!c.cpuinfo.empty()) write(root / "proc" / "cpuinfo", c.cpuinfo);
    if (!c.meminfo.empty()) write(root / "proc" / "meminfo", c.meminfo);
    if (!c.os_release.empty()) write(root / "etc" / "os-release", c.os_release);
    EXPECT_EQ(Stats::get_number_of_cores(root.path().string()), c.cores);
    EXPECT_EQ(Stats::get_memory_size(root.path().string()), c.memory);
    auto os = Stats::read_os_details(root.path().string());
    // The time differs from run to run, so its presence is checked by itself and the entry is then
    // removed; the rest of the map can be compared exactly.
    EXPECT_EQ(os.count("SystemTime") == 1, c.has_time);
    os.erase("SystemTime");
    EXPECT_EQ(os, c.os);
  }
}

TEST(HostReaders, TheDaemonProcessIsFoundByItsWholeName) {
  using namespace std::string_literals;  // command lines hold NULs
  struct Proc {
    std::string pid;
    std::string status;   // empty: a directory without a status file
    // A plain C string would end at the first NUL, so the command lines use the s suffix to keep
    // the arguments behind the program name.
    std::string cmdline;  // empty: none
  };
  struct Case {
    const char* what;
    std::vector<Proc> procs;
    std::vector<std::string> accepted;  // the pids that may be answered
  };
  // A process matches by its whole name or, failing that, by the last path component of the
  // program it runs. The kernel keeps 15 characters of a name, which is the length of
  // "tensorgate_emul". Arguments do not count: bash started with "tensorgate" as its argument is
  // no match.
  const Case cases[] = {
      {"none", {{"1", "Name:\tinit\n", ""}, {"77", "", ""}}, {""}},
      {"one, after other lines", {{"12", "Umask:\t0022\nName:\ttensorgate\nState:\tS\n", ""}}, {"12"}},
      {"a name that only begins with it",
       {{"5", "Name:\ttensorgate_sess\n", ""}, {"6", "Name:\ttensorgat\n", ""}},
       {""}},
      {"the emulated build, its name as the kernel keeps it", {{"9", "Name:\ttensorgate_emul\n", ""}}, {"9"}},
      {"a space instead of the tab", {{"8", "Name: tensorgate\n", ""}}, {""}},
      // Either may come later in the directory listing.
      {"two of them",
       {{"30", "Name:\ttensorgate\n", ""}, {"31", "Name:\ttensorgate\n", ""}, {"self", "Name:\ttensorgate\n", ""}},
       {"30", "31"}},
      // A daemon whose main thread took another name, by the program it runs.
      {"renamed by its main thread",
       {{"40", "Name:\ttelvix_main\n", "/opt/zel/build/tensorgate_emulated\0-c\0a.yaml\0"s},
        {"41", "Name:\ttelvix_main\n", "./tensorgate\0-c\0b.yaml\0"s}},
       {"40", "41"}},
      {"another program of the name's family",
       {{"42", "Name:\tbash\n", "bash\0tensorgate\0"s},
        {"43", "Name:\ttelvix_main\n", "/x/tensorgate_session_probe\0"s}},
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zel::testing::TempDir root;
    // The directory is made even when a case lists no process or writes no files, so an empty
    // listing is tested apart from an absent "proc", which follows after the loop.
    fs::create_directories(root / "proc");
    for (const Proc& p : c.procs) {
      fs::create_directories(root / "proc" / p.pid);
      if (!p.status.empty()) write(root / "proc" / p.pid / "status", p.status);
      if (!p.cmdline.empty()) write(root / "proc" / p.pid / "cmdline", p.cmdline);
    }
    // A plain file with a numeric name stands among the process directories; the reader must pass
    // over it, since 4242 is not an accepted answer in the table.
    write(root / "proc" / "4242", "not a directory");
    const std::string found = Stats::get_process_status(root.path().string());
    // With two matching processes the answer depends on the listing order, so the result has to be
    // one of the accepted pids. An expected empty string means that no process was found.
    EXPECT_THAT(c.accepted, ::testing::Contains(found));
  }
  zel::testing::TempDir empty;
  EXPECT_EQ(Stats::get_process_status(empty.path().string()), "");
}

TEST(HostReaders, LoopbackIsAmongTheAddressesAndQuotesAreStripped) {
  const auto addresses = Stats::get_ip_addresses();
  EXPECT_THAT(addresses, ::testing::Contains("127.0.0.1"));
  // Quotes go only as a pair around the value. A lone quote is first and last character at once
  // and stays, while two quotes with nothing between them become an empty string.
  const struct {
    std::string in, out;
  } cases[] = {{"\"12\"", "12"}, {"\"", "\""}, {"\"\"", ""}, {"a\"", "a\""}, {"\"a", "\"a"}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(Stats::strip_quotes(c.in), c.out) << c.in;
}

class HostDeviceStatsTest : public ::testing::Test {
 protected:
  HostDeviceStatsTest() {
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    factory->set_max_error_count(-1);
    params_.log.dump_path = dir_.path().string() + "/";
    params_.log.tag = "t";
    params_.mode.type = "infer";
    params_.mode.infer.type = "async_parallel";
    params_.connection.type = "unix";
    // These settings serve the sessions that the device task opens by itself in each cycle. The
    // session of the application is opened by the tests directly at the same address.
    params_.connection.sock_file = proxy_.address();
    using zel::testing::FakeConnection;
    using zel::testing::FakeFrame;
    using zel::testing::FakeProxy;
    // The device task reads a register beside the statistics of an endpoint, so the proxy needs an
    // answer for it. The tests check the form of the value in the record, not this number.
    proxy_.answer(PROXY_REQ_QUARLO_REGREAD, [](FakeConnection& connection, const FakeFrame& frame) {
      proxy_resp response = FakeProxy::response_for(frame.header, ZT_SUCCESS, 0);
      response.args.read.value = 0x4321;
      connection.send_response(response);
    });
    proxy_.answer(PROXY_REQ_EP_STATUS, [](FakeConnection& connection, const FakeFrame& frame) {
      proxy_resp response = FakeProxy::response_for(frame.header, ZT_SUCCESS, 0);
      response.args.ep.ep_state = ENDPOINT_STATE_ACTIVE;
      connection.send_response(response);
    });
  }

  zel::testing::TempDir dir_;
  zel::testing::ScriptedProxy proxy_;
  ModelrunParameters params_;
};

TEST_F(HostDeviceStatsTest, HostRecordsKeepTheirLayoutAndEscapeOsValues) {
  params_.stats.host_stats = true;
  {
    Stats stats;
    stats.init(params_);
    // The outer quotes are stripped first and the rest is escaped afterwards. The value "q\"uote"
    // with its quotes becomes q\"uote, and in the file the backslash and the inner quote each get
    // a backslash of their own.
    stats.write_host_stats_json(8, "  100 kB", {{"ID", "\"q\\\"uote\""}, {"SystemTime", "2026-01-02 03:04:05"}},
                                {"127.0.0.1", "10.0.0.7"}, "");
    // The last argument is a process id: empty is written as "not found or not running", a
    // non-empty one as "Running". The statistics tasks are not started here, so these two calls
    // write the only records.
    stats.write_host_stats_json(1, "", {}, {}, "4242");
    stats.print_stats();
  }
  const fs::path path = with_prefix(dir_.path(), "host_stats_output_t_");
  const std::string text = read_file(path);
  // The raw text is compared as well because parsing would hide the indentation, the order of the
  // keys and the comma that ends a record.
  EXPECT_THAT(text, HasSubstr("[\n{\n    \"CPU Cores\": 8,\n    \"OS Details\": {\"ID\": \"q\\\\\\\"uote\",\"SystemTime\": "
                              "\"2026-01-02 03:04:05\"},\n    \"IP Address\": [\"127.0.0.1\",\"10.0.0.7\"],\n"
                              "    \"Memory Size\": \"  100 kB\",\n    \"Process\": {\"name\": \"tensorgate\",\"Status\": "
                              "\"not found or not running\"}\n  },\n"));
  const nlohmann::json records = records_of(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["OS Details"]["ID"], "q\\\"uote");
  EXPECT_EQ(records[0]["Process"]["Status"], "not found or not running");
  EXPECT_EQ(records[1]["Process"]["Status"], "Running");
  EXPECT_EQ(records[1]["OS Details"], nlohmann::json::object());
}

TEST_F(HostDeviceStatsTest, TheHostTaskReadsItsRootEveryCycle) {
  zel::testing::TempDir root;
  write(root / "proc" / "cpuinfo", "processor\t: 0\nprocessor\t: 1\n");
  write(root / "proc" / "meminfo", "MemTotal: 2048 kB\n");
  // The file holds "1\\2" in quotes. Reading drops both backslashes and writing the record strips
  // the quotes, which leaves the 12 expected below.
  write(root / "etc" / "os-release", "ID=zel\nVERSION=\"1\\\\2\"\n");
  write(root / "proc" / "9" / "status", "Name:\ttensorgate\n");
  params_.stats.host_stats = true;
  params_.sleep.host_stats_task_sleep_time = 1;
  {
    Stats stats;
    stats.init(params_);
    // The root is set before run() starts the task; a first cycle that started earlier would
    // describe the real host instead of the fixtures.
    stats.set_host_root(root.path().string());
    stats.run();
    const fs::path path = with_prefix(dir_.path(), "host_stats_output_t_");
    // Counts closing braces. One record has three of them, two from its nested objects and its
    // own, so reaching two shows that the first record is arriving in the file.
    const auto records = [&path] {
      const std::string text = read_file(path);
      return std::count(text.begin(), text.end(), '}');
    };
    // The wait is bounded at 2000 times 5 ms, about ten seconds, so a task that writes nothing
    // ends in a failed assertion instead of a hanging test.
    for (int i = 0; i < 2000 && records() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stats.print_stats();
  }
  const nlohmann::json records = records_of(with_prefix(dir_.path(), "host_stats_output_t_"));
  // How many cycles fit in before the report depends on timing, so the test asks for at least one
  // record and then checks the content of all that were written.
  ASSERT_GE(records.size(), 1u);
  for (const auto& r : records) {
    EXPECT_EQ(r["CPU Cores"], 2);
    EXPECT_EQ(r["Memory Size"], " 2048 kB");
    EXPECT_EQ(r["OS Details"]["ID"], "zel");
    EXPECT_EQ(r["OS Details"]["VERSION"], "12");
    EXPECT_TRUE(r["OS Details"].contains("SystemTime"));
    EXPECT_EQ(r["Process"]["Status"], "Running");
    EXPECT_THAT(r["IP Address"].get<std::vector<std::string>>(), ::testing::Contains("127.0.0.1"));
  }
}

TEST_F(HostDeviceStatsTest, DeviceTaskWritesOneRecordPerEndpointAndCycle) {
  Endpoints eps(2);
  proxy_.answer_with(PROXY_REQ_EP_STATS, ZT_SUCCESS,
                     zel::testing::record_bytes(std::vector<proxy_resp_ep_stats_payload>{
                         zel::testing::endpoint_stats_record(0b1, ENDPOINT_STATE_ACTIVE, 400)}),
                     1);
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "a session per cycle" : "the application's session");
    // Both passes write a file with the same prefix, so a new directory per pass keeps the lookup
    // unambiguous.
    zel::testing::TempDir out;
    params_.log.dump_path = out.path().string() + "/";
    params_.stats.device_stats = true;
    params_.stats.device_stats_session_thread = own_session;
    params_.sleep.device_stats_task_sleep_time = 1;
    zt_session* app_session = nullptr;
    ASSERT_EQ(zt_session_create_via_unix_socket(proxy_.address().c_str(), &app_session), ZT_SUCCESS);
    // The version request serves as the count of opened sessions. The baseline is taken after the
    // application has connected, so that its own session is left out.
    const size_t opened = proxy_.count(PROXY_REQ_CLIENT_VERSION_VALIDATE);
    ::testing::internal::CaptureStderr();
    {
      Stats stats;
      stats.init(params_);
      stats.add_tvx_proxy_session(app_session);
      stats.add_active_ep_list(2, eps.list());
      const size_t asked = proxy_.count(PROXY_REQ_EP_STATS);
      stats.run();
      // The proxy keeps counting over both passes, hence the baseline. Six requests for two
      // endpoints are three rounds, so full cycles have been written before the report stops the
      // task.
      for (int i = 0; i < 2000 && proxy_.count(PROXY_REQ_EP_STATS) < asked + 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stats.print_stats();
      // The application's session is the collector's still.
      EXPECT_EQ(stats.get_proxy_session(), app_session);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const nlohmann::json records = records_of(with_prefix(out.path(), "device_stats_output_t_"));
    ASSERT_GE(records.size(), 2u);
    // The report may stop the task at some point of a cycle, yet the file must not end with the
    // record of one endpoint and lack the other.
    EXPECT_EQ(records.size() % 2, 0u);  // whole cycles only
    for (const auto& r : records) {
      EXPECT_EQ(r["State"], std::to_string(ZT_ENDPOINT_STATE_ACTIVE));
      // Whose record it is, and the register the log line gives beside it.
      EXPECT_THAT(r["Endpoint ID"].get<std::string>(), ::testing::AnyOf("1", "2"));
      EXPECT_THAT(r["0x1000608C"].get<std::string>(), ::testing::StartsWith("0x"));
      EXPECT_EQ(r.size(), 16u);
    }
    const size_t cycles = records.size() / 2;
    const size_t sessions = proxy_.count(PROXY_REQ_CLIENT_VERSION_VALIDATE) - opened;
    size_t closes = 0;
    // Each closed session leaves one such line in the log, so counting the lines counts the
    // closes. The text is matched exactly as it is logged.
    for (size_t at = log.find("disconnectd from proxy, session closed"); at != std::string::npos;
         at = log.find("disconnectd from proxy, session closed", at + 1))
      ++closes;
    if (own_session) {
      // A cycle can open a session without leaving records when the report stops the task, so
      // there may be more sessions than recorded cycles. The number of closes must still equal the
      // number of sessions.
      EXPECT_GE(sessions, cycles);
      EXPECT_EQ(closes, sessions);
    } else {
      EXPECT_EQ(sessions, 0u);
      EXPECT_EQ(closes, 0u);
    }
    // The application closes its session after the collector is gone and after the log was taken,
    // so this close is not among the lines counted above.
    zt_session_close(app_session);
  }
}

TEST_F(HostDeviceStatsTest, FailedStatisticsAndAFailedReconnectWriteNoRecord) {
  Endpoints eps(1);
  proxy_.answer_with(PROXY_REQ_EP_STATS, ZT_INTERNAL_ERROR);
  struct Case {
    bool own_session;
    std::string type;  // how the per-cycle session connects
    const char* warning;
  };
  // The first case reaches the proxy and gets an error for its statistics request. The second
  // names a connection type that does not exist, so its cycle ends before any statistics are
  // requested.
  const Case cases[] = {
      {false, "unix", "getting ep stats failed"},
      {true, "carrier_pigeon", "device statistics session could not connect, cycle skipped"},
  };
  auto* loggers = tvx::wox::logger::LoggerFactory::get_instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    zel::testing::TempDir out;
    params_.log.dump_path = out.path().string() + "/";
    params_.stats.device_stats = true;
    params_.stats.device_stats_session_thread = c.own_session;
    params_.sleep.device_stats_task_sleep_time = 1;
    params_.connection.type = c.type;
    zt_session* app_session = nullptr;
    ASSERT_EQ(zt_session_create_via_unix_socket(proxy_.address().c_str(), &app_session), ZT_SUCCESS);
    ::testing::internal::CaptureStderr();
    {
      Stats stats;
      stats.init(params_);
      stats.add_tvx_proxy_session(app_session);
      stats.add_active_ep_list(1, eps.list());
      const size_t asked = proxy_.count(PROXY_REQ_EP_STATS);
      // The second case sends no statistics request, so the request count alone would not end the
      // wait below; there the number of logged errors shows that a cycle has failed.
      const uint32_t errors = loggers->get_logged_error_count();
      stats.run();
      // Until a cycle has met its failure.
      for (int i = 0; i < 2000 && proxy_.count(PROXY_REQ_EP_STATS) == asked && loggers->get_logged_error_count() == errors;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stats.print_stats();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(c.warning));
    // An opened and closed array without records: the failed cycles must not leave even a partial
    // record behind.
    EXPECT_EQ(read_file(with_prefix(out.path(), "device_stats_output_t_")), "[\n{}]\n");
    zt_session_close(app_session);
  }
}

}  // namespace
