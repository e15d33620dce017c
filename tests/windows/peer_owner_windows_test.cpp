// Whose process holds the other end of a loopback connection, under Wine.
#include "platform/peer_owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process_runner.hpp"
#include "testkit/fake_programs.hpp"

namespace pelmo::platform {
namespace {

class Socket {
 public:
  explicit Socket(int family) : socket_(::socket(family, SOCK_STREAM, IPPROTO_TCP)) {}
  explicit Socket(SOCKET accepted) : socket_(accepted) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

class Winsock {
 public:
  Winsock() {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  ~Winsock() {
    if (started_) WSACleanup();
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// A listener on 127.0.0.1 at a port of the system's choice.
class LoopbackListener {
 public:
  LoopbackListener() : socket_(AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    listening_ = bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(socket_.get(), 8) == 0 &&
                 getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  bool listening() const { return listening_; }
  unsigned short port() const { return port_; }
  SOCKET get() const { return socket_.get(); }

 private:
  Socket socket_;
  bool listening_ = false;
  unsigned short port_ = 0;
};

bool connect_to(const Socket& client, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string answer_text(const std::expected<bool, std::string>& answer) {
  if (!answer) return "error: " + answer.error();
  return *answer ? "same user" : "another user";
}

// The connection accepted next on the listener, within 30 seconds.
SOCKET accept_within_30_seconds(const LoopbackListener& listener) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener.get(), &readable);
  timeval wait{30, 0};
  if (select(0, &readable, nullptr, nullptr, &wait) != 1) return INVALID_SOCKET;
  return accept(listener.get(), nullptr, nullptr);
}

// Wine's table names a socket's process only once that process has used the socket itself
// (Windows names it from the start), so each client here sends a byte first, as a proxy's client
// sends its request; the server reads it before asking. Wine names no process at all for a
// dual-stack IPv6 socket connected to an IPv4 address, so that form is left to the Linux tests.
TEST(WindowsPeerOwner, ConnectionsOfTheUsersOwnProcessesAreTheSameUser) {
  Winsock winsock;
  ASSERT_TRUE(winsock.started());
  LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  {
    Socket client(AF_INET);
    ASSERT_TRUE(connect_to(client, listener.port())) << WSAGetLastError();
    Socket accepted(accept_within_30_seconds(listener));
    ASSERT_NE(accepted.get(), INVALID_SOCKET);
    ASSERT_EQ(send(client.get(), "C", 1, 0), 1);
    char byte = 0;
    ASSERT_EQ(recv(accepted.get(), &byte, 1, 0), 1);
    EXPECT_EQ(answer_text(peer_is_same_user(accepted.get())), "same user") << "this process";
  }
  const auto client = testkit::build_path(PELMO_WINDOWS_FIXTURE_DIR) / "loopback_client.exe";
  ASSERT_TRUE(spawn_detached({client, {std::to_string(listener.port())}}));
  Socket accepted(accept_within_30_seconds(listener));
  ASSERT_NE(accepted.get(), INVALID_SOCKET);
  char byte = 0;
  ASSERT_EQ(recv(accepted.get(), &byte, 1, 0), 1);
  EXPECT_EQ(answer_text(peer_is_same_user(accepted.get())), "same user") << "another process";
}  // closing the connection ends the client

TEST(WindowsPeerOwner, ASocketWithoutAPeerIsNotTold) {
  Winsock winsock;
  ASSERT_TRUE(winsock.started());
  LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  EXPECT_FALSE(peer_is_same_user(listener.get()));
  EXPECT_FALSE(peer_is_same_user(INVALID_SOCKET));
}

}  // namespace
}  // namespace pelmo::platform
