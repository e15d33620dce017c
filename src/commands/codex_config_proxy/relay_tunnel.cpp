#include "commands/codex_config_proxy/relay_tunnel.hpp"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/url.hpp"

namespace pelmo::proxy {

extern const std::string_view built_in_root_certificates;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t tunnel_read_size = 16384;

std::string_view tunnel_scheme_for(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return "ws";
  if (scheme == "wss" || scheme == "https") return "wss";
  return {};
}

bool has_absolute_tunnel_scheme(std::string_view text) {
  for (const std::string_view prefix : {"ws://", "wss://", "http://", "https://"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Sockets of the tunnel must not leak into the programs the assistant starts.
void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Connects to the resolved addresses one after another; the last failure is the error.
asio::awaitable<std::expected<tcp::socket, std::string>> connect_tcp(const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The resolver runs the system's lookup on a thread of its own, off the proxy thread.
  auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  if (results.empty()) co_return std::unexpected("could not resolve to any address");
  std::string last_error;
  for (const auto& entry : results) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    set_close_on_exec(socket.native_handle());
    auto [connect_error] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!connect_error) co_return std::move(socket);
    last_error = connect_error.message();
  }
  co_return std::unexpected(last_error);
}

std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "TLS setup failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// TLS 1.2 and 1.3, verified against the built-in roots (plus a test root), no ALPN.
std::expected<asio::ssl::context, std::string> make_tls_context(const TlsTrust& trust) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected(ssl_error_text());
  SSL_CTX_set_cert_store(native, store);
  for (const std::string_view pem : {built_in_root_certificates, std::string_view(trust.extra_root_pem)}) {
    if (pem.empty()) continue;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return std::unexpected(ssl_error_text());
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Verifies that the certificate names the host: a DNS name, or an IP address.
std::expected<void, std::string> expect_server_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      return std::unexpected("invalid TLS server name");
    }
    return {};
  }
  if (host.empty() || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return std::unexpected("invalid TLS server name");
  }
  return {};
}

// The relay's connection under the WebSocket stream. The tunnel releases it when the pump ends, so
// the stream's closing handshake stops once the Close frames are through: it neither waits for the
// relay to end the connection nor sends anything after them (no TLS close_notify either).
template <typename Stream>
class RelayConnection : public Stream {
 public:
  template <typename... Args>
  explicit RelayConnection(Args&&... args) : Stream(std::forward<Args>(args)...) {}
};

// Found by the WebSocket stream through argument-dependent lookup.
template <typename Stream, typename Handler>
void async_teardown(beast::role_type, RelayConnection<Stream>& connection, Handler&& handler) {
  asio::post(connection.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

template <typename Stream>
class WebSocketTunnel final : public RelayWebSocket {
 public:
  template <typename... Args>
  explicit WebSocketTunnel(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& stream() { return ws_; }

  asio::awaitable<std::expected<void, std::string>> pump(tcp::socket& client) override {
    auto outcome = co_await (client_to_relay(client) || relay_to_client(client));
    // The direction still running is abandoned: its pending operation is cancelled, unsent data is lost.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    client.cancel(ignored);
    if (outcome.index() == 1) co_return std::get<1>(outcome);
    // Client to relay succeeds only when the client has ended its data: the relay gets a Close.
    if (std::get<0>(outcome)) co_await send_close();
    co_return std::get<0>(outcome);
  }

 private:
  asio::awaitable<std::expected<void, std::string>> client_to_relay(tcp::socket& client) {
    std::vector<char> buffer(tunnel_read_size);
    ws_.binary(true);
    for (;;) {
      auto [read_error, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
      if (read_error == asio::error::eof) co_return std::expected<void, std::string>{};
      if (read_error) co_return std::unexpected(read_error.message());
      auto [send_error, sent] = co_await ws_.async_write(asio::buffer(buffer.data(), n), use_tuple);
      if (send_error) co_return std::unexpected(send_error.message());
    }
  }

  // Sends a Close (status 1000) and flushes it, then waits for nothing: the stream's own close
  // would wait for the relay's answering Close, which a slow relay may never send. The masked frame
  // goes straight onto the connection, as both directions have stopped (the operator above returns
  // only then) and nothing else writes to it. Its failure is of no interest.
  asio::awaitable<void> send_close() {
    // FIN and opcode 8; mask bit and payload length 2; the masking key; the status, masked.
    std::array<unsigned char, 8> frame = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    const std::uint32_t key = std::random_device{}();
    std::memcpy(frame.data() + 2, &key, sizeof key);
    frame[6] ^= frame[2];
    frame[7] ^= frame[3];
    co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), use_tuple);
  }

  asio::awaitable<std::expected<void, std::string>> relay_to_client(tcp::socket& client) {
    beast::flat_buffer message;
    std::expected<void, std::string> outcome;
    for (;;) {
      message.clear();
      // Pings are answered and pongs passed over by the WebSocket stream itself.
      auto [receive_error, size] = co_await ws_.async_read(message, use_tuple);
      if (receive_error) {
        const bool ended = receive_error == websocket::error::closed || receive_error == asio::error::eof ||
                           receive_error == beast::http::error::end_of_stream;
        if (!ended) outcome = std::unexpected(receive_error.message());
        break;
      }
      auto [write_error, written] = co_await asio::async_write(client, message.data(), use_tuple);
      if (write_error) {
        outcome = std::unexpected(write_error.message());
        break;
      }
    }
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    co_return outcome;
  }

  websocket::stream<Stream> ws_;
};

// The handshake request is the client's default: no headers of ours, not even a User-Agent.
template <typename Stream>
void use_default_handshake(websocket::stream<Stream>& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

}  // namespace

std::expected<std::string, std::string> build_relay_tunnel_url(std::string_view base, std::string_view relayUrl,
                                                               std::string_view sessionId, std::string_view token,
                                                               const ConnectTarget& target) {
  const auto base_url = url::parse(base);
  if (!base_url) return std::unexpected(base_url.error());
  auto tunnel = has_absolute_tunnel_scheme(relayUrl) ? url::parse(relayUrl) : url::parse(relayUrl, &*base_url);
  if (!tunnel) return std::unexpected(tunnel.error());
  const std::string_view scheme = tunnel_scheme_for(tunnel->scheme());
  if (scheme.empty()) return std::unexpected("relay tunnel URL must use http, https, ws, or wss");
  if (!tunnel->set_scheme(scheme)) return std::unexpected("failed to set relay tunnel URL scheme");

  std::string query;
  if (const auto existing = tunnel->query(); existing && !existing->empty()) {
    query.append(*existing).append("&");
  }
  query += url::form_urlencode({{"sessionId", std::string(sessionId)},
                                {"token", std::string(token)},
                                {"targetHost", target.host},
                                {"targetPort", std::to_string(target.port)}});
  tunnel->set_query(query);
  return tunnel->href();
}

asio::awaitable<std::expected<std::unique_ptr<RelayWebSocket>, std::string>> connect_relay_websocket(
    std::string url_text, const TlsTrust& trust) {
  const auto parsed = url::parse(url_text);
  if (!parsed) co_return std::unexpected(parsed.error());
  const bool secure = parsed->scheme() == "wss";
  if (!secure && parsed->scheme() != "ws") co_return std::unexpected("URL scheme not supported");
  std::string host(parsed->host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port().value_or(secure ? 443 : 80);
  // Host header as the URL writes its authority; the request target is the path and query.
  std::string host_header(parsed->host());
  if (parsed->port()) host_header += ":" + std::to_string(*parsed->port());
  std::string request_target(parsed->path());
  if (const auto query = parsed->query()) request_target.append("?").append(*query);

  auto socket = co_await connect_tcp(host, port);
  if (!socket) co_return std::unexpected(socket.error());

  if (!secure) {
    auto tunnel = std::make_unique<WebSocketTunnel<RelayConnection<tcp::socket>>>(std::move(*socket));
    use_default_handshake(tunnel->stream());
    auto [ec] = co_await tunnel->stream().async_handshake(host_header, request_target, use_tuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::unique_ptr<RelayWebSocket>(std::move(tunnel));
  }

  auto context = make_tls_context(trust);
  if (!context) co_return std::unexpected(context.error());
  // The TLS stream keeps its own reference to the context's SSL_CTX.
  auto tunnel =
      std::make_unique<WebSocketTunnel<RelayConnection<asio::ssl::stream<tcp::socket>>>>(std::move(*socket), *context);
  auto& tls = tunnel->stream().next_layer();
  if (auto named = expect_server_name(tls.native_handle(), host); !named) co_return std::unexpected(named.error());
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (tls_error) co_return std::unexpected(tls_error.message());
  use_default_handshake(tunnel->stream());
  auto [ec] = co_await tunnel->stream().async_handshake(host_header, request_target, use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::unique_ptr<RelayWebSocket>(std::move(tunnel));
}

asio::awaitable<std::expected<void, std::string>> pump_tunnel(tcp::socket& client, RelayWebSocket& relay) {
  return relay.pump(client);
}

}  // namespace pelmo::proxy
