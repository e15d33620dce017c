// A blocking HTTP client over libcurl: one client per call, a connect time-out and a time-out
// for each blocking wait, streaming bodies, and failures that tell a time-out from a failure
// to connect. The transfer is driven on the calling thread only while the caller waits, so a
// body that nobody reads is held back by the peer, never piled up in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // Bounds each blocking wait: send() until the response head, each read(), and read_to_end() as a whole.
  std::chrono::milliseconds timeout{30'000};
  bool follow_redirects = true;  // at most 10 redirects, http and https only
  // Test seam: a PEM bundle trusted in place of the system roots; empty in the program.
  std::string ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  // Headers of the caller's own, sent as given. Header values are never logged or put in an
  // error text (they may carry a token).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body at all (no Content-Length either)
};

struct Error {
  // timeout: a wait ran out (also the connect time-out); connect: name resolution, TCP connection
  // or TLS handshake failed; request: anything else before the response head; body: a failure
  // while reading the body.
  enum class Kind { timeout, connect, request, body };
  Kind kind;
  std::string message;  // the display text that reaches the user
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  std::string_view reason_phrase() const;  // the standard phrase for the status, "" when it has none
  std::optional<std::uint64_t> content_length() const;  // the stated length, when the response states one
  // The first value of a response header, matched without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;

  // Reads up to buffer.size() bytes of the body; 0 at its end. Waits at most the client's time-out.
  std::expected<std::size_t, Error> read(std::span<char> buffer);
  // Reads the rest of the body, which may hold at most `limit` bytes; the whole read waits at most
  // the client's time-out. A longer body is a body error, found by its stated length before
  // anything is read or else as soon as it passes the limit, and the transfer ends there: nothing
  // beyond the limit is downloaded or kept.
  std::expected<std::string, Error> read_to_end(std::size_t limit);

  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and waits for the response head (at most the client's time-out).
std::expected<Response, Error> send(const ClientOptions& options, const Request& request);

// Header names (and URL schemes) compare without regard to ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The standard reason phrase of an HTTP status code, empty when there is none.
std::string_view standard_reason_phrase(long status);

}  // namespace pelmo::http
