/*
 * Runs a loopback HTTP/1.1 server on threads of its own. The constructor binds a port and starts
 * the accept thread, accept_loop gives each connection a thread running serve, and serve reads one
 * request, records it, copies the response scripted for its path and sends it with the scripted
 * framing, delays, pieces, stall and early close. responses_, requests_, open_fds_,
 * connection_threads_ and stopping_ are shared between the test thread and these threads under
 * mutex_, and changed_ is notified when a request is recorded or its answer ends. The destructor
 * sets stopping_ and shuts down every open socket before it joins the accept thread and then the
 * connection threads.
 */
#include "testkit/local_http_server.hpp"

#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pelmo::testkit {

namespace {

using pelmo::http::ascii_iequals;

// Strips leading spaces and tabs and trailing spaces, tabs and CRs, so " 12\r" gives "12".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Loops until every byte is out, going on after partial sends and EINTR; a send that fails or
// sends nothing gives false. MSG_NOSIGNAL makes a send to a peer that has closed return an error
// instead of raising SIGPIPE, which would end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, std::string_view text) { return send_all(fd, text.data(), text.size()); }

// Reads the request head and body (Content-Length only). False when the peer goes away first.
bool read_request(int fd, RecordedRequest& request) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  // Reads until the blank line that ends the head; bytes received past it already belong to the
  // body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first + 1);
  // A request line without two spaces (method, target, version) gives false, so serve records
  // nothing and sends no answer.
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  // "/a?x=1" gives "/a"; with no '?' find gives npos and the whole target is kept.
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t content_length = 0;
  // Each pass starts just past the previous CRLF; the head stops before its last CRLF, so the last
  // header line ends at npos and the loop stops after it.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // Every header is recorded, but a repeated Content-Length overwrites the earlier one, so the
    // last counts.
    if (ascii_iequals(name, "content-length")) content_length = std::stoul(value);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = data.substr(head_end + 4);
  // Reads on until at least content_length body bytes are in; without the header the length stays
  // 0 and nothing more is read.
  while (request.body.size() < content_length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Scans in the order received, so the first matching header wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

LocalHttpServer::LocalHttpServer() {
  // SOCK_CLOEXEC keeps processes that the tests start with exec from inheriting the listening
  // socket.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back the one chosen.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::string reason = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen: " + reason);
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, once listen_fd_ and port_ are set, because accept_loop reads listen_fd_ at once.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown rather than close: a serve thread blocked in recv or send returns with an error,
    // while the descriptor stays valid until that thread's finish closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes every pause_for so paused or stalled answers end.
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread's poll returns within 100 ms and sees stopping_; after this join no
  // connection thread can be added.
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined outside it, because each serve thread needs mutex_ in
    // finish before it can end.
    threads.swap(connection_threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::string LocalHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LocalHttpServer::set_response(std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script for the path; a request already being served keeps the copy it
  // took.
  responses_[std::move(path)] = std::move(response);
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LocalHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked on every notify of changed_, so both new requests and ended answers
  // can end the wait.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool LocalHttpServer::wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Only the first count requests are checked; body_bytes_sent is set only by finish in serve.
    return requests_.size() >= count && std::all_of(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(count),
                                                    [](const RecordedRequest& r) { return r.body_bytes_sent.has_value(); });
  });
}

bool LocalHttpServer::pause_for(std::chrono::milliseconds duration) {
  // Non-positive durations return at once without taking the lock.
  if (duration.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  // wait_for gives true when stopping_ became true, hence the negation; the predicate keeps the
  // sleep going through notifies for new requests.
  return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

void LocalHttpServer::accept_loop() {
  for (;;) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long the destructor waits for this loop to see stopping_.
    int ready = ::poll(&waiting, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push below, so the destructor's swap either sees this
    // thread or the socket is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LocalHttpServer::serve(int fd) {
  std::optional<std::size_t> recorded;  // the request's place among the recorded ones
  std::uint64_t sent = 0;               // body bytes sent
  // The one way serve ends: it removes fd from open_fds_ before closing it under the same lock, so
  // the destructor never shuts down a number already closed and reused, and it stores the bytes
  // sent that wait_for_answers waits for.
  auto finish = [this, fd, &recorded, &sent] {
    {
      std::lock_guard lock(mutex_);
      std::erase(open_fds_, fd);
      ::close(fd);
      if (recorded) requests_[*recorded].body_bytes_sent = sent;
    }
    changed_.notify_all();
  };
  RecordedRequest request;
  if (!read_request(fd, request)) {
    finish();
    return;
  }
  ScriptedResponse response;
  {
    std::lock_guard lock(mutex_);
    // Taken before push_back, so it is the index of the request pushed below.
    recorded = requests_.size();
    auto found = responses_.find(request.path);
    if (found != responses_.end()) {
      // Copied under the lock, so a later set_response does not change this answer; matching uses
      // the path without its query.
      response = found->second;
    } else {
      response.status = 404;
      response.reason = "Not Found";
      response.body = "no script for " + request.path;
    }
    requests_.push_back(request);
  }
  changed_.notify_all();

  if (!pause_for(response.delay_before_head)) {
    finish();
    return;
  }

  // For body "ab" with filler_size 3 the body is 5 bytes.
  std::uint64_t body_size = response.body.size() + response.filler_size;
  std::ifstream file;
  if (response.body_file) {
    file.open(*response.body_file, std::ios::binary);
    // The file's size replaces the computed one; body and filler are not sent.
    body_size = std::filesystem::file_size(*response.body_file);
  }
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  using Framing = ScriptedResponse::Framing;
  if (response.framing == Framing::content_length) {
    // stated_length sends a length the body does not keep, for tests of short or long bodies.
    head += "Content-Length: " + std::to_string(response.stated_length.value_or(body_size)) + "\r\n";
  } else if (response.framing == Framing::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  // Every answer closes its connection, which is how until_close framing ends the body.
  head += "Connection: close\r\n\r\n";
  // A HEAD request gets only the head; its body_bytes_sent stays 0.
  if (!send_all(fd, head) || request.method == "HEAD") {
    finish();
    return;
  }

  // The body goes out in pieces; pauses, the stall and the early close fall between pieces.
  std::size_t piece_size = response.piece_size > 0 ? response.piece_size : 256 * 1024;
  std::vector<char> piece(piece_size);
  bool stalled = false;
  bool ok = true;
  // With body_size 1000, piece_size 256 and stall_after 300: 256 bytes, a pause, then 44 bytes up
  // to 300, the stall, then 256, 256, 188.
  while (ok && sent < body_size) {
    std::uint64_t limit = body_size;
    // The stall limit applies only until the stall has happened.
    if (response.stall_after && !stalled && *response.stall_after >= sent) limit = std::min(limit, *response.stall_after);
    if (response.close_after) limit = std::min(limit, *response.close_after);
    // n is 0 when the limit equals sent, as with stall_after or close_after 0; nothing is sent and
    // the stall and close checks below still run.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, limit - sent));
    if (n > 0) {
      if (response.body_file) {
        file.read(piece.data(), static_cast<std::streamsize>(n));
        n = static_cast<std::size_t>(file.gcount());
        // The file ended before body_size bytes: stop sending.
        if (n == 0) break;
      } else {
        // Bytes before body.size() come from body, the rest is filler: body "ab", filler_size 3,
        // piece_size 4 gives "ab" plus two fillers, then one filler.
        const std::size_t from_body = sent < response.body.size() ? std::min<std::size_t>(n, response.body.size() - sent) : 0;
        if (from_body > 0) std::memcpy(piece.data(), response.body.data() + sent, from_body);
        std::memset(piece.data() + from_body, response.filler, n - from_body);
      }
      if (response.framing == Framing::chunked) {
        char size_line[32];
        // The chunk size is in hex: 256 gives "100\r\n".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        ok = send_all(fd, size_line);
        ok = ok && send_all(fd, piece.data(), n) && send_all(fd, "\r\n");
      } else {
        ok = send_all(fd, piece.data(), n);
      }
      if (ok) sent += n;
    }
    if (!ok) break;
    // Leaves without the closing chunk or shutdown, so the client sees the connection end in the
    // middle of the body.
    if (response.close_after && sent >= *response.close_after) {
      finish();
      return;
    }
    // The stall happens once and takes the place of the usual pause after that piece.
    if (response.stall_after && !stalled && sent >= *response.stall_after) {
      stalled = true;
      if (!pause_for(response.stall_for)) break;
    } else if (sent < body_size && !pause_for(response.pause_between_pieces)) {
      break;
    }
  }
  // The zero-size chunk ends a chunked body; it also goes out when a pause was cut short by
  // stopping, but not after a failed send.
  if (ok && response.framing == Framing::chunked) send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes away.
  char drain[256];
  pollfd waiting{fd, POLLIN, 0};
  // Waits up to one second for the client's data or its close, reads once, then closes.
  if (::poll(&waiting, 1, 1000) > 0) (void)::recv(fd, drain, sizeof drain, 0);
  finish();
}

}  // namespace pelmo::testkit
