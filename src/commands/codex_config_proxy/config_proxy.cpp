#include "commands/codex_config_proxy/config_proxy.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "commands/codex_config_proxy/connect_front.hpp"
#include "core/runtime_log.hpp"
#include "support/os_error.hpp"

namespace pelmo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A listening socket on 127.0.0.1 at a port of the system's choice, not inherited by children.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int native_handle() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

  static std::expected<Listener, std::string> bind_loopback() {
    Listener listener;
    listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd_ < 0) return std::unexpected(os_error_text_from_errno(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd_, 128) != 0) {
      return std::unexpected(os_error_text_from_errno(errno));
    }
    return listener;
  }

  std::expected<void, std::string> set_non_blocking() const {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(os_error_text_from_errno(errno));
    }
    return {};
  }

  std::expected<std::uint16_t, std::string> local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::unexpected(os_error_text_from_errno(errno));
    }
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
};

asio::awaitable<std::expected<void, std::string>> write_all(tcp::socket& client, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  if (n != bytes.size()) co_return std::unexpected("failed to write whole buffer");
  co_return std::expected<void, std::string>{};
}

// Reads until the head is complete, the client ends its data, or the head is too large.
asio::awaitable<std::expected<std::string, std::string>> read_connect_head(tcp::socket& client) {
  std::string head;
  std::array<char, connect_read_size> area{};
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(area), use_tuple);
    if (ec == asio::error::eof) co_return std::unexpected("CONNECT request ended before headers completed");
    if (ec) co_return std::unexpected(ec.message());
    head.append(area.data(), n);
    if (head.size() < 4) continue;
    if (connect_head_complete(head)) co_return head;
    if (head.size() > connect_head_limit) co_return std::unexpected("CONNECT request header is too large");
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> proxy_connection_task(ConfigProxyContext context,
                                                                        tcp::socket client) {
  const auto head = co_await read_connect_head(client);
  if (!head) co_return std::unexpected(head.error());
  const auto target = parse_connect_request(*head);
  if (!target) co_return std::unexpected(target.error());
  const RelaySessionResponse& session = context.session;
  if (!relay_rules_allow(session.rules, *target)) {
    co_await write_all(client, connect_refused_reply);
    co_return std::unexpected("CONNECT target is not allowed by relay rules");
  }
  const auto url = build_relay_tunnel_url(context.relayBaseUrl, session.relayUrl, session.sessionId, session.token,
                                          *target);
  if (!url) co_return std::unexpected(url.error());
  auto relay = co_await connect_relay_websocket(*url, context.trust);
  if (!relay) co_return std::unexpected(relay.error());
  if (auto ready = co_await write_all(client, connect_established_reply); !ready) {
    co_return std::unexpected(ready.error());
  }
  co_return co_await pump_tunnel(client, **relay);
}

namespace {

// True with a chance of one half: when a connection and the deadline are both due, either wins.
bool coin_flip() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1u) != 0;
}

// The proxy thread's runtime. Making the acceptor with it builds the runtime's I/O and timer
// facilities (the reactor's epoll, event and timer descriptors) at once, on the starting thread:
// a process out of descriptors then fails the start, where building them later, on the proxy
// thread, would end the proxy before its first accept.
struct ProxyRuntime {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};  // declared after the runtime, so it goes first
};

using PeerCheck = std::function<std::expected<bool, std::string>(platform::SocketHandle)>;

// Only the user who started the proxy may tunnel through it: a connection from another user's
// process, or one whose owner cannot be told, is closed before anything is read from it.
bool from_same_user(const PeerCheck& peer_is_same_user, tcp::socket& client) {
  const auto same = peer_is_same_user(client.native_handle());
  return same && *same;
}

std::string refusal_line(std::uint16_t port, std::size_t refused) {
  return "codex_config_proxy: port=" + std::to_string(port) + " ended; refused " + std::to_string(refused) +
         (refused == 1 ? " connection from another user" : " connections from other users");
}

asio::awaitable<void> proxy_accept_loop(tcp::acceptor& acceptor, Listener listener, ConfigProxyContext context,
                                        std::chrono::milliseconds lifetime, PeerCheck peer_is_same_user,
                                        std::size_t& refused) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), listener.native_handle(), ec);
  if (ec) co_return;
  listener.release();
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  asio::steady_timer timer(executor, deadline);
  asio::steady_timer pause(executor);
  for (;;) {
    auto outcome = co_await (acceptor.async_accept(use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() == 1) break;
    auto [accept_error, client] = std::get<0>(std::move(outcome));
    if (accept_error) {
      // A failed accept is passed over without a word. One that failed for want of descriptors
      // fails again at once while connections wait: pause before the next.
      pause.expires_after(accept_error_pause);
      if ((co_await (pause.async_wait(use_tuple) || timer.async_wait(use_tuple))).index() == 1) break;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline && coin_flip()) break;
    const int flags = ::fcntl(client.native_handle(), F_GETFD);
    if (flags >= 0) ::fcntl(client.native_handle(), F_SETFD, flags | FD_CLOEXEC);
    if (!from_same_user(peer_is_same_user, client)) {
      ++refused;
      continue;  // the connection closes as it goes, without a reply
    }
    asio::co_spawn(executor, proxy_connection_task(context, std::move(client)), asio::detached);
  }
  acceptor.close(ec);
}

void proxy_thread_main(std::unique_ptr<ProxyRuntime> runtime, Listener listener, ConfigProxyContext context,
                       std::chrono::milliseconds lifetime, PeerCheck peer_is_same_user, std::uint16_t port) {
  std::size_t refused = 0;
  asio::co_spawn(runtime->io,
                 proxy_accept_loop(runtime->acceptor, std::move(listener), std::move(context), lifetime,
                                   std::move(peer_is_same_user), refused),
                 [&runtime](std::exception_ptr) { runtime->io.stop(); });
  runtime->io.run();
  // Dropping the runtime destroys every connection task where it stands: tunnels are cut
  // without an HTTP reply and without a WebSocket Close.
  runtime.reset();
  // Written once the proxy has ended, so that it holds the proxy's whole count, however its
  // accept loop ended.
  if (refused > 0) core::log_runtime(refusal_line(port, refused));
}

}  // namespace

std::expected<StartedConfigProxy, std::string> start_config_proxy(const std::string& token,
                                                                  const std::optional<std::string>& relayBaseUrl,
                                                                  const ConfigProxySettings& settings) {
  auto base = normalize_relay_base_url(relayBaseUrl);
  if (!base) return std::unexpected(base.error());
  auto session = create_relay_session(*base, token);
  if (!session) return std::unexpected(session.error());
  RelayRules rules = session->rules;

  auto listener = Listener::bind_loopback();
  if (!listener) return std::unexpected(listener.error());
  if (auto non_blocking = listener->set_non_blocking(); !non_blocking) return std::unexpected(non_blocking.error());
  const auto port = listener->local_port();
  if (!port) return std::unexpected(port.error());

  StartedConfigProxy started{*port, session->expiresAt, session->rules.version, std::move(rules)};
  ConfigProxyContext context{std::move(*base), std::move(*session), settings.trust};

  std::unique_ptr<ProxyRuntime> runtime;
  try {
    runtime = std::make_unique<ProxyRuntime>();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  try {
    std::thread thread([runtime = std::move(runtime), listener = std::move(*listener), context = std::move(context),
                        lifetime = settings.lifetime, peer_check = settings.peer_is_same_user, port = *port]() mutable {
      proxy_thread_main(std::move(runtime), std::move(listener), std::move(context), lifetime, std::move(peer_check),
                        port);
    });
    // Linux keeps the first 15 bytes of a thread's name.
    pthread_setname_np(thread.native_handle(), std::string("pelmo-codex-config-proxy").substr(0, 15).c_str());
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(os_error_text(error.code()));
  }
  return started;
}

}  // namespace pelmo::proxy
