// The whole request road: the client library against the real tensorgate
// (normal client manager) in its own process, beside a raw blocking client
// against a raw echo server in its own process that speaks the same frames
// (64-byte request header and payload, 72-byte response header and payload)
// over the same socket kind. Both sides send the echo request (150), which
// the normal daemon answers without a device.
//
// Phases alternate between the two roads within each repetition; every row
// prints ours over raw of the quantity named (time: lower is better for us,
// rate: higher is better for us) as min / median / max of the ratios taken
// per repetition, beside the medians of the two absolute figures. With 8 and
// 64 in flight raw is the batching pair (a server and a client that each
// read all the socket holds and write all they have in one call): the strongest
// raw road for many in flight.
//
//   request_road_bench [path to tensorgate] [repetitions] [ours|raw|batch|client [bytes [in flight]]|many]
// (default: $TENSORGATE_BINARY, else ../proxy/tensorgate beside this program; 5)
// A last table runs 16 client processes at once, each a 64-byte ping-pong
// of its own connection: the client library on tensorgate against raw
// clients on a raw server with a thread per connection, and on a raw server
// with one epoll thread for all; the aggregate round trips per second. Beside
// them, what bounds the daemon there: raw clients and the client library on
// a raw server with four epoll threads (as many loops as the daemon has at
// most), and the client library on the thread server. The client processes
// are this program again (--echo-child).
//
// With a road named, only that road runs round trips of that many bytes
// each way (64 by default), one at a time or as many in flight as given,
// 20000 per repetition (fewer for large ones), for a profiler or strace -f
// to look at; "batch" is the batching raw pair, "client" the client library
// on the batching server. "many"
// runs only the table of client processes.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "IovecCursor.hpp"
#include "Leftovers.hpp"
#include "RawEchoServer.hpp"
#include "client/Client.hpp"
#include "payload/ZelRawPayload.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/ProxyFraming.hpp"

namespace {

namespace cl = tvx::wox::client_lib;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
constexpr uint32_t kWaitMs = 60000;

// ---- CPU time -------------------------------------------------------------

// The sum over every live thread of a process of what `read` takes from
// one of its /proc/<pid>/task/<tid>/<file>.
template <typename Read>
uint64_t sum_over_threads(pid_t pid, const char* file, Read read) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/" + file);
    total += read(in);
  }
  ::closedir(d);
  return total;
}

// Nanoseconds on a CPU (schedstat).
uint64_t cpu_ns(pid_t pid) {
  return sum_over_threads(pid, "schedstat", [](std::ifstream& in) {
    uint64_t ns = 0;
    return in >> ns ? ns : 0;
  });
}

// Times the threads went to sleep (voluntary context switches): each is a
// wake-up that someone paid for.
uint64_t sleeps(pid_t pid) {
  return sum_over_threads(pid, "status", [](std::ifstream& in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return static_cast<uint64_t>(std::stoull(line.substr(24)));
    }
    return uint64_t{0};
  });
}

// ---- the raw echo server (its own process) -------------------------------

using raw_echo::start_raw_server;

// ---- the two roads --------------------------------------------------------

// One side of a measurement: N requests with a window of `depth` in flight,
// payload `size` each way.
class Road {
 public:
  virtual ~Road() = default;
  virtual void run(size_t count, size_t depth, size_t size, std::vector<double>* rtt_us) = 0;
};

class RawRoad : public Road {
 public:
  explicit RawRoad(const std::string& path) : client_(path) {}
  void run(size_t count, size_t depth, size_t size, std::vector<double>* rtt_us) override {
    client_.run(count, depth, size, rtt_us);
  }

 private:
  raw_echo::RawClient client_;
};

// The batching raw pair: every request it may send in one gathered write,
// every answer the socket has taken in one read.
class BatchRawRoad : public Road {
 public:
  explicit BatchRawRoad(const std::string& path) : client_(path) {}
  void run(size_t count, size_t depth, size_t size, std::vector<double>*) override {
    client_.run(count, depth, size, size);
  }

 private:
  raw_echo::BatchingRawClient client_;
};

class LibraryRoad : public Road {
 public:
  explicit LibraryRoad(const std::string& path) {
    auto conn = std::make_shared<zt_conn>();
    conn->socket_type = ZT_SESSION_SOCKET_TYPE_UNIX;
    conn->address = path;
    session_ = cl::Client::get_instance()->create_session(conn, &handle_);
    if (!session_ || handle_ == nullptr) throw std::runtime_error("library session failed");
  }
  ~LibraryRoad() override {
    session_->disconnect();
    session_->exit();
    cl::Client::get_instance()->destroy_session(handle_);
  }

  void run(size_t count, size_t depth, size_t size, std::vector<double>* rtt_us) override {
    const size_t window = size > (1u << 20) ? 1 : depth;
    slots_.resize(window);
    for (auto& slot : slots_) {
      slot.in.assign(size, 'l');
      slot.out.resize(size);
      slot.in_addr = slot.in.data();
      slot.out_addr = slot.out.data();
      slot.size_in = slot.size_out = static_cast<unsigned int>(size);
    }
    struct Flight {
      std::shared_ptr<cl::Request> request;
      Clock::time_point start;
    };
    std::deque<Flight> flying;
    size_t sent = 0, received = 0;
    auto send_one = [&] {
      Slot& slot = slots_[sent % window];
      const uint64_t id = cl::Client::get_instance()->get_next_request_id();
      std::shared_ptr<cl::transporter::IZelPayload> body, answer;
      if (size > 0) {
        body = session_->create_raw_payload(&slot.in_addr, &slot.size_in, 1);
        answer = session_->create_raw_payload(&slot.out_addr, &slot.size_out, 1);
      }
      auto request = cl::Request::make(
          id, cl::transporter::make_request_header(id, PROXY_REQ_UTILS_ECHO, size), body);
      if (answer) request->set_resp_payload(answer);
      // Stamped only when round trips are recorded: the rate phases compare
      // with a raw client that reads no clock either.
      flying.push_back({request, rtt_us != nullptr ? Clock::now() : Clock::time_point{}});
      if (session_->send_request_async(request) != ZT_SUCCESS) throw std::runtime_error("library send failed");
      ++sent;
    };
    while (flying.size() < window && sent < count) send_one();
    while (received < count) {
      Flight flight = std::move(flying.front());
      flying.pop_front();
      if (session_->wait_for_response(flight.request, kWaitMs) != ZT_SUCCESS)
        throw std::runtime_error("library echo failed");
      if (rtt_us != nullptr) rtt_us->push_back(Micros(Clock::now() - flight.start).count());
      ++received;
      if (sent < count) send_one();
    }
  }

 private:
  struct Slot {
    std::vector<char> in, out;
    char* in_addr = nullptr;
    char* out_addr = nullptr;
    unsigned int size_in = 0, size_out = 0;
  };
  std::shared_ptr<cl::Session> session_;
  zt_session* handle_ = nullptr;
  std::vector<Slot> slots_;
};

// ---- rows -----------------------------------------------------------------

struct Sample {
  double ours = 0, raw = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Row {
  std::string name;
  std::string unit;
  std::vector<Sample> samples;
  std::string goal;  // the ratio the road is to reach, when it has one
};

void print_row(const Row& row) {
  std::vector<double> ratios, ours, raw;
  for (const auto& s : row.samples) {
    ours.push_back(s.ours);
    raw.push_back(s.raw);
    ratios.push_back(s.raw > 0 ? s.ours / s.raw : 0);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-34s %12.2f %12.2f %-9s %6.2f %6.2f %6.2f  %s\n", row.name.c_str(), median(ours), median(raw),
              row.unit.c_str(), ratios.front(), median(ratios), ratios.back(), row.goal.c_str());
}

// Every row, the two roads interleaved, then the idle figures.
void measure_rows(Road& raw, Road& batch_raw, Road& ours, Road& library_on_raw, Road& batch_on_daemon,
                  raw_echo::StreamingRawClient& stream_raw, pid_t self, pid_t raw_pid, pid_t daemon_pid, int reps) {
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  auto row = [&](const std::string& name, const std::string& unit, const std::string& goal = "") -> Row& {
    if (!rows.count(name)) order.push_back(name);
    Row& r = rows[name];
    r.name = name;
    r.unit = unit;
    r.goal = goal;
    return r;
  };

  for (int rep = 0; rep < reps; ++rep) {
    // Alternate which road goes first, so neither always gets the warmer
    // machine. Each road also runs a little of the same phase right before
    // it is measured: how fast a sleeping thread wakes on this machine (a
    // virtual one, whose idle CPUs poll for a while after recent wake-ups)
    // depends on what ran just before, and the other road's pattern of
    // wake-ups must not be what is measured.
    const bool raw_first = rep % 2 == 0;
    auto both = [&](const std::function<double(Road&)>& measure, Sample& s) {
      if (raw_first) {
        s.raw = measure(raw);
        s.ours = measure(ours);
      } else {
        s.ours = measure(ours);
        s.raw = measure(raw);
      }
    };

    for (size_t size : {size_t{64}, size_t{4096}}) {
      const std::string label = size == 64 ? "64 B" : "4 KiB";
      Sample p50, p99, client_cpu, server_cpu, client_sleeps, server_sleeps;
      auto phase = [&](Road& road, pid_t server, bool is_raw) {
        constexpr size_t kCount = 5000;
        std::vector<double> rtt;
        rtt.reserve(kCount);
        road.run(kCount / 10, 1, size, nullptr);
        const uint64_t c0 = cpu_ns(self), s0 = cpu_ns(server);
        const uint64_t cw0 = sleeps(self), sw0 = sleeps(server);
        road.run(kCount, 1, size, &rtt);
        const double c = static_cast<double>(cpu_ns(self) - c0) / kCount / 1000.0;
        const double sv = static_cast<double>(cpu_ns(server) - s0) / kCount / 1000.0;
        (is_raw ? p50.raw : p50.ours) = percentile(rtt, 0.5);
        (is_raw ? p99.raw : p99.ours) = percentile(rtt, 0.99);
        (is_raw ? client_cpu.raw : client_cpu.ours) = c;
        (is_raw ? server_cpu.raw : server_cpu.ours) = sv;
        (is_raw ? client_sleeps.raw : client_sleeps.ours) =
            static_cast<double>(sleeps(self) - cw0) / kCount;
        (is_raw ? server_sleeps.raw : server_sleeps.ours) =
            static_cast<double>(sleeps(server) - sw0) / kCount;
      };
      if (raw_first) {
        phase(raw, raw_pid, true);
        phase(ours, daemon_pid, false);
      } else {
        phase(ours, daemon_pid, false);
        phase(raw, raw_pid, true);
      }
      row(label + " round trip p50", "us").samples.push_back(p50);
      row(label + " round trip p99", "us").samples.push_back(p99);
      row(label + " client CPU per request", "us").samples.push_back(client_cpu);
      row(label + " server CPU per request", "us").samples.push_back(server_cpu);
      row(label + " client sleeps per request", "count").samples.push_back(client_sleeps);
      row(label + " server sleeps per request", "count").samples.push_back(server_sleeps);
    }

    auto rate = [&](Road& road, size_t depth) {
      constexpr size_t kCount = 20000;
      road.run(kCount / 10, depth, 64, nullptr);
      const auto start = Clock::now();
      road.run(kCount, depth, 64, nullptr);
      return kCount / std::chrono::duration<double>(Clock::now() - start).count() / 1000.0;
    };
    // One in flight over the raw client that writes and reads one frame at
    // a time; more over the batching pair, the strongest raw road for them.
    {
      Sample s;
      both([&](Road& road) { return rate(road, 1); }, s);
      row("1 in flight, 64 B", "k req/s").samples.push_back(s);
    }
    for (size_t depth : {size_t{8}, size_t{64}}) {
      // The batching pair runs beside ours in the same repetition and, at
      // 64, beside what bounds ours: the client library on the batching
      // server and the batching client on the daemon; each takes every
      // place in the order in turn.
      Sample batched, client_only, daemon_only;
      std::vector<std::function<void()>> phases{[&] { batched.raw = rate(batch_raw, depth); },
                                                [&] { batched.ours = rate(ours, depth); }};
      if (depth == 64) {
        phases.push_back([&] { client_only.ours = rate(library_on_raw, depth); });
        phases.push_back([&] { daemon_only.ours = rate(batch_on_daemon, depth); });
      }
      for (size_t k = 0; k < phases.size(); ++k) phases[(static_cast<size_t>(rep) + k) % phases.size()]();
      const std::string label = std::to_string(depth) + " in flight over batching raw";
      row(label, "k req/s", depth == 64 ? "goal >= 0.50" : "").samples.push_back(batched);
      if (depth == 64) {
        // What bounds the row above.
        client_only.raw = daemon_only.raw = batched.raw;
        row("64 in flight, library on batching server", "k req/s", "(client's own bound)")
            .samples.push_back(client_only);
        row("64 in flight, batching client on daemon", "k req/s", "(daemon's own bound)")
            .samples.push_back(daemon_only);
      }
    }

    // Large frames over the stronger of two raw roads in this repetition:
    // the echo of whole frames, and the streaming echo (each piece sent back
    // as it comes, written and read at once), which wins for the largest.
    for (size_t mib : {size_t{1}, size_t{16}, size_t{64}}) {
      const size_t count = std::max<size_t>(3, 128 / mib);
      auto mib_per_s = [&](auto&& run) {
        const auto start = Clock::now();
        run();
        return static_cast<double>(count * mib) / std::chrono::duration<double>(Clock::now() - start).count();
      };
      double whole = 0, streamed = 0, mine = 0;
      const std::vector<std::function<void()>> phases{
          [&] { whole = mib_per_s([&] { raw.run(count, 1, mib << 20, nullptr); }); },
          [&] { streamed = mib_per_s([&] { stream_raw.run(count, mib << 20); }); },
          [&] { mine = mib_per_s([&] { ours.run(count, 1, mib << 20, nullptr); }); }};
      for (size_t k = 0; k < phases.size(); ++k) phases[(static_cast<size_t>(rep) + k) % phases.size()]();
      Sample s;
      s.ours = mine;
      s.raw = std::max(whole, streamed);
      row(std::to_string(mib) + " MiB each way", "MiB/s", "(raw: the stronger of whole and streaming)")
          .samples.push_back(s);
    }
  }

  // Idle: a session open, nothing asked.
  const uint64_t c0 = cpu_ns(self), d0 = cpu_ns(daemon_pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double wall = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());

  std::printf("request road: client library + tensorgate (ours) over raw client + raw echo server (raw),\n"
              "Unix socket, echo request, %d repetitions; ratio = ours / raw of the figure named\n\n", reps);
  std::printf("%-34s %12s %12s %-9s %6s %6s %6s  %s\n", "measure", "ours", "raw", "unit", "min", "median", "max",
              "goal (ratio)");
  for (const auto& name : order) print_row(rows[name]);
  std::printf("\nidle with a session open: client %.3f%% of a core, daemon %.3f%% of a core\n",
              100.0 * static_cast<double>(cpu_ns(self) - c0) / wall,
              100.0 * static_cast<double>(cpu_ns(daemon_pid) - d0) / wall);
}

// One road alone, for a profiler.
void profile_road(Road& road, const std::string& name, size_t size, size_t depth, pid_t self, int reps) {
  const size_t count = std::max<size_t>(20, std::min<size_t>(20000, (size_t{1} << 30) / std::max<size_t>(size, 1)));
  for (int rep = 0; rep < reps; ++rep) {
    const uint64_t c0 = cpu_ns(self), w0 = sleeps(self);
    const auto start = Clock::now();
    road.run(count, depth, size, nullptr);
    std::printf("%s: %zu round trips of %zu B, %.2f us each, client CPU %.2f us and %.2f sleeps each\n",
                name.c_str(), count, size, Micros(Clock::now() - start).count() / count,
                static_cast<double>(cpu_ns(self) - c0) / count / 1000.0,
                static_cast<double>(sleeps(self) - w0) / count);
  }
}

// ---- many client processes --------------------------------------------------

constexpr int kClientProcesses = 16;
constexpr size_t kChildRoundTrips = 3000;

// One client process: connects, says it is ready, waits for the start (the
// go pipe closing), runs its round trips and exits; 0 when all went well.
int echo_child(const std::string& kind, const std::string& path, int ready_fd, int go_fd, size_t round_trips) {
  try {
    std::unique_ptr<Road> road;
    if (kind == "lib") {
      road = std::make_unique<LibraryRoad>(path);
    } else {
      road = std::make_unique<RawRoad>(path);
    }
    road->run(100, 1, 64, nullptr);
    const char ready = 'r';
    if (::write(ready_fd, &ready, 1) != 1) return 2;
    char go;
    while (::read(go_fd, &go, 1) > 0) {
    }
    road->run(round_trips, 1, 64, nullptr);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo child: %s\n", e.what());
    return 1;
  }
}

// Round trips per second of kClientProcesses processes at once, in thousands.
double many_clients(const std::string& kind, const std::string& path) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // Made before the fork: this process has threads, the child only execs.
  const std::string r = std::to_string(ready[1]), g = std::to_string(go[0]);
  std::vector<pid_t> children;
  const pid_t parent = ::getpid();
  for (int i = 0; i < kClientProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!zel::testing::end_with_starter(parent)) ::_exit(127);
      ::close(ready[0]);
      ::close(go[1]);
      ::execl(self.c_str(), self.c_str(), "--echo-child", kind.c_str(), path.c_str(), r.c_str(), g.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < kClientProcesses; ++i) {
    char c;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("a client process did not start");
  }
  const auto start = Clock::now();
  ::close(go[1]);
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(ready[0]);
  if (!ok) throw std::runtime_error("a client process failed");
  return static_cast<double>(kClientProcesses * kChildRoundTrips) / seconds / 1000.0;
}

void many_clients_rows(const std::string& daemon_path, const std::string& raw_path, const std::string& epoll_path,
                       const std::string& four_loops_path, int reps) {
  std::vector<Sample> threads, epoll, raw_pair, four_raw, four_library, four_ours, four_client, client_only;
  constexpr int kPhases = 6;
  for (int rep = 0; rep < reps; ++rep) {
    double ours = 0, per_thread = 0, one_loop = 0, four_loops = 0, library_on_four = 0, library_on_raw = 0;
    // Each phase takes every place in the order in turn.
    for (int k = 0; k < kPhases; ++k) {
      switch ((rep + k) % kPhases) {
        case 0: ours = many_clients("lib", daemon_path); break;
        case 1: per_thread = many_clients("raw", raw_path); break;
        case 2: one_loop = many_clients("raw", epoll_path); break;
        case 3: four_loops = many_clients("raw", four_loops_path); break;
        case 4: library_on_four = many_clients("lib", four_loops_path); break;
        default: library_on_raw = many_clients("lib", raw_path); break;
      }
    }
    threads.push_back({ours, per_thread});
    epoll.push_back({ours, one_loop});
    raw_pair.push_back({one_loop, per_thread});
    four_raw.push_back({four_loops, per_thread});
    four_library.push_back({library_on_four, per_thread});
    four_ours.push_back({ours, four_loops});
    four_client.push_back({library_on_four, four_loops});
    client_only.push_back({library_on_raw, per_thread});
  }
  std::printf("\n%d client processes, 64 B ping-pong each, aggregate; %d repetitions interleaved\n",
              kClientProcesses, reps);
  std::printf("%-34s %12s %12s %-9s %6s %6s %6s  %s\n", "measure", "ours", "raw", "unit", "min", "median", "max",
              "goal (ratio)");
  print_row({"over raw, thread per connection", "k req/s", threads, "goal >= 0.60"});
  print_row({"over raw, one epoll thread", "k req/s", epoll, ""});
  print_row({"raw epoll over raw threads", "k req/s", raw_pair, "(the two raw servers)"});
  print_row({"raw 4 epoll threads over raw", "k req/s", four_raw, "(the bound of 4 loops)"});
  print_row({"over raw clients on 4 epoll threads", "k req/s", four_ours, "(ours over that bound)"});
  print_row({"library on 4 epoll threads / raw", "k req/s", four_library, "(4 loops, this client)"});
  print_row({"library / raw clients, 4 epoll threads", "k req/s", four_client, "(the client's share of it)"});
  print_row({"library on raw threads over raw", "k req/s", client_only, "(the clients' own bound)"});
}

std::filesystem::path find_daemon(int argc, char** argv) {
  if (argc > 1) return std::filesystem::absolute(argv[1]);
  if (const char* env = std::getenv("TENSORGATE_BINARY")) return env;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "proxy" / "tensorgate";
}

}  // namespace

int main(int argc, char** argv) {
  // A last argument, for a profiler: that many round trips instead.
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "--echo-child")
    return echo_child(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                      argc == 7 ? std::strtoull(argv[6], nullptr, 10) : kChildRoundTrips);
  const auto binary = find_daemon(argc, argv);
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string profile = argc > 3 ? argv[3] : "";
  const size_t profile_size = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  const size_t profile_depth = argc > 5 ? std::max<size_t>(1, std::strtoull(argv[5], nullptr, 10)) : 1;
  if (!profile.empty() && profile != "ours" && profile != "raw" && profile != "batch" && profile != "client" &&
      profile != "many") {
    std::fprintf(stderr, "the third argument names a road: ours, raw, batch, client or many\n");
    return 1;
  }
  if (!std::filesystem::exists(binary)) {
    std::fprintf(stderr, "tensorgate not found at %s (give its path as the argument)\n", binary.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir_template = (std::filesystem::temp_directory_path() / "request-road-bench-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  const bench_leftovers::Dir dir_guard(dir);
  const std::string raw_path = (dir / "raw.sock").string();
  const std::string epoll_path = (dir / "epoll.sock").string();
  const std::string four_loops_path = (dir / "epoll4.sock").string();
  // Forked before the library starts a thread.
  // Ended on every road out.
  bench_leftovers::Child raw_server(start_raw_server(raw_path));
  bench_leftovers::Child epoll_server(raw_echo::start_epoll_server(epoll_path));
  bench_leftovers::Child four_loops_server(raw_echo::start_epoll_server(four_loops_path, 4));
  const std::string batch_path = (dir / "batch.sock").string();
  bench_leftovers::Child batch_server(raw_echo::start_batching_server(batch_path));
  const std::string stream_path = (dir / "stream.sock").string();
  bench_leftovers::Child stream_server(raw_echo::start_streaming_server(stream_path));
  const pid_t raw_pid = raw_server.pid();

  int status = 0;
  {
    tgtest::DaemonProcess daemon(binary, dir, "WARNING");
    daemon.mock_client = false;
    if (!daemon.start()) {
      std::fprintf(stderr, "tensorgate did not start:\n%s\n", daemon.log().c_str());
      status = 1;
    } else {
      try {
        RawRoad raw(raw_path);
        BatchRawRoad batch_raw(batch_path);
        LibraryRoad ours(daemon.socket_path());
        LibraryRoad library_on_raw(batch_path);
        BatchRawRoad batch_on_daemon(daemon.socket_path());
        raw_echo::StreamingRawClient stream_raw(stream_path);
        const pid_t self = ::getpid();
        const pid_t daemon_pid = daemon.pid();
        // Warm both roads up once.
        raw.run(2000, 1, 64, nullptr);
        ours.run(2000, 1, 64, nullptr);
        if (profile.empty() || profile == "many") {
          if (profile.empty())
            measure_rows(raw, batch_raw, ours, library_on_raw, batch_on_daemon, stream_raw, self, raw_pid, daemon_pid,
                         reps);
          many_clients_rows(daemon.socket_path(), raw_path, epoll_path, four_loops_path, reps);
        } else {
          Road& road = profile == "ours" ? static_cast<Road&>(ours)
                       : profile == "client" ? static_cast<Road&>(library_on_raw)
                       : profile == "batch"  ? static_cast<Road&>(batch_raw)
                                             : raw;
          profile_road(road, profile, profile_size, profile_depth, self, reps);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n%s\n", e.what(), daemon.log().c_str());
        status = 1;
      }
    }
    if (daemon.stop() != 0) std::fprintf(stderr, "tensorgate did not stop cleanly\n");
  }
  for (auto* server : {&raw_server, &epoll_server, &four_loops_server, &batch_server, &stream_server}) server->end();
  std::filesystem::remove_all(dir);
  return status;
}
