// The config proxy on loopback, side by side in one run with the same local relay reached directly
// over WebSocket and with tinyproxy as a plain CONNECT proxy to the same echo target:
//   - throughput of one tunnel moving a large amount of bytes (echoed back, verified);
//   - round-trip times of small request-response exchanges (p50, p99);
//   - many tunnels open at once, all bytes delivered intact, and the proxy's resident memory per
//     open idle tunnel (the proxy runs in a child process: this program in its "proxy" mode);
//   - the time of a new CONNECT (to its 200 reply) alone and beside many idle loopback connections
//     of other programs, which the machine's socket tables then hold.
//
//   bench_proxy [MiB per tunnel, default 1024] [tunnels open at once, default 1000] [rounds, default 2]
//               [idle connections beside the proxy, default 20000]
//   bench_proxy proxy <relay base URL>      (internal: starts a proxy, prints its port, waits)
//   bench_proxy idle <count>                (internal: holds idle loopback connections, waits)
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "commands/codex_config_proxy/config_proxy.hpp"
#include "testkit/background_process.hpp"
#include "testkit/local_relay.hpp"
#include "testkit/ports.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view target_host = "api.bench.test";
constexpr std::size_t pattern_size = 1 << 16;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bench_proxy: %s\n", text.c_str());
  std::exit(1);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A client connection through a CONNECT proxy, answered 200.
tcp::socket connect_through(asio::io_context& io, std::uint16_t proxy_port, const std::string& target) {
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), proxy_port});
  socket.set_option(tcp::no_delay(true));
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  // Read the reply head byte by byte so that no tunnel byte is taken with it.
  std::string head;
  char c = 0;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(socket, asio::buffer(&c, 1));
    head += c;
    if (head.size() > 4096) fail("reply head too long");
  }
  if (head.find(" 200 ") == std::string::npos) fail("proxy refused: " + head.substr(0, head.find('\r')));
  return socket;
}

// Sends `total` bytes of the pattern and reads them back, both at once; true when every byte came
// back in order.
template <typename Write, typename Read>
bool echo_stream(asio::io_context& io, std::uint64_t total, const std::string& pattern, Write write, Read read) {
  bool intact = true;
  std::uint64_t received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::uint64_t sent = 0; sent < total;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), total - sent));
          co_await write(asio::buffer(pattern.data(), n));
          sent += n;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<char> buffer(pattern.size());
        while (received < total) {
          const std::size_t n = co_await read(asio::buffer(buffer));
          if (n == 0) break;
          std::size_t done = 0;
          while (done < n) {
            const std::size_t offset = (received + done) % pattern.size();
            const std::size_t span = std::min(n - done, pattern.size() - offset);
            if (std::memcmp(buffer.data() + done, pattern.data() + offset, span) != 0) intact = false;
            done += span;
          }
          received += n;
        }
      },
      asio::detached);
  io.run();
  io.restart();
  return intact && received == total;
}

double seconds_over_tcp(tcp::socket& socket, std::uint64_t total, const std::string& pattern) {
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  const auto start = Clock::now();
  const bool intact = echo_stream(
      io, total, pattern,
      [&](asio::const_buffer buffer) -> asio::awaitable<void> {
        co_await asio::async_write(socket, buffer, asio::use_awaitable);
      },
      [&](asio::mutable_buffer buffer) -> asio::awaitable<std::size_t> {
        auto [ec, n] = co_await socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return ec ? 0 : n;
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!intact) fail("bytes lost or changed");
  return seconds;
}

// The relay reached directly: the same WebSocket the proxy opens, 16 KiB Binary messages.
double seconds_direct(asio::io_context& io, std::uint16_t relay_port, std::uint64_t total,
                         const std::string& pattern) {
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), relay_port});
  ws.handshake("127.0.0.1:" + std::to_string(relay_port),
               "/tunnel?sessionId=s&token=t&targetHost=" + std::string(target_host) + "&targetPort=443");
  ws.binary(true);
  beast::flat_buffer message;
  std::size_t pending = 0;  // bytes of `message` not yet handed to the reader
  const auto start = Clock::now();
  const bool intact = echo_stream(
      io, total, pattern,
      [&](asio::const_buffer buffer) -> asio::awaitable<void> {
        const auto* data = static_cast<const char*>(buffer.data());
        for (std::size_t done = 0; done < buffer.size(); done += 16384) {
          const std::size_t n = std::min<std::size_t>(16384, buffer.size() - done);
          co_await ws.async_write(asio::buffer(data + done, n), asio::use_awaitable);
        }
      },
      [&](asio::mutable_buffer buffer) -> asio::awaitable<std::size_t> {
        if (pending == 0) {
          message.clear();
          auto [ec, n] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return 0;
          pending = n;
        }
        const std::size_t n = asio::buffer_copy(buffer, message.data());
        message.consume(n);
        pending -= n;
        co_return n;
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!intact) fail("bytes lost or changed on the direct relay");
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
  return seconds;
}

struct Percentiles {
  double p50_us, p99_us;
};

Percentiles round_trips(tcp::socket& socket, int count) {
  const std::string request = random_bytes(64, 7);
  std::string reply(request.size(), '\0');
  std::vector<double> times;
  for (int i = 0; i < count + 100; ++i) {
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(reply));
    if (reply != request) fail("round trip changed the bytes");
    if (i >= 100) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

// Holds `count` loopback connections that carry nothing, both ends, until it is ended. A reset
// closes each (lingering for 0 seconds), so that they leave no time-wait entries behind.
int run_idle_mode(int count) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("idle connections: no listener");
  }
  const linger reset{1, 0};
  std::thread acceptor([&] {
    for (int i = 0; i < count; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) fail("idle connections: accept failed: " + std::string(std::strerror(errno)));
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  });
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("idle connections: connect failed after " + std::to_string(i) + ": " + std::strerror(errno));
    }
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  acceptor.join();
  std::printf("%d\n", count);
  std::fflush(stdout);
  for (;;) ::pause();
}

// Idle loopback connections beside the proxy, held by child processes (this program in its "idle"
// mode), as many to each as its open-file limit allows.
class IdleConnections {
 public:
  IdleConnections(const std::string& self, int count) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const int per_child = static_cast<int>(std::min<rlim_t>((files.rlim_max - 100) / 2, 100000));
    for (int held = 0; held < count; held += per_child) {
      const int share = std::min(per_child, count - held);
      children_.push_back(std::make_unique<pelmo::testkit::BackgroundProcess>(
          std::vector<std::string>{self, "idle", std::to_string(share)}, true));
      if (std::atoi(children_.back()->read_line().c_str()) != share) fail("idle connections were not opened");
    }
  }

 private:
  std::vector<std::unique_ptr<pelmo::testkit::BackgroundProcess>> children_;
};

// Milliseconds from the connect to the proxy until its 200 reply, for `count` new CONNECTs.
std::vector<double> connect_times(asio::io_context& io, std::uint16_t proxy_port, const std::string& target,
                                  int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    tcp::socket socket = connect_through(io, proxy_port, target);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run_proxy_mode(const std::string& relay_base) {
  const auto started = pelmo::proxy::start_config_proxy("bench-token", relay_base);
  if (!started) fail(started.error());
  std::printf("%u\n", static_cast<unsigned>(started->port));
  std::fflush(stdout);
  for (;;) ::pause();
}

std::uint16_t start_proxy_child(std::unique_ptr<pelmo::testkit::BackgroundProcess>& child, const std::string& self,
                                const pelmo::testkit::LocalRelay& relay) {
  child = std::make_unique<pelmo::testkit::BackgroundProcess>(
      std::vector<std::string>{self, "proxy", relay.base_url()}, true);
  if (!child->started()) fail("cannot run " + self);
  const std::string line = child->read_line();
  const int port = std::atoi(line.c_str());
  if (port <= 0) fail("proxy child did not start");
  return static_cast<std::uint16_t>(port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "proxy") return run_proxy_mode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "idle") return run_idle_mode(std::atoi(argv[2]));
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int tunnel_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const int idle_count = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20000;
  const std::uint64_t total = mib * 1024 * 1024;
  ::signal(SIGPIPE, SIG_IGN);

  // Four descriptors per tunnel in this process (client, relay's two, target's one), two in the proxy.
  // The children inherit the raised limit.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(tunnel_count) * 4 + 100) fail("RLIMIT_NOFILE too low");

  pelmo::testkit::LocalEchoTarget target;
  pelmo::testkit::LocalRelay relay({.exact_hosts = {std::string(target_host)},
                                    .targets = {{std::string(target_host), target.port()}}});
  const std::string self = "/proc/self/exe";
  char self_path[4096] = {};
  const ssize_t self_size = ::readlink(self.c_str(), self_path, sizeof self_path - 1);
  if (self_size <= 0) fail("cannot find this program");

  std::unique_ptr<pelmo::testkit::BackgroundProcess> proxy;
  const std::uint16_t proxy_port = start_proxy_child(proxy, self_path, relay);

  // tinyproxy, CONNECT allowed to the echo target's port only.
  char dir_template[] = "/tmp/bench_proxy.XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) fail("mkdtemp failed");
  const std::uint16_t tinyproxy_port = pelmo::testkit::closed_local_port();
  const std::string config_path = std::string(dir) + "/tinyproxy.conf";
  {
    std::ofstream config(config_path);
    config << "User nobody\nGroup nogroup\nPort " << tinyproxy_port << "\nListen 127.0.0.1\nTimeout 600\n"
           << "MaxClients 100\nAllow 127.0.0.1\nConnectPort " << target.port() << "\nLogLevel Critical\n";
  }
  pelmo::testkit::BackgroundProcess tinyproxy({"tinyproxy", "-d", "-c", config_path});
  if (!tinyproxy.started()) fail("cannot run tinyproxy");
  if (!pelmo::testkit::wait_for_local_listener(tinyproxy_port, std::chrono::seconds(10))) {
    fail("tinyproxy did not listen");
  }
  const std::string echo_target = "127.0.0.1:" + std::to_string(target.port());
  const std::string relay_target = std::string(target_host) + ":443";

  std::printf("loopback, echo target; %llu MiB each way per tunnel, %d rounds per path\n",
              static_cast<unsigned long long>(mib), rounds);
  const std::string pattern = random_bytes(pattern_size, 42);
  asio::io_context io;
  // The three paths take turns, in a rotated order each round, so that a busy moment of the machine
  // does not fall on one path alone.
  double proxy_seconds = 0, direct_seconds = 0, tinyproxy_seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: {
          tcp::socket socket = connect_through(io, proxy_port, relay_target);
          proxy_seconds += seconds_over_tcp(socket, total, pattern);
          break;
        }
        case 1:
          direct_seconds += seconds_direct(io, relay.port(), total, pattern);
          break;
        default: {
          tcp::socket socket = connect_through(io, tinyproxy_port, echo_target);
          tinyproxy_seconds += seconds_over_tcp(socket, total, pattern);
          break;
        }
      }
    }
  }
  const auto rate = [&](double seconds) { return static_cast<double>(total) * rounds / seconds / (1024.0 * 1024.0); };
  const double through_proxy = rate(proxy_seconds), direct = rate(direct_seconds),
               through_tinyproxy = rate(tinyproxy_seconds);
  std::printf("throughput  proxy + relay    %8.1f MiB/s\n", through_proxy);
  std::printf("throughput  relay directly   %8.1f MiB/s\n", direct);
  std::printf("throughput  tinyproxy        %8.1f MiB/s\n", through_tinyproxy);

  constexpr int exchanges = 5000;
  Percentiles proxy_rtt{}, tinyproxy_rtt{};
  {
    tcp::socket socket = connect_through(io, proxy_port, relay_target);
    proxy_rtt = round_trips(socket, exchanges);
  }
  {
    tcp::socket socket = connect_through(io, tinyproxy_port, echo_target);
    tinyproxy_rtt = round_trips(socket, exchanges);
  }
  std::printf("round trip  proxy + relay    p50 %7.1f us  p99 %7.1f us  (%d exchanges of 64 bytes)\n",
              proxy_rtt.p50_us, proxy_rtt.p99_us, exchanges);
  std::printf("round trip  tinyproxy        p50 %7.1f us  p99 %7.1f us\n", tinyproxy_rtt.p50_us,
              tinyproxy_rtt.p99_us);

  // New CONNECTs alone and beside the idle connections, taking turns, so that a busy moment of the
  // machine does not fall on one side alone.
  constexpr int connects_per_turn = 50;
  std::vector<double> alone, beside;
  for (int round = 0; round < rounds; ++round) {
    const auto times = connect_times(io, proxy_port, relay_target, connects_per_turn);
    alone.insert(alone.end(), times.begin(), times.end());
    IdleConnections idle(self_path, idle_count);
    const auto busy_times = connect_times(io, proxy_port, relay_target, connects_per_turn);
    beside.insert(beside.end(), busy_times.begin(), busy_times.end());
  }
  const double connect_alone = median(alone), connect_beside = median(beside);
  std::printf("connect     new CONNECT median %8.2f ms alone, %8.2f ms beside %d idle loopback connections\n",
              connect_alone, connect_beside, idle_count);

  // Many tunnels on a fresh proxy, so that its memory before them is not inflated by the runs above.
  std::unique_ptr<pelmo::testkit::BackgroundProcess> fresh;
  const std::uint16_t fresh_port = start_proxy_child(fresh, self_path, relay);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_before = rss_kib(fresh->pid());
  std::vector<tcp::socket> tunnels;
  tunnels.reserve(static_cast<std::size_t>(tunnel_count));
  for (int i = 0; i < tunnel_count; ++i) tunnels.push_back(connect_through(io, fresh_port, relay_target));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_idle = rss_kib(fresh->pid());
  int intact = 0;
  for (int i = 0; i < tunnel_count; ++i) {
    const std::string bytes = random_bytes(1000, static_cast<unsigned>(i) + 1000);
    asio::write(tunnels[static_cast<std::size_t>(i)], asio::buffer(bytes));
  }
  for (int i = 0; i < tunnel_count; ++i) {
    const std::string bytes = random_bytes(1000, static_cast<unsigned>(i) + 1000);
    std::string echoed(bytes.size(), '\0');
    boost::system::error_code ec;
    asio::read(tunnels[static_cast<std::size_t>(i)], asio::buffer(echoed), ec);
    if (!ec && echoed == bytes) ++intact;
  }
  const long rss_used = rss_kib(fresh->pid());
  tunnels.clear();
  const double per_tunnel = static_cast<double>(rss_idle - rss_before) / tunnel_count;
  std::printf("tunnels     %d open at once, %d of %d delivered 1000 bytes intact\n", tunnel_count, intact,
              tunnel_count);
  std::printf("proxy RSS   %ld KiB before, %ld KiB with the tunnels idle, %ld KiB after they carried bytes\n",
              rss_before, rss_idle, rss_used);

  const double ratio = through_proxy / direct;
  std::printf("ratio       proxy / direct relay throughput  %.2f  (target >= 0.80: %s)\n", ratio,
              ratio >= 0.8 ? "met" : "missed");
  std::printf("ratio       proxy / tinyproxy throughput     %.2f\n", through_proxy / through_tinyproxy);
  const double busy_ratio = connect_beside / connect_alone;
  std::printf("ratio       CONNECT beside idle connections / alone  %.2f  (target <= 1.50: %s)\n", busy_ratio,
              busy_ratio <= 1.5 ? "met" : "missed");
  std::printf("memory      %.1f KiB per open idle tunnel  (target <= 96 KiB: %s)\n", per_tunnel,
              per_tunnel <= 96.0 ? "met" : "missed");
  std::remove(config_path.c_str());
  ::rmdir(dir);
  return intact == tunnel_count ? 0 : 1;
}
