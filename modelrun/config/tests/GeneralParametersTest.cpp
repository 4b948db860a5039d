// The root of the tree and its general sections: log, connection, stats,
// thresholds, sleep, mode, infer and the interface-performance test.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "config/ModelrunParameters.hpp"

namespace {

using namespace config_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Joins the eight fields with bars in a fixed order, so one string comparison covers type, paths,
// address and sizes. A default record gives "||||0||0|": four empty texts, port 0, an empty
// shared-memory path, size 0 and an empty last text.
std::string describe(const cfg::ConnectionParameters& c) {
  return c.type + "|" + c.sock_file + "|" + c.named_pipe_path + "|" + c.ip + "|" + std::to_string(c.port) + "|" +
         c.shm_mem_file_path + "|" + std::to_string(c.shm_mem_size) + "|" + c.sfd_connection;
}

// Decoding does no range or path checks; these cases pin what an absent key, a null and a given
// value turn into. Invalid combinations are the business of the validation tests below.
TEST(GeneralParametersTest, SectionDecoding) {
  const auto log = [](const std::string& text) {
    const auto r = decode<cfg::LogParameters>(text);
    return r.dump_path + "|" + std::to_string(r.max_error_count) + "|" + r.tag;
  };
  EXPECT_EQ(log("{}"), "|0|");
  // A null (~) counts as an absent key, so this text must give the same record as the empty map
  // above.
  EXPECT_EQ(log("{dump_path: ~, max_error_count: ~, tag: ~}"), "|0|");
  // The error count is signed and keeps -4, and the unknown key "other" is skipped without an
  // error.
  EXPECT_EQ(log("{dump_path: d, max_error_count: -4, tag: t, other: 1}"), "d|-4|t");

  EXPECT_EQ(describe(decode<cfg::ConnectionParameters>("{}")), "||||0||0|");
  // The two adjacent literals form one YAML text, so the comma that ends the first one must stay.
  // The unknown key at the end must not disturb the fields before it.
  EXPECT_EQ(describe(decode<cfg::ConnectionParameters>(
                "{type: tcp, sock_file: s, named_pipe_path: n, ip: 1.2.3.4, port: 65535, shm_mem_file_path: f,"
                " shm_mem_size: 16, sfd_connection: enable, unknown: x}")),
            "tcp|s|n|1.2.3.4|65535|f|16|enable");
  EXPECT_EQ(describe(decode<cfg::ConnectionParameters>("{type: ~, port: ~}")), "||||0||0|");

  // yaml-cpp reads "yes" as true. infer_stats is a level and not a flag, and
  // device_stats_session_thread is not named, so it stays false.
  const auto stats = decode<cfg::StatsParameters>("{host_stats: yes, device_stats: false, infer_stats: 2}");
  EXPECT_TRUE(stats.host_stats);
  EXPECT_FALSE(stats.device_stats || stats.device_stats_session_thread);
  EXPECT_EQ(stats.infer_stats, 2u);
  EXPECT_EQ(decode<cfg::StatsParameters>("{infer_stats: ~}").infer_stats, 0u);

  // Naming the test is what asks for its report.
  const struct {
    const char* text;
    bool report;
    // Kept as text because "all" is as valid here as a number; an absent or null key gives "0".
    const char* end_points;
  } ifc[] = {{"{}", true, "0"},
             {"{report: ~, end_points: ~}", true, "0"},
             {"{report: false, end_points: all}", false, "all"},
             {"{report: true, end_points: 3}", true, "3"}};
  for (const auto& c : ifc) {
    const auto r = decode<cfg::IfcPerfParameters>(c.text);
    EXPECT_EQ(r.report, c.report) << c.text;
    EXPECT_EQ(r.end_points, c.end_points) << c.text;
  }
}

TEST(GeneralParametersTest, SubSectionsAbsentNullOrGiven) {
  // The sections are optional, but the type is not: without it decoding throws, as the first row
  // of DecodingErrors shows.
  const auto mode = decode<cfg::ModeParameters>("{type: ifc_perf}");
  EXPECT_EQ(mode.type, "ifc_perf");
  EXPECT_FALSE(mode.ifc_perf.report);  // not named: the default, not the absent value
  EXPECT_EQ(mode.infer.type, "");

  // A null section is the same as no section. So "ifc_perf: ~" leaves report false, while
  // "ifc_perf: {}" further down runs the section's decoder, which turns report on.
  const auto nulls = decode<cfg::ModeParameters>("{type: infer, infer: ~, factory_test: ~, ifc_perf: ~}");
  EXPECT_FALSE(nulls.ifc_perf.report);
  EXPECT_EQ(nulls.infer.type, "");

  // The ifc_perf map is empty yet present, which is enough to set its report flag. The sync
  // section holds one model although infer chooses llm, and the llm section is null.
  const auto named = decode<cfg::ModeParameters>(
      "{type: infer, ifc_perf: {}, factory_test: {dump_with_timestamp: true},"
      " infer: {type: llm, sync: {models: {0: {name: s, path: p}}}, llm: ~}}");
  EXPECT_TRUE(named.ifc_perf.report);
  EXPECT_TRUE(named.factory_test.dump_with_timestamp);
  EXPECT_EQ(named.infer.type, "llm");
  // Every section present is decoded, whichever type is chosen.
  EXPECT_EQ(named.infer.sync.models.size(), 1u);
  // A null section inside infer also counts as absent, so no model is created for it.
  EXPECT_TRUE(named.infer.llm.models.empty());
}

// Two kinds of failure are told apart by the exception text: a required key that is absent gives
// "invalid node", and a value of the wrong shape or type gives "bad conversion".
TEST(GeneralParametersTest, DecodingErrors) {
  // Returns the exception text, or "decoded" when nothing was thrown. That word contains neither
  // expected text, so a row that decodes by mistake fails its match.
  const auto fails = [](const std::function<void()>& decode_it) {
    try {
      decode_it();
    } catch (const YAML::Exception& e) {
      // The catch takes the yaml-cpp base class, so both kinds of error end here. An exception of
      // another family leaves the lambda and fails the test.
      return std::string(e.what());
    }
    return std::string("decoded");
  };
  // The first two rows leave out a type, once of the mode and once of infer. The others give a
  // scalar for a map, a list for a scalar, a word for a number, or a negative number for an
  // unsigned field.
  const struct {
    // The rows decode different record types, so each one hides its type behind a call without a
    // result.
    std::function<void()> decode_it;
    const char* what;
  } cases[] = {
      {[] { decode<cfg::ModeParameters>("{infer: {type: sync}}"); }, "invalid node"},
      {[] { decode<cfg::ModeParameters>("{type: infer, infer: {sync: {}}}"); }, "invalid node"},
      {[] { decode<cfg::ModeParameters>("{type: infer, infer: 3}"); }, "bad conversion"},
      {[] { decode<cfg::ModeParameters>("{type: ifc_perf, ifc_perf: [1]}"); }, "bad conversion"},
      {[] { decode<cfg::ModeParameters>("{type: infer, infer: {type: sync, sync: text}}"); }, "bad conversion"},
      {[] { decode<cfg::ModeParameters>("{type: [infer]}"); }, "bad conversion"},
      {[] { decode<cfg::ModeParameters>("infer"); }, "bad conversion"},
      {[] { decode<cfg::LogParameters>("{max_error_count: many}"); }, "bad conversion"},
      {[] { decode<cfg::LogParameters>("[]"); }, "bad conversion"},
      {[] { decode<cfg::ConnectionParameters>("{port: -1}"); }, "bad conversion"},
      {[] { decode<cfg::ConnectionParameters>("{ip: {a: 1}}"); }, "bad conversion"},
      {[] { decode<cfg::StatsParameters>("{infer_stats: -1}"); }, "bad conversion"},
      {[] { decode<cfg::StatsParameters>("{host_stats: 2}"); }, "bad conversion"},
      {[] { decode<cfg::IfcPerfParameters>("{report: sometimes}"); }, "bad conversion"},
      {[] { decode<cfg::IfcPerfParameters>("7"); }, "bad conversion"},
  };
  for (const auto& c : cases) EXPECT_THAT(fails(c.decode_it), HasSubstr(c.what));
}

// One refused record: a call that must end the process, and the error text it must leave on
// standard error.
struct ExitCase {
  // Runs in the child process of the exit check, so changes it makes to captured objects do not
  // reach the test itself.
  std::function<void()> validate;
  // Compared as a whole with the text after the log prefix; a part of the message is not enough.
  std::string message;
};

// Each row gets its own child process, which must exit with code 1 and print exactly one error
// line. A validation that returns normally fails its row, and the loop still goes on to the next
// one.
void expect_exits(const std::vector<ExitCase>& cases) {
  for (const auto& c : cases) {
    // The check below has the same source line for all rows, so the trace is what tells them apart
    // in a failure report.
    SCOPED_TRACE(c.message);
    EXPECT_FAILS_WITH(c.validate(), c.message);
  }
}

// The default address is valid, so a call that passes just a port tests the port. The 64-bit
// parameter lets 65536 through the helper without wrapping to 0.
cfg::ConnectionParameters tcp(uint64_t port, const std::string& ip = "127.0.0.1") {
  cfg::ConnectionParameters c;
  c.type = "tcp";
  c.ip = ip;
  c.port = port;
  return c;
}

// With the defaults no shared memory is asked for: an empty path goes with size 0 and passes. Once
// a path is given, size 0 is refused.
cfg::ConnectionParameters unix_socket(const std::string& sock, const std::string& shm = "", uint64_t size = 0) {
  cfg::ConnectionParameters c;
  c.type = "unix";
  c.sock_file = sock;
  c.shm_mem_file_path = shm;
  c.shm_mem_size = size;
  return c;
}

TEST(GeneralParametersTest, LogValidation) {
  // Supplies the real file and directories that the path checks look up, so it has to live as long
  // as the cases do.
  const Workspace ws;
  const auto log = [](const std::string& dump_path, const std::string& tag) {
    cfg::LogParameters l;
    l.dump_path = dump_path;
    l.tag = tag;
    return l;
  };
  // An existing file that is no directory, which separates the second row from the first, where
  // the path does not exist at all.
  const std::string file = ws.path("model.ztm");
  // The last row has a newline inside its message. The matcher removes just one newline from the
  // end of the captured text, so the inner one survives and is compared.
  expect_exits({
      {[&] { log(ws.path("nowhere"), "").validate(); }, "[log_parameters] incorrect dump_path=" + ws.path("nowhere")},
      {[&] { log(file, "").validate(); }, "[log_parameters] dump_path= has to be a directory" + file},
      {[&] { log("", "a b").validate(); }, "[log_parameters] name tag= cannot contain tab, space or new linea b"},
      {[&] { log("", "a\tb").validate(); }, "[log_parameters] name tag= cannot contain tab, space or new linea\tb"},
      {[&] { log("", "a\nb").validate(); }, "[log_parameters] name tag= cannot contain tab, space or new linea\nb"},
  });
  // Accepted values are validated in the test process itself; a refusal here would end the whole
  // test program. An empty folder and an empty tag mean that neither is set.
  log("", "").validate();
  log(ws.path("out"), "run_1").validate();
}

// A folder the user may not write to is refused before the run, not after it.
TEST(GeneralParametersTest, AnUnwritableDumpFolderEndsTheValidation) {
  const Workspace ws;
  const std::filesystem::path folder = ws.path("read-only");
  std::filesystem::create_directory(folder);
  // Replaces the mode with 0500: the folder can be listed and entered, so it still passes as an
  // existing directory, and just writing to it is denied.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Called inside the exit check, so the child alone gives up the capabilities and the test
  // process keeps its own.
  const auto as_a_user = [&] {
    // Root writes anywhere: without the file-permission override it is held
    // to the folder's mode like anyone else.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface passes 64 bits as two 32-bit halves, so the kernel
    // fills two elements and an array of one would be overrun.
    __user_cap_data_struct data[2]{};
    // The codes 90 and 91 differ from the expected 1, so a failed capability call fails the test
    // and cannot pass for a refused folder.
    if (::syscall(SYS_capget, &header, data) != 0) std::_Exit(90);
    // The two capabilities have the numbers 1 and 2, so the mask is 2 + 4 = 6 and lies entirely in
    // the first half, data[0].
    const uint32_t override_bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Both sets have to be cleared together, because capset refuses an effective capability that
    // is not in the permitted set. For an ordinary user the bits are already clear and the call
    // changes nothing.
    data[0].effective &= ~override_bits;
    data[0].permitted &= ~override_bits;
    if (::syscall(SYS_capset, &header, data) != 0) std::_Exit(91);
    cfg::LogParameters l;
    l.dump_path = folder.string();
    l.validate();
  };
  EXPECT_FAILS_WITH(as_a_user(), "[log_parameters] dump_path= is not writable" + folder.string());
}

TEST(GeneralParametersTest, ConnectionValidation) {
  const Workspace ws;
  // Expected both for an empty type and for the unknown name "udp".
  const std::string type_message =
      "[connection_parameters] connection_type has to be either of \"tcp\" or \"unix\" or \"named_pipe\"";
  // Expected for 0 and 65536, the two values next to the accepted range of 1 to 65535.
  const std::string port_message = "[connection_parameters] port : a non-zero positive number less than 65535 expected";
  // Nothing creates this file, so it passes the check for an existing one and the rows using it
  // reach the size and type checks.
  const std::string shm = ws.path("shm");
  // The target does not exist. The row with this link still expects "already exists", so the check
  // has to look at the link itself; following it would find nothing.
  std::filesystem::create_symlink(ws.path("elsewhere"), ws.path("link"));
  // Where a record has two errors, the row fixes the order: an empty address with port 0 reports
  // the address. A bare "proxy.sock" is refused because it has no parent directory part. The path
  // made from "" is the workspace directory itself, which exists and so cannot become a new file.
  expect_exits({
      {[] { cfg::ConnectionParameters().validate(); }, type_message},
      {[] { auto c = tcp(80); c.type = "udp"; c.validate(); }, type_message},
      {[] { tcp(80, "1.2.3").validate(); }, "[connection_parameters] invalid ipv4 address=1.2.3 specified"},
      {[] { tcp(0, "").validate(); }, "[connection_parameters] invalid ipv4 address= specified"},
      {[] { tcp(0).validate(); }, port_message},
      {[] { tcp(65536).validate(); }, port_message},
      {[] { unix_socket("").validate(); }, "[connection_parameters] undeclared sock_file for unix mode"},
      {[] { unix_socket("proxy.sock").validate(); }, "[connection_parameters] incorrect sock_file parent path=proxy.sock"},
      {[&] { unix_socket(ws.path("x/proxy.sock")).validate(); },
       "[connection_parameters] incorrect sock_file parent path=" + ws.path("x/proxy.sock")},
      {[&] { unix_socket(ws.path("proxy.sock"), ws.path("x/shm"), 4).validate(); },
       "[connection_parameters] incorrect SHM parent path=" + ws.path("x/shm")},
      {[&] { unix_socket(ws.path("proxy.sock"), shm, 0).validate(); },
       "[connection_parameters] shm_mem_size : a non-zero positive number expected"},
      {[&] { unix_socket(ws.path("proxy.sock"), shm, 2048).validate(); },
       "[connection_parameters] shm_mem_size=2048 too large: at most 2047 MiB"},
      {[&] { unix_socket(ws.path("proxy.sock"), ws.path("link"), 4).validate(); },
       "[connection_parameters] shm_mem_file_path=" + ws.path("link") +
           " already exists: the shared memory is always a new file"},
      {[&] { unix_socket(ws.path("proxy.sock"), ws.path(""), 4).validate(); },
       "[connection_parameters] shm_mem_file_path=" + ws.path("") +
           " already exists: the shared memory is always a new file"},
      {[&] {
         // Starts from a record that is valid for unix and changes just the type, so the refusal
         // comes from the shared-memory path under named_pipe.
         auto c = unix_socket(ws.path("proxy.sock"), shm, 4);
         c.type = "named_pipe";
         c.validate();
       },
       "[connection_parameters] shm_mem_file_path=" + shm +
           " needs connection type unix: named_pipe registers no shared memory"},
  });
  // 65535 is a port like any other.
  for (uint64_t port : {1, 65534, 65535}) tcp(port).validate();
  unix_socket(ws.path("proxy.sock")).validate();
  unix_socket(ws.path("proxy.sock"), shm, 8).validate();
  // The largest accepted size; 2048 is refused above.
  unix_socket(ws.path("proxy.sock"), shm, 2047).validate();
  // Address and port belong to tcp. Both values here would be refused for tcp but pass for a named
  // pipe.
  cfg::ConnectionParameters pipe;
  pipe.type = "named_pipe";
  pipe.port = 99999;
  pipe.ip = "x";
  pipe.validate();
}

// A file of the user, or a second name of one, is never taken as the area.
TEST(GeneralParametersTest, AnExistingSharedMemoryFileIsRefused) {
  const Workspace ws;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // link is made.
  std::ofstream(ws.path("mine")) << "in use";
  // A hard link is an ordinary directory entry for the same data, so writing through "shm" would
  // change "mine". No link is there to detect; the name just exists.
  std::filesystem::create_hard_link(ws.path("mine"), ws.path("shm"));
  // Looks for the message anywhere in the child's error output and, unlike FailsWith, does not
  // count the error lines.
  EXPECT_EXIT(unix_socket(ws.path("proxy.sock"), ws.path("shm"), 8).validate(), ::testing::ExitedWithCode(1),
              HasSubstr("[connection_parameters] shm_mem_file_path=" + ws.path("shm") +
                        " already exists: the shared memory is always a new file"));
}

TEST(GeneralParametersTest, StatsModeInferAndIfcPerfValidation) {
  const Workspace ws;
  const auto stats = [](uint64_t level) {
    cfg::StatsParameters s;
    s.infer_stats = level;
    return s;
  };
  // Without a second argument infer has no type, which is valid as long as the mode is not
  // "infer".
  const auto mode = [](const std::string& type, const std::string& infer_type = "") {
    cfg::ModeParameters m;
    m.type = type;
    m.infer.type = infer_type;
    return m;
  };
  const auto ifc = [](const std::string& end_points) {
    cfg::IfcPerfParameters p;
    p.end_points = end_points;
    return p;
  };
  // Covers texts that are no non-negative whole number. A number too large for its type has a
  // message of its own.
  const std::string not_all =
      "[ifc_perf_parameters] invalid end_points param: end point num can be \"all\" or a positive integer";
  const std::string infer_message =
      "[infer_parameters] infer type has to be either of \"sync\" or \"async\" or \"async_parallel\"";
  // A trailing blank is refused in "7 ", but a leading blank or a plus sign passes further down.
  // "-99999999999x" reports the range, so the size of the number is judged before its sign and the
  // rest of the text.
  expect_exits({
      {[&] { stats(3).validate(); }, "[stats_parameters] infer_stats config should be either of 0 or 1 or 2"},
      {[&] { mode("").validate(); },
       "[mode_parameters] mode has to be either of \"infer\" or \"ifc_perf\" or \"factory_test\" or \"list_devices\""},
      {[&] { mode("infer", "llm_app").validate(); }, infer_message},
      {[&] { mode("infer", "").validate(); }, infer_message},
      // only the chosen application's record is validated
      {[&] { mode("infer", "llm").validate(); }, "[sync_app_parameters] undeclared model params for infer llm mode"},
      {[&] { mode("infer", "async_parallel").validate(); },
       "[async_parallel_app_parameters] undeclared model params for infer async parallel mode"},
      {[&] { mode("factory_test").validate(); },
       "[factory_test_app_parameters] undeclared model params for infer async parallel mode"},
      {[&] { auto m = mode("ifc_perf"); m.ifc_perf.end_points = "x"; m.validate(); }, not_all},
      {[&] { ifc("").validate(); }, "[ifc_perf_parameters] expected end_point"},
      {[&] { ifc("-1").validate(); }, not_all},
      {[&] { ifc("2x").validate(); }, not_all},
      {[&] { ifc("abc").validate(); }, not_all},
      {[&] { ifc("7 ").validate(); }, not_all},
      {[&] { ifc("99999999999").validate(); }, "[ifc_perf_parameters] invalid end_points param: end point num out of range"},
      {[&] { ifc("-99999999999x").validate(); }, "[ifc_perf_parameters] invalid end_points param: end point num out of range"},
  });
  for (uint64_t level : {0, 1, 2}) stats(level).validate();
  for (const char* end_points : {"all", "0", "3", " 7", "+2"}) ifc(end_points).validate();
  // Passes although infer has no type, which would be refused in mode "infer".
  mode("list_devices").validate();

  // A mode validates the sub-record of its own type only.
  cfg::ModeParameters chosen = mode("infer", "sync");
  // Indexing creates entry 0. Without a model the sync application would be refused.
  chosen.infer.sync.models[0] = ws.valid_model("sync");
  // Refused by its own validation, as a row above shows, so passing here proves that the section
  // was not looked at.
  chosen.ifc_perf.end_points = "";
  chosen.validate();
}

// Sections are repaired one at a time, and each repair brings up the error of the next: log,
// connection, stats. The matcher demands a single error line, so validation has to stop at the
// first.
TEST(GeneralParametersTest, TheFirstFailingSectionWins) {
  const Workspace ws;
  cfg::ModelrunParameters tree;  // connection and mode are invalid as well
  tree.log.tag = "a b";
  EXPECT_FAILS_WITH(tree.validate(), "[log_parameters] name tag= cannot contain tab, space or new linea b");
  tree.log.tag = "";
  // Made invalid before the connection is repaired, so the next message proves that the connection
  // is checked before the stats.
  tree.stats.infer_stats = 5;
  EXPECT_FAILS_WITH(tree.validate(),
                    "[connection_parameters] connection_type has to be either of \"tcp\" or \"unix\" or \"named_pipe\"");
  tree.connection.type = "named_pipe";
  EXPECT_FAILS_WITH(tree.validate(), "[stats_parameters] infer_stats config should be either of 0 or 1 or 2");
  tree.stats.infer_stats = 0;
  tree.mode.type = "list_devices";
  // Neither the thresholds nor the sleep values are checked.
  tree.thresholds.throughput_io_overhead_threshold = 0;
  tree.sleep.print_stats_sleep_time = 0;
  tree.validate();
}

TEST(GeneralParametersTest, GeneralOverlays) {
  // The values carry their origin: texts with f come from the file side and texts with c from the
  // command line, so the joined results show which side won.
  cfg::ModelrunParameters file;
  file.log.dump_path = "fd";
  file.log.tag = "ft";
  file.log.max_error_count = 3;
  file.connection = decode<cfg::ConnectionParameters>(
      "{type: unix, sock_file: fs, named_pipe_path: fn, ip: fi, port: 1, shm_mem_file_path: fm, shm_mem_size: 2,"
      " sfd_connection: fe}");
  file.stats.host_stats = true;
  file.stats.infer_stats = 2;
  file.thresholds.throughput_io_overhead_threshold = 7;
  file.kill_proxy_after_run = true;

  // Nothing set on the command line changes nothing.
  cfg::ModelrunParameters same = file;
  // for_cmdline() gives the record whose fields count as not set, so laying it over another must
  // have no effect.
  same.apply_cmdline(cfg::ModelrunParameters::for_cmdline());
  EXPECT_EQ(same.log.dump_path + same.log.tag + std::to_string(same.log.max_error_count), "fdft3");
  EXPECT_EQ(describe(same.connection), describe(file.connection));
  EXPECT_TRUE(same.stats.host_stats);
  EXPECT_EQ(same.stats.infer_stats, 2u);
  EXPECT_EQ(same.thresholds.throughput_io_overhead_threshold, 7u);
  EXPECT_TRUE(same.kill_proxy_after_run);

  cfg::ModelrunParameters cmdline = cfg::ModelrunParameters::for_cmdline();
  cmdline.log.tag = "ct";
  // A negative count is a real setting here and must replace the file's 3.
  cmdline.log.max_error_count = -1;
  cmdline.connection.type = "tcp";
  cmdline.connection.ip = "ci";
  cmdline.connection.port = 65535;
  cmdline.stats.device_stats = true;
  cmdline.stats.infer_stats = 1;
  cmdline.thresholds.throughput_io_overhead_threshold = 9;
  // Reset first, so that the true expected at the end can come from the command line alone.
  file.kill_proxy_after_run = false;
  cmdline.kill_proxy_after_run = true;
  file.apply_cmdline(cmdline);
  EXPECT_EQ(file.log.dump_path + file.log.tag + std::to_string(file.log.max_error_count), "fdct-1");
  // Type, address and port come from the command line; the other five fields keep the file's
  // values.
  EXPECT_EQ(describe(file.connection), "tcp|fs|fn|ci|65535|fm|2|fe");
  // The command line's host_stats is false and does not switch off the file's true: the overlay
  // can turn these flags on but not off.
  EXPECT_TRUE(file.stats.host_stats && file.stats.device_stats);
  EXPECT_FALSE(file.stats.device_stats_session_thread);
  // A level is replaced and not combined, so the lower 1 wins over the file's 2.
  EXPECT_EQ(file.stats.infer_stats, 1u);
  EXPECT_EQ(file.thresholds.throughput_io_overhead_threshold, 9u);
  EXPECT_TRUE(file.kill_proxy_after_run);
}

// These fields have no separate mark for "not set": a value counts as given when it differs from
// the default. That is why 0 is taken for the batch task, while the untouched 1000 leaves the
// file's 5 in place.
TEST(GeneralParametersTest, SleepOverlayTakesOnlyChanges) {
  cfg::SleepParameters file;
  file.sync_app_wait_sleep_time = 5;
  file.batch_stats_task_sleep_time = 6;
  file.print_stats_sleep_time = 7;
  cfg::SleepParameters cmdline;  // equal to the defaults: keeps the file side
  cmdline.batch_stats_task_sleep_time = 0;
  cmdline.print_stats_sleep_time = 1;
  file.apply_cmdline(cmdline);
  EXPECT_EQ(file.sync_app_wait_sleep_time, 5u);
  EXPECT_EQ(file.batch_stats_task_sleep_time, 0u);
  EXPECT_EQ(file.print_stats_sleep_time, 1u);
  EXPECT_EQ(file.async_app_wait_sleep_time, 1000u);
  EXPECT_EQ(file.per_infer_stats_task_sleep_time, 1u);
}

TEST(GeneralParametersTest, ModeOverlayFollowsTheCommandLinesSelection) {
  // Builds a fresh tree for each selection, so the result of one overlay cannot hide in the next.
  const auto file_tree = [] {
    cfg::ModeParameters m;
    m.type = "infer";
    m.infer.type = "sync";
    m.ifc_perf.end_points = "all";
    return m;
  };
  // One mark is set in each of four sub-records. After an overlay, the marks that arrived show
  // which sub-records were followed.
  cfg::ModeParameters cmdline = cfg::ModelrunParameters::for_cmdline().mode;
  cmdline.infer.sync.dump_only_errors = true;
  cmdline.infer.async.dump_only_errors = true;
  cmdline.factory_test.dump_with_timestamp = true;
  cmdline.ifc_perf.report = true;

  // No mode on the command line: nothing of the mode changes.
  cfg::ModeParameters none = file_tree();
  none.apply_cmdline(cmdline);
  EXPECT_EQ(none.type, "infer");
  EXPECT_FALSE(none.infer.sync.dump_only_errors || none.factory_test.dump_with_timestamp || none.ifc_perf.report);

  cmdline.type = "infer";
  cmdline.infer.type = "async";
  cfg::ModeParameters infer = file_tree();
  infer.apply_cmdline(cmdline);
  // The command line moves the application from sync to async, and just the async mark comes
  // along.
  EXPECT_EQ(infer.infer.type, "async");
  EXPECT_TRUE(infer.infer.async.dump_only_errors);
  EXPECT_FALSE(infer.infer.sync.dump_only_errors || infer.factory_test.dump_with_timestamp || infer.ifc_perf.report);

  cmdline.type = "factory_test";
  cfg::ModeParameters factory = file_tree();
  factory.apply_cmdline(cmdline);
  EXPECT_EQ(factory.type, "factory_test");
  // The command line still holds infer type "async" from the step before, but under factory_test
  // it is not applied.
  EXPECT_EQ(factory.infer.type, "sync");
  EXPECT_TRUE(factory.factory_test.dump_with_timestamp);
  EXPECT_FALSE(factory.infer.async.dump_only_errors || factory.ifc_perf.report);

  // Without "-e" the file's end point stays; given, it replaces it.
  cmdline.type = "ifc_perf";
  cfg::ModeParameters ifc = file_tree();
  ifc.apply_cmdline(cmdline);
  EXPECT_TRUE(ifc.ifc_perf.report);
  EXPECT_EQ(ifc.ifc_perf.end_points, "all");
  // "0" is the default of a plain record, yet here it replaces "all". This works because the
  // command-line record starts with an empty end point, so "0" can be told from not given.
  cmdline.ifc_perf.end_points = "0";
  ifc.apply_cmdline(cmdline);
  EXPECT_EQ(ifc.ifc_perf.end_points, "0");
  // The same record is overlaid again: a false report flag does not take back the true set before.
  cmdline.ifc_perf.report = false;
  ifc.apply_cmdline(cmdline);
  EXPECT_TRUE(ifc.ifc_perf.report);

  // An unknown type is copied as it stands and no sub-record is followed; refusing the name is
  // left to validation.
  cfg::InferParameters unknown;
  unknown.type = "sync";
  cfg::InferParameters unknown_cmdline;
  unknown_cmdline.type = "other";
  unknown_cmdline.sync.dump_only_errors = true;
  unknown.apply_cmdline(unknown_cmdline);
  EXPECT_EQ(unknown.type, "other");
  EXPECT_FALSE(unknown.sync.dump_only_errors);
}

TEST(GeneralParametersTest, RecordsFromDefaults) {
  EXPECT_EQ(cfg::IfcPerfParameters().end_points, "0");
  EXPECT_FALSE(cfg::IfcPerfParameters().report);
  EXPECT_EQ(cfg::ModelrunParameters::for_cmdline().mode.ifc_perf.end_points, "");

  cfg::ModelrunParameters tree;
  tree.log.tag = "t";
  tree.connection.port = 4;
  tree.stats.host_stats = true;
  // Fills a nested model list, to show that the reset reaches down to the innermost records.
  tree.mode = decode<cfg::ModeParameters>("{type: infer, infer: {type: sync, sync: {models: {0: {name: a, path: p}}}}}");
  tree.thresholds.throughput_io_overhead_threshold = 10;
  tree.sleep.sync_app_wait_sleep_time = 3;
  tree.kill_proxy_after_run = true;
  tree.set_default();
  EXPECT_EQ(tree.log.tag, "");
  EXPECT_EQ(tree.connection.port, 0u);
  EXPECT_FALSE(tree.stats.host_stats);
  EXPECT_EQ(tree.mode.type, "");
  EXPECT_TRUE(tree.mode.infer.sync.models.empty());
  EXPECT_EQ(tree.thresholds.throughput_io_overhead_threshold, 0u);
  // The reset goes back to the record's own default of 1000 and not to zero.
  EXPECT_EQ(tree.sleep.sync_app_wait_sleep_time, 1000u);
  EXPECT_FALSE(tree.kill_proxy_after_run);
}

TEST(GeneralParametersTest, Encoding) {
  cfg::ConnectionParameters c = decode<cfg::ConnectionParameters>("{type: tcp, ip: 10.1.2.3, port: 8080, shm_mem_size: 64}");
  // Const matters for the lookups below: indexing a const node cannot add a key to the map.
  const YAML::Node connection(c);
  // ElementsAre compares the order as well, so this also fixes the order in which the keys are
  // written.
  EXPECT_THAT(keys_of(connection), ElementsAre("type", "sock_file", "named_pipe_path", "ip", "port",
                                               "shm_mem_file_path", "shm_mem_size", "sfd_connection"));
  EXPECT_EQ(connection["port"].Scalar(), "8080");
  EXPECT_EQ(connection["shm_mem_size"].Scalar(), "64");
  // An unset text is written as an empty value; its key is not left out.
  EXPECT_EQ(connection["sock_file"].Scalar(), "");
  EXPECT_EQ(decode<cfg::ConnectionParameters>(YAML::Dump(connection)).ip, "10.1.2.3");

  cfg::StatsParameters s;
  s.device_stats = true;
  s.infer_stats = 2;
  const YAML::Node stats(s);
  EXPECT_THAT(keys_of(stats), ElementsAre("host_stats", "device_stats", "device_stats_session_thread", "infer_stats"));
  // Flags are written as "True" and "False", spellings that yaml-cpp also accepts when reading.
  EXPECT_EQ(stats["host_stats"].Scalar(), "False");
  EXPECT_EQ(stats["device_stats"].Scalar(), "True");
  EXPECT_EQ(stats["device_stats_session_thread"].Scalar(), "False");
  EXPECT_EQ(stats["infer_stats"].Scalar(), "2");
  // The dumped texts read back as the same flags.
  const auto again = decode<cfg::StatsParameters>(YAML::Dump(stats));
  EXPECT_TRUE(again.device_stats);
  EXPECT_FALSE(again.host_stats);
}

}  // namespace
