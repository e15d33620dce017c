#include "platform/linux/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmo::platform {
namespace {

bool is_ipv4_mapped(const TcpEndpoint& endpoint) {
  const auto& a = endpoint.address;
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

// The kernel's address words hold the bytes in network order: an IPv4 address in the first word.
void put_endpoint(const TcpEndpoint& endpoint, bool ipv4, __be32 (&address)[4], __be16& port) {
  if (ipv4) {
    std::memcpy(address, endpoint.address.data() + 12, 4);
  } else {
    std::memcpy(address, endpoint.address.data(), 16);
  }
  port = htons(endpoint.port);
}

TcpEndpoint endpoint_from(std::uint8_t family, const __be32 (&address)[4], __be16 port) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), address, 16);
  if (family == AF_INET) return TcpEndpoint::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, ntohs(port));
  return TcpEndpoint{bytes, ntohs(port)};
}

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Large enough for the one message of an exact look-up with the attributes the kernel adds unasked.
constexpr std::size_t answer_area = 8192;

}  // namespace

std::string sock_diag_request(const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t sequence) {
  const bool ipv4 = is_ipv4_mapped(local) && is_ipv4_mapped(remote);
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // without NLM_F_DUMP: the one socket, found by its address
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  put_endpoint(local, ipv4, request.body.id.idiag_src, request.body.id.idiag_sport);
  put_endpoint(remote, ipv4, request.body.id.idiag_dst, request.body.id.idiag_dport);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return {reinterpret_cast<const char*>(&request), sizeof request};
}

SockDiagAnswer read_sock_diag_answer(std::string_view answer, std::uint32_t sequence, const TcpEndpoint& local,
                                     const TcpEndpoint& remote) {
  nlmsghdr header{};
  if (answer.size() < sizeof header) return SockDiagUnreadable{"the answer is shorter than a netlink header"};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) {
    return SockDiagUnreadable{"the answer's length does not match the bytes received"};
  }
  if (header.nlmsg_seq != sequence) return SockDiagUnreadable{"the answer belongs to another request"};
  const std::string_view body = answer.substr(sizeof header, header.nlmsg_len - sizeof header);

  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (body.size() < sizeof error) return SockDiagUnreadable{"the error answer is cut short"};
    std::memcpy(&error, body.data(), sizeof error);
    // An error of 0 acknowledges the request without answering it.
    if (error.error >= 0) return SockDiagUnreadable{"the kernel acknowledged the request without an answer"};
    return SockDiagRefused{-error.error};
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return SockDiagUnreadable{"the answer is not a socket's record"};
  inet_diag_msg record{};
  if (body.size() < sizeof record) return SockDiagUnreadable{"the socket's record is cut short"};
  std::memcpy(&record, body.data(), sizeof record);
  if (record.idiag_family != AF_INET && record.idiag_family != AF_INET6) {
    return SockDiagUnreadable{"the socket's record is not of an IP socket"};
  }
  if (endpoint_from(record.idiag_family, record.id.idiag_src, record.id.idiag_sport) != local ||
      endpoint_from(record.idiag_family, record.id.idiag_dst, record.id.idiag_dport) != remote) {
    return SockDiagUnreadable{"the answer names another socket"};
  }
  if (record.idiag_inode == 0) return SocketOfNoProcess{};
  return SocketOwnedBy{record.idiag_uid};
}

std::expected<std::string, int> sock_diag_exchange(std::string_view request) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(errno);
  const auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(error);
  };
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(errno);
  if (static_cast<std::size_t>(sent) != request.size()) return fail(EMSGSIZE);
  // The kernel answers an exact look-up while it takes the request: the answer is there once the
  // send returns, and a receive that would wait means that none will come.
  std::string answer(answer_area, '\0');
  ssize_t received;
  do {
    received = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return fail(errno);
  ::close(fd);
  // With MSG_TRUNC the size is the whole answer's, also beyond the area: what is kept is then cut
  // short, and reads as such.
  answer.resize(std::min(static_cast<std::size_t>(received), answer.size()));
  return answer;
}

}  // namespace pelmo::platform
