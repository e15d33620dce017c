/*
 * Provides loopback test servers and the TLS material they use. make_test_certificates creates a
 * self-signed authority and a server certificate it signs; LoopbackServer accepts connections on
 * an io_context thread, does the TLS handshake when certificates are given and hands each stream
 * to the derived type's serve. LocalRelay::Impl answers plain HTTP requests with a session JSON
 * and records them, and turns WebSocket upgrades into tunnels to local TCP ports, recording the
 * query, header names, message sizes, Close frames and the tunnel's end. LocalEchoTarget sends
 * back every byte it reads. Records are shared with the test thread under mutex, and changed is
 * notified only when a tunnel ends.
 */
#include "testkit/local_relay.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace pelmo::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values in a tuple instead of exceptions, so each coroutine checks ec and
// ends quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Writes the key as unencrypted PEM into a memory BIO and copies it out before the BIO is freed.
std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string pem_of_certificate(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// The context names both issuer and subject so that "hash" and "keyid" values can be worked out
// from their keys; nodb means no configuration database is consulted.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Version 2 is X.509 v3, needed for the extensions added later.
X509* new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Valid from an hour before now to a day after, so it is already valid when used at once.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return certificate;
}

asio::ssl::context server_tls_context(const TestCertificates& certificates) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  // The chain PEM holds only the server certificate; clients need the authority certificate to
  // verify it.
  context.use_certificate_chain(asio::buffer(certificates.server_certificate_pem));
  context.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem);
  return context;
}

// Decodes form encoding: '+' becomes a space and "%2B" becomes '+'; a '%' without two following
// characters is copied as is.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Takes every complete frame from the front of `pending` (frames of a client, masked or not):
// a Binary frame's payload size joins message_sizes, a Close frame sets close_received.
void take_frames(std::string& pending, TunnelRecord& record) {
  for (;;) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending[i]); };
    // Fewer than two bytes cannot hold a frame header; the rest waits for more data.
    if (pending.size() < 2) return;
    std::size_t header = 2;
    std::uint64_t length = byte(1) & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (pending.size() < header + extended) return;
    // A 126 or 127 length field only says how many bytes hold the real length, so it is dropped
    // before they are read.
    if (extended > 0) length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(header + i);
    // With second byte 0xFE (mask bit set, length 126) the header is 2 + 2 + 4 = 8 bytes and the
    // length comes from bytes 2 and 3.
    header += extended + ((byte(1) & 0x80) != 0 ? 4 : 0);
    // An incomplete frame is left in pending until later reads complete it.
    if (pending.size() < header + length) return;
    const unsigned opcode = byte(0) & 0x0F;
    // Only Binary and Close frames are counted; Text, Ping and continuation frames are dropped.
    if (opcode == 0x2) record.message_sizes.push_back(length);
    if (opcode == 0x8) record.close_received = true;
    pending.erase(0, header + length);
  }
}

std::map<std::string, std::string> query_pairs(std::string_view target) {
  std::map<std::string, std::string> pairs;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A repeated key keeps its last value; a pair without '=' maps to an empty string, so "a&b=1"
    // gives a="" and b="1".
    pairs[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* authority_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* authority = new_certificate(authority_key, "Pelmo Test Authority", 1);
  // Issuer equals subject, so the authority is self-signed.
  X509_set_issuer_name(authority, X509_get_subject_name(authority));
  add_extension(authority, authority, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(authority, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is added before the authority is signed and before the server's
  // "keyid" authority key identifier, which is taken from it.
  add_extension(authority, authority, NID_subject_key_identifier, "hash");
  X509_sign(authority, authority_key, EVP_sha256());

  // The common name is the first DNS name, or "server" when none is given.
  X509* server = new_certificate(server_key, dns_names.empty() ? "server" : dns_names.front(), 2);
  X509_set_issuer_name(server, X509_get_subject_name(authority));
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(server, authority, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server, authority, NID_ext_key_usage, "serverAuth");
  add_extension(server, authority, NID_authority_key_identifier, "keyid");
  if (!alt_names.empty()) add_extension(server, authority, NID_subject_alt_name, alt_names);
  X509_sign(server, authority_key, EVP_sha256());

  // Built from the authority certificate, the server certificate and the server key in PEM form;
  // the objects are freed after.
  TestCertificates result{pem_of_certificate(authority), pem_of_certificate(server), pem_of_key(server_key)};
  X509_free(server);
  X509_free(authority);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(authority_key);
  return result;
}

// An io_context on a thread of its own serving connections accepted on 127.0.0.1 at a port of the
// system's choice, over TLS when certificates are given. Derived::serve(stream) serves one.
template <typename Derived>
struct LoopbackServer {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  // The TLS context is made before the accept loop starts, so serve_tls finds it, and io.run goes
  // on its own thread last.
  void start(const std::optional<TestCertificates>& certificates) {
    if (certificates) tls.emplace(server_tls_context(*certificates));
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    // Stops the io_context without waiting for pending coroutines, then joins its thread.
    io.stop();
    thread.join();
  }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }

  // Runs until an accept fails; each connection gets a detached coroutine so one slow client does
  // not hold up the next.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, derived().serve(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // A failed TLS handshake drops the connection without calling serve.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!ec) co_await derived().serve(std::move(stream));
  }
};

struct LocalRelay::Impl : LoopbackServer<LocalRelay::Impl> {
  LocalRelayOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<TunnelRecord> tunnels;
  std::vector<SessionRequestRecord> sessions;

  // Used when options.session_body is empty, with the relay URL and host rules filled in from
  // options.
  std::string default_session_body() const {
    nlohmann::json body = {{"sessionId", "session-1"},
                           {"token", "relay tok+en/="},
                           {"expiresAt", "2026-12-16T12:00:00Z"},
                           {"relayUrl", options.relay_url},
                           {"rules",
                            {{"version", "7"},
                             {"exactHosts", options.exact_hosts},
                             {"suffixHosts", options.suffix_hosts},
                             {"allowedPorts", options.allowed_ports}}}};
    return body.dump();
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (read_error) co_return;
    if (websocket::is_upgrade(request)) {
      // The request already read is passed on, since the WebSocket accept needs it and it cannot
      // be read again.
      co_await tunnel(websocket::stream<Stream>(std::move(stream)), std::move(request));
      co_return;
    }
    SessionRequestRecord record{std::string(request.method_string()), std::string(request.target()), request.body(),
                                {}};
    for (const auto& field : request) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mutex);
      sessions.push_back(std::move(record));
    }
    // 11 means HTTP/1.1; prepare_payload sets Content-Length from the body.
    http::response<http::string_body> response{static_cast<http::status>(options.session_status), 11};
    response.set(http::field::content_type, "application/json");
    response.body() = options.session_body.empty() ? default_session_body() : options.session_body;
    response.prepare_payload();
    co_await http::async_write(stream, response, use_tuple);
  }

  template <typename Stream>
  asio::awaitable<void> tunnel(websocket::stream<Stream> ws, http::request<http::string_body> request) {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      // The tunnel is recorded before the WebSocket handshake, so tests also see tunnels whose
      // handshake fails or whose query is incomplete.
      index = tunnels.size();
      TunnelRecord record;
      record.query = query_pairs(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        // Header names are stored in lower case, without their values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        record.headers.push_back(name);
      }
      tunnels.push_back(std::move(record));
    }
    const auto finish = [&] {
      std::lock_guard lock(mutex);
      tunnels[index].ended = true;
      changed.notify_all();
    };
    const auto query = query_pairs(request.target());
    const auto host = query.find("targetHost");
    const bool complete = query.contains("sessionId") && query.contains("token") && query.contains("targetPort");
    const auto target_port = host == query.end() ? options.targets.end() : options.targets.find(host->second);
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    // Unless options.closing is RelayClosing::handshake, an accepted complete tunnel never reaches
    // a target; its frames are read raw until the proxy ends the connection.
    if (!accept_error && complete && options.closing != RelayClosing::handshake) {
      co_await read_raw_frames(ws.next_layer(), index);
      finish();
      co_return;
    }
    // A failed handshake, a missing sessionId, token or targetPort, or an unknown targetHost ends
    // the tunnel here.
    if (accept_error || !complete || target_port == options.targets.end()) {
      finish();
      co_return;
    }
    tcp::socket target(io);
    auto [connect_error] =
        co_await target.async_connect({asio::ip::address_v4::loopback(), target_port->second}, use_tuple);
    if (connect_error) {
      finish();
      co_return;
    }
    // A Close counts when it arrives, however the closing handshake then goes.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view) {
      // Other control frames, such as Ping and Pong, are not recorded.
      if (kind != websocket::frame_type::close) return;
      std::lock_guard lock(mutex);
      tunnels[index].close_received = true;
    });
    if (options.ping_first) co_await ws.async_ping({}, use_tuple);
    if (options.first_text_message) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(*options.first_text_message), use_tuple);
    }
    // Set after the optional text message, so everything from the target goes out as Binary
    // messages.
    ws.binary(true);
    // The || operator waits for whichever direction ends first and cancels the other.
    co_await (relay_to_target(ws, target, index) || target_to_relay(ws, target));
    boost::system::error_code ignored;
    target.close(ignored);
    beast::get_lowest_layer(ws).close(ignored);
    finish();
  }

  template <typename Stream>
  asio::awaitable<void> relay_to_target(websocket::stream<Stream>& ws, tcp::socket& target, std::size_t index) {
    beast::flat_buffer message;
    for (bool first = true;; first = false) {
      message.clear();
      auto [ec, n] = co_await ws.async_read(message, use_tuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        tunnels[index].message_sizes.push_back(n);
      }
      // The first message is recorded but not forwarded, and the relay starts a normal closing
      // handshake instead.
      if (first && options.close_after_first_message) {
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
      auto [write_error, written] = co_await asio::async_write(target, message.data(), use_tuple);
      if (write_error) co_return;
    }
  }

  // Reads the proxy's frames off the connection itself, below the library, so that nothing
  // answers them; ends when the proxy ends the connection.
  template <typename Stream>
  asio::awaitable<void> read_raw_frames(Stream& stream, std::size_t index) {
    // With closes_and_stays the relay sends its own Close first and then keeps reading without
    // closing.
    if (options.closing == RelayClosing::closes_and_stays) {
      static constexpr unsigned char close_normal[] = {0x88, 0x02, 0x03, 0xE8};  // status 1000, unmasked
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(close_normal), use_tuple);
      if (ec) co_return;
    }
    std::string pending;
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      pending.append(buffer.data(), n);
      // The lock is taken for each read because tunnels may be read by the test thread at any
      // time.
      std::lock_guard lock(mutex);
      take_frames(pending, tunnels[index]);
    }
  }

  template <typename Stream>
  asio::awaitable<void> target_to_relay(websocket::stream<Stream>& ws, tcp::socket& target) {
    std::vector<char> buffer(16384);
    for (;;) {
      auto [ec, n] = co_await target.async_read_some(asio::buffer(buffer), use_tuple);
      // When the target ends or fails, the relay waits instead of returning, so the WebSocket
      // stays open until relay_to_target ends and || cancels this wait.
      if (ec) {
        // Keep the relay's side open: the proxy ends the tunnel.
        co_await asio::steady_timer(io, std::chrono::hours(1)).async_wait(use_tuple);
        co_return;
      }
      auto [write_error, written] = co_await ws.async_write(asio::buffer(buffer.data(), n), use_tuple);
      if (write_error) co_return;
    }
  }
};

LocalRelay::LocalRelay(LocalRelayOptions options) : impl_(std::make_unique<Impl>()) {
  // Options are set before start, because start reads options.tls and every connection reads
  // options.
  impl_->options = std::move(options);
  impl_->start(impl_->options.tls);
}

LocalRelay::~LocalRelay() { impl_->stop(); }

std::uint16_t LocalRelay::port() const { return impl_->port(); }

std::string LocalRelay::base_url() const {
  // The scheme follows whether a TLS context was built from options.tls.
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<TunnelRecord> LocalRelay::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller reads it without holding it.
  return impl_->tunnels;
}

std::vector<SessionRequestRecord> LocalRelay::session_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

bool LocalRelay::wait_for_ended_tunnels(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  // Counts ended tunnels on each notify; changed is notified only when a tunnel ends, not when a
  // session request is recorded.
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t ended = 0;
    for (const auto& tunnel : impl_->tunnels) ended += tunnel.ended ? 1 : 0;
    return ended >= count;
  });
}

struct LocalEchoTarget::Impl : LoopbackServer<LocalEchoTarget::Impl> {
  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), use_tuple);
      if (write_error) co_return;
    }
  }
};

LocalEchoTarget::LocalEchoTarget(std::optional<TestCertificates> tls) : impl_(std::make_unique<Impl>()) {
  impl_->start(tls);
}

LocalEchoTarget::~LocalEchoTarget() { impl_->stop(); }

std::uint16_t LocalEchoTarget::port() const { return impl_->port(); }

}  // namespace pelmo::testkit
