// An HTTP/1.1 server inside the test process on 127.0.0.1 (a port chosen by the system) that
// answers each path with a scripted response and records every request it gets. One request per
// connection; each connection has a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmo::testkit {

struct ScriptedResponse {
  enum class Framing {
    content_length,  // "Content-Length: <size of the body>"
    chunked,         // "Transfer-Encoding: chunked", one chunk per piece sent
    until_close,     // no length at all: the body ends when the server closes the connection
  };

  int status = 200;
  std::string reason = "Scripted";  // the server's own phrase; clients should not depend on it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from this file instead (for bodies too large for memory).
  std::optional<std::filesystem::path> body_file;
  // `body` followed by this many copies of `filler`: a body of any size, held nowhere.
  std::uint64_t filler_size = 0;
  char filler = ' ';
  Framing framing = Framing::content_length;
  // Overrides the Content-Length value sent (a length the body does not keep).
  std::optional<std::uint64_t> stated_length;

  std::chrono::milliseconds delay_before_head{0};
  // The body is sent in pieces of this many bytes (0: at once), with a pause after each piece.
  std::size_t piece_size = 0;
  std::chrono::milliseconds pause_between_pieces{0};
  // After this many body bytes the server stalls for `stall_for`, then goes on.
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_for{0};
  // After this many body bytes the server closes the connection without sending the rest.
  std::optional<std::uint64_t> close_after;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // Body bytes of the answer that the server got out before it ended; none while it is being sent.
  std::optional<std::uint64_t> body_bytes_sent;

  // The first value of a header, matched without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class LocalHttpServer {
 public:
  LocalHttpServer();  // listens at once; throws std::runtime_error when it cannot
  ~LocalHttpServer();  // closes every connection, even one in a pause or stall
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path) const;

  // Scripts the answer for a path (the target without its query). Unscripted paths get 404.
  void set_response(std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have been recorded; false on the time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the answers to the first `count` requests have ended (sent whole, or cut off
  // because the client went away); false on the time-out.
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  // Sleeps for the duration unless the server stops; false when it stops.
  bool pause_for(std::chrono::milliseconds duration);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, ScriptedResponse> responses_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace pelmo::testkit
