// The Linux look-up of a peer's owner: the kernel's answer about one socket, read from its bytes
// and asked of the running kernel, and the fall-back to the TCP tables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/peer_lookup.hpp"
#include "platform/linux/sock_diag.hpp"
#include "testkit/scoped_env.hpp"

namespace pelmo::platform {
namespace {

// The peer connects from 127.0.0.1:40000 to the proxy at 127.0.0.1:8080; the answer is about the
// peer's socket, whose local end is the peer's.
const TcpEndpoint peer_end = TcpEndpoint::ipv4({127, 0, 0, 1}, 40000);
const TcpEndpoint proxy_end = TcpEndpoint::ipv4({127, 0, 0, 1}, 8080);
// The sequence number every hand-built answer carries unless told otherwise. The reader is always
// given this same number, so an answer built with sequence + 1 stands for the reply to some other
// request.
constexpr std::uint32_t sequence = 7;

// [2001:db8::5]:40000 to [2001:db8::1]:8080
const TcpEndpoint peer6_end{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 40000};
const TcpEndpoint proxy6_end{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080};

// Builds one netlink message as raw bytes: a header, then the body's bytes copied as they lie in
// memory, then the tail unchanged. Any trivially copyable body works, which is how the cases make
// short or malformed messages from a bare int32 or a char array. For example, a record body with
// the 8-byte attribute as tail gives nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_msg) + 8.
template <typename Body>
std::string message(std::uint16_t type, const Body& body, std::uint32_t seq = sequence, std::string tail = {}) {
  nlmsghdr header{};
  // No alignment padding is added, so the length is exact. Cutting one byte off the built string
  // therefore leaves a header that claims one byte more than was received.
  header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + sizeof body + tail.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = seq;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&body), sizeof body);
  return bytes + tail;
}

// The record of a socket as the kernel writes it: an IPv4 socket's addresses in the first word, an
// IPv6 socket's (also one connected to an IPv4-mapped address) in all four.
inet_diag_msg record(std::uint8_t family, const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t uid,
                     std::uint32_t inode) {
  inet_diag_msg r{};
  r.idiag_family = family;
  r.idiag_state = 1;  // established
  // Only AF_INET6 copies all 16 address bytes. Every other family, AF_UNIX included, copies bytes
  // 12 to 15 of the endpoint's 16-byte address into the first word of idiag_src and idiag_dst.
  const std::size_t offset = family == AF_INET6 ? 0 : 12, size = family == AF_INET6 ? 16 : 4;
  std::memcpy(r.id.idiag_src, local.address.data() + offset, size);
  std::memcpy(r.id.idiag_dst, remote.address.data() + offset, size);
  // Ports go in network byte order, as the kernel writes them.
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  r.idiag_uid = uid;
  // An inode of 0 is what makes a record read as SocketOfNoProcess, whatever its uid.
  r.idiag_inode = inode;
  return r;
}

std::string record_answer(const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t uid,
                          std::uint32_t inode, std::uint8_t family = AF_INET) {
  return message(SOCK_DIAG_BY_FAMILY, record(family, local, remote, uid, inode));
}

TcpEndpoint ipv4_compatible(std::uint16_t port) { return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, port}; }

// The error is stored exactly as given. The cases pass negative errno values for real refusals,
// and 0 or a positive value for answers that must read as unreadable. The embedded copy of the
// request's header stays zeroed.
std::string error_answer(int error, std::uint32_t seq = sequence) {
  nlmsgerr e{};
  e.error = error;
  return message(NLMSG_ERROR, e, seq);
}

// INET_DIAG_SHUTDOWN, one of the attributes the kernel adds to every record.
const std::string shutdown_attribute("\x05\x00\x08\x00\x00\x00\x00\x00", 8);

// Feeds byte strings to read_sock_diag_answer with sequence 7 and the peer and proxy ends, then
// checks which answer comes back. Cut-short bytes, wrong sequences, done messages and records of
// other sockets or families all have to read as unreadable rather than as an owner.
TEST(SockDiagAnswer, ReadsTheKernelsAnswerAboutOneSocket) {
  const auto owned = [](std::uint32_t uid) { return SockDiagAnswer{SocketOwnedBy{uid}}; };
  const auto unreadable = SockDiagAnswer{SockDiagUnreadable{}};
  const std::string the_peer = message(SOCK_DIAG_BY_FAMILY, record(AF_INET, peer_end, proxy_end, 65534, 104));
  struct Case {
    const char* what;
    std::string answer;
    SockDiagAnswer expected;
    // Every case asks about the IPv4 peer-to-proxy pair, except the IPv6 one, which overrides both
    // ends.
    TcpEndpoint local = peer_end, remote = proxy_end;
  };
  const Case cases[] = {
      {"the peer's socket", the_peer, owned(65534)},
      {"with the attributes that follow the record",
       message(SOCK_DIAG_BY_FAMILY, record(AF_INET, peer_end, proxy_end, 1000, 104), sequence, shutdown_attribute),
       owned(1000)},
      {"uid 0 is an owner like any other", record_answer(peer_end, proxy_end, 0, 104), owned(0)},
      {"an IPv6 socket connected to the IPv4-mapped address", record_answer(peer_end, proxy_end, 1001, 200, AF_INET6),
       owned(1001)},
      {"an IPv6 connection", record_answer(peer6_end, proxy6_end, 1004, 202, AF_INET6), owned(1004), peer6_end,
       proxy6_end},
      {"a time-wait entry or a socket its process closed: no inode", record_answer(peer_end, proxy_end, 0, 0),
       SocketOfNoProcess{}},
      {"no such socket", error_answer(-ENOENT), SockDiagRefused{ENOENT}},
      {"a refused request", error_answer(-EINVAL), SockDiagRefused{EINVAL}},
      {"an acknowledgement without an answer", error_answer(0), unreadable},
      {"an error of a positive number", error_answer(ENOENT), unreadable},
      {"an error answer cut short", message(NLMSG_ERROR, std::int32_t{-ENOENT}), unreadable},
      {"nothing", "", unreadable},
      {"less than a header", the_peer.substr(0, 15), unreadable},
      {"a header that claims more than was received", the_peer.substr(0, the_peer.size() - 1), unreadable},
      {"a header that claims less than itself", '\x0f' + the_peer.substr(1), unreadable},
      {"a record cut short", message(SOCK_DIAG_BY_FAMILY, std::array<char, sizeof(inet_diag_msg) - 1>{}), unreadable},
      {"the answer to another request",
       message(SOCK_DIAG_BY_FAMILY, record(AF_INET, peer_end, proxy_end, 1000, 104), sequence + 1), unreadable},
      {"the error of another request", error_answer(-ENOENT, sequence + 1), unreadable},
      {"the end of a dump", message(NLMSG_DONE, std::int32_t{0}), unreadable},
      {"another socket's record", record_answer(TcpEndpoint::ipv4({127, 0, 0, 1}, 40001), proxy_end, 1000, 104),
       unreadable},
      {"the proxy's own end instead of the peer's", record_answer(proxy_end, peer_end, 1000, 105), unreadable},
      {"a listener on the peer's port", record_answer(peer_end, TcpEndpoint::ipv4({0, 0, 0, 0}, 0), 1000, 106),
       unreadable},
      {"an IPv6 record of ::127.0.0.1, which is not the mapped address",
       record_answer(ipv4_compatible(40000), ipv4_compatible(8080), 1000, 107, AF_INET6), unreadable},
      {"a record of another family", record_answer(peer_end, proxy_end, 1000, 104, AF_UNIX), unreadable},
  };
  for (const auto& c : cases) {
    const SockDiagAnswer answer = read_sock_diag_answer(c.answer, sequence, c.local, c.remote);
    // For unreadable answers only the kind is checked, so whatever SockDiagUnreadable holds is not
    // compared.
    if (std::holds_alternative<SockDiagUnreadable>(c.expected)) {
      EXPECT_TRUE(std::holds_alternative<SockDiagUnreadable>(answer)) << c.what << ": kind " << answer.index();
    } else {
      // answer.index() names the variant alternative that came back, so a failure message shows
      // the kind even when the values differ.
      EXPECT_EQ(answer, c.expected) << c.what << ": kind " << answer.index();
    }
  }
}

// The connection a listener of this process accepted from a client in this process, or in a
// child process running as `uid`; the client holds its end until the object goes.
class AcceptedConnection {
 public:
  // ipv4 uses an IPv4 listener and client. ipv6_to_mapped_ipv4 uses an IPv4 listener reached by an
  // IPv6 client. ipv6 puts both the listener and the client on ::1.
  enum class Client { ipv4, ipv6_to_mapped_ipv4, ipv6 };

  // Each step runs only if the one before it worked. The first failure sets failure_ and returns,
  // leaving later descriptors at -1, so callers check failure() before using fd(). The zeroed
  // address has port 0, letting the kernel pick a free port, which getsockname then reads back.
  AcceptedConnection(Client client, std::optional<uid_t> uid) {
    const bool ipv6_listener = client == Client::ipv6;
    listener_ = socket(ipv6_listener ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = ipv6_listener ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6_listener) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // getsockname rewrites `address` and `length` with the chosen port, so the same storage
    // becomes the client's destination. The listen backlog of 4 is enough for the single
    // connection made.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      failure_ = std::string("no listener: ") + std::strerror(errno);
      return;
    }
    // The client's address: an IPv6 client reaches the IPv4 listener at ::ffff:127.0.0.1.
    if (client == Client::ipv6_to_mapped_ipv4) {
      // The port, still in network order, is saved before v6 = {} clears the storage, then placed
      // into the IPv6 form unchanged.
      const std::uint16_t port = reinterpret_cast<sockaddr_in&>(address).sin_port;
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6 = {};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = port;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
      length = sizeof v6;
    }
    const int family = client == Client::ipv4 ? AF_INET : AF_INET6;
    // A client in this process has finished connect before accept4, with its connection waiting in
    // the listener's queue. A child client has connected by the time it reports "connected"
    // through the status pipe.
    if (!uid) {
      own_client_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(own_client_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        failure_ = std::string("no connection: ") + std::strerror(errno);
        return;
      }
    } else if (!connect_from_child(family, address, length, *uid)) {
      return;
    }
    // Both client paths have completed connect by here, so accept4 finds the connection already
    // queued.
    accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted_ < 0) failure_ = std::string("no accepted connection: ") + std::strerror(errno);
  }
  // Closing hold_ makes the child's blocking read return end of file, so the child exits. The
  // descriptors therefore have to be closed before waitpid, or the wait would never end.
  ~AcceptedConnection() {
    for (int fd : {accepted_, own_client_, listener_, hold_}) {
      if (fd >= 0) close(fd);
    }
    if (child_ > 0) waitpid(child_, nullptr, 0);  // the child ends once `hold_` is closed
  }

  int fd() const { return accepted_; }
  // Empty when the connection is there.
  const std::string& failure() const { return failure_; }
  // The client closes its end (an orderly close: its socket lingers without its process).
  void close_own_client() {
    close(own_client_);
    own_client_ = -1;
  }

 private:
  // Two pipes coordinate the child. The status pipe carries one short text from child to parent,
  // and the hold pipe keeps the child alive for as long as the parent holds its write end. The
  // child's socket is made without SOCK_CLOEXEC and stays open until _exit, so the peer's socket
  // keeps a process owning it while the test asks about it.
  bool connect_from_child(int family, const sockaddr_storage& address, socklen_t length, uid_t uid) {
    int status[2], hold[2];
    if (pipe2(status, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
      failure_ = "no pipe";
      return false;
    }
    child_ = fork();
    if (child_ == 0) {
      close(status[0]);
      close(hold[1]);
      // A socket belongs to the user who made it.
      const char* answer = "connected";
      // The group is changed first: once setresuid drops root, the process could no longer change
      // its group.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        answer = "could not change the user";
      } else if (const int fd = socket(family, SOCK_STREAM, 0);
                 connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        answer = "could not connect";
      }
      static_cast<void>(write(status[1], answer, std::strlen(answer)));
      char byte;
      // Blocks until the parent closes hold_, which keeps the child and its socket in place for
      // the whole case.
      static_cast<void>(read(hold[0], &byte, 1));  // until the parent lets go
      // _exit skips the exit handlers and stream buffers the child copied from the parent,
      // including those of the test framework.
      _exit(0);
    }
    close(status[1]);
    close(hold[0]);
    hold_ = hold[1];
    std::array<char, 64> answer{};
    // The child writes its answer with a single write and then blocks, so one read gets it. If the
    // child ends without writing, n is 0 and the failure text says "no answer".
    const ssize_t n = read(status[0], answer.data(), answer.size());
    close(status[0]);
    const std::string text(answer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text != "connected") {
      failure_ = "child as uid " + std::to_string(uid) + ": " + (text.empty() ? "no answer" : text);
    }
    return failure_.empty();
  }

  // -1 marks a descriptor that was never opened; the destructor closes only those at 0 or above.
  int listener_ = -1, accepted_ = -1, own_client_ = -1, hold_ = -1;
  // Positive only after a successful fork in the parent, and only then does the destructor reap
  // the child.
  pid_t child_ = -1;
  std::string failure_;
};

using Client = AcceptedConnection::Client;

// Reads one end of a socket through getsockname or getpeername. The port is turned to host order,
// while the address bytes stay in network order. Any family other than AF_INET is read as IPv6, so
// a failing query leaves the zeroed storage, which reads as [::]:0.
TcpEndpoint endpoint_of(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  query(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return TcpEndpoint::ipv4(std::bit_cast<std::array<std::uint8_t, 4>>(v4.sin_addr), ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  return {std::bit_cast<std::array<std::uint8_t, 16>>(v6.sin6_addr), ntohs(v6.sin6_port)};
}

// The running kernel's answer about the socket whose local end is `local` and remote end `remote`.
SockDiagAnswer ask_kernel(const TcpEndpoint& local, const TcpEndpoint& remote) {
  // The request carries sequence 1, and the reply is read expecting that same number. An exchange
  // that fails before any answer arrives becomes SockDiagRefused with its errno, just like a
  // refusal from the kernel.
  const auto answer = sock_diag_exchange(sock_diag_request(local, remote, 1));
  if (!answer) return SockDiagRefused{answer.error()};
  return read_sock_diag_answer(*answer, 1, local, remote);
}

// The kernel's answer about the socket at the other end of the accepted connection.
SockDiagAnswer kernel_answer_about_peer(int accepted) {
  // Seen from the accepted socket, its remote end is the peer's local end. That is why getpeername
  // gives `local` and getsockname gives `remote`.
  return ask_kernel(endpoint_of(accepted, getpeername), endpoint_of(accepted, getsockname));
}

// Turns the three outcomes into text, so a failure message shows which one came back; the error's
// own text is dropped.
std::string answer_text(const std::expected<bool, std::string>& same) {
  if (!same) return "error";
  return *same ? "same user" : "another user";
}

// Sources where only the kernel's look-up of one socket can answer.
PeerLookupSources kernel_only() { return {.tables = {"/nonexistent/tcp"}}; }

constexpr uid_t other_user = 65534;  // "nobody": no process of the test runs as it

// Needs root to fork a child that becomes other_user. Each case checks three layers on the same
// connection. First the raw kernel answer, then the look-up with sources whose tables do not
// exist, and finally peer_is_same_user with its default sources.
TEST(PeerOwnerFromTheKernel, TellsTheTestsOwnUserFromAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "making a connection of another user needs root";
  ASSERT_NE(geteuid(), other_user);
  struct Case {
    const char* what;
    Client client;
    std::optional<uid_t> uid;  // none: this process
  };
  const Case cases[] = {
      {"this process", Client::ipv4, std::nullopt},
      {"another process of the same user", Client::ipv4, geteuid()},
      {"another user", Client::ipv4, other_user},
      {"another user on an IPv6 socket to the mapped address", Client::ipv6_to_mapped_ipv4, other_user},
      {"the same user on an IPv6 socket to the mapped address", Client::ipv6_to_mapped_ipv4, geteuid()},
      {"another user over IPv6", Client::ipv6, other_user},
      {"the same user over IPv6", Client::ipv6, std::nullopt},
  };
  for (const auto& c : cases) {
    AcceptedConnection connection(c.client, c.uid);
    ASSERT_EQ(connection.failure(), "") << c.what;
    // With no uid the client is this process, so the owner expected is this process's effective
    // uid.
    const uid_t uid = c.uid.value_or(geteuid());
    EXPECT_EQ(kernel_answer_about_peer(connection.fd()), SockDiagAnswer{SocketOwnedBy{uid}}) << c.what;
    const std::string expected = uid == geteuid() ? "same user" : "another user";
    EXPECT_EQ(answer_text(peer_is_same_user_from(kernel_only(), connection.fd())), expected) << c.what;
    EXPECT_EQ(answer_text(peer_is_same_user(connection.fd())), expected) << c.what;
  }
}

// Runs without root. The closed client's socket lingers without a process, so both look-ups have
// to answer with an error rather than with a user.
TEST(PeerOwnerFromTheKernel, APeerWhoseProcessClosedItsSocketIsNotTheSameUser) {
  AcceptedConnection connection(Client::ipv4, std::nullopt);
  ASSERT_EQ(connection.failure(), "");
  connection.close_own_client();
  // The client's socket waits for the end of the connection without its process: no inode.
  EXPECT_EQ(kernel_answer_about_peer(connection.fd()), SockDiagAnswer{SocketOfNoProcess{}});
  EXPECT_EQ(answer_text(peer_is_same_user_from(kernel_only(), connection.fd())), "error");
  EXPECT_EQ(answer_text(peer_is_same_user(connection.fd())), "error");
}

// Both sockets bind to port 0, so each gets its own port. Asked for the pair with the bound socket
// as local end, the kernel finds no such socket and refuses with ENOENT. Asked the other way
// round, it answers with a record whose remote end does not match, and the reader rejects that
// record.
TEST(PeerOwnerFromTheKernel, AnswersForAConnectionThatIsNotThere) {
  // A listener, and a socket that is only bound: neither is a connection.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const TcpEndpoint listening = endpoint_of(listener, getsockname), unconnected = endpoint_of(bound, getsockname);
  EXPECT_EQ(ask_kernel(unconnected, listening), SockDiagAnswer{SockDiagRefused{ENOENT}});
  // The kernel answers with the listener whose local end is the one asked for.
  EXPECT_TRUE(std::holds_alternative<SockDiagUnreadable>(ask_kernel(listening, unconnected)));
  close(listener);
  close(bound);
}

// An unconnected socket has no peer, and -1 is no descriptor at all; both give an error, not a
// user.
TEST(PeerOwnerFromTheKernel, NotAConnection) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(answer_text(peer_is_same_user(fd)), "error");
  close(fd);
  EXPECT_EQ(answer_text(peer_is_same_user(-1)), "error");
}

// The kernel's error for a request, as it answers it.
std::string refusal_of(std::string_view request, int error) {
  // Copies as much of the request's header as it has, so the error carries the request's own
  // sequence number and is read as the reply to that request. A request shorter than a header
  // leaves the rest zeroed, making the sequence 0. The error is passed positive and stored
  // negated, as the kernel reports it.
  nlmsghdr asked{};
  std::memcpy(&asked, request.data(), std::min(request.size(), sizeof asked));
  return error_answer(-error, asked.nlmsg_seq);
}

using KernelAnswer = std::expected<std::string, int>;
// An answer for each request in turn; a request beyond them goes to the kernel.
using Script = std::vector<std::function<KernelAnswer(std::string_view request)>>;

// The call counter sits behind a shared_ptr, so every copy of the returned callable advances the
// same count. Script entries answer calls 0, 1 and so on in order, and any call beyond them goes
// to the real exchange.
PeerLookupSources scripted(Script script, std::vector<std::string> tables) {
  auto calls = std::make_shared<std::size_t>(0);
  return {[script = std::move(script), calls](std::string_view request) -> KernelAnswer {
            const std::size_t call = (*calls)++;
            return call < script.size() ? script[call](request) : sock_diag_exchange(request);
          },
          std::move(tables)};
}

// Each case scripts the kernel's answers and names the tables to fall back to. The cases show the
// rule the look-up keeps. A failed exchange or a refusal other than ENOENT sends it to the tables.
// A garbled answer is an error without any table. After ENOENT for the peer, a second request
// follows, and only a second ENOENT lets the tables answer.
TEST(PeerOwnerFallback, ReadsTheTablesOnlyWhereTheKernelHasNoLookUp) {
  ::testkit::TempDir folder;
  const std::string empty_table = (folder.path() / "tcp").string();
  std::ofstream(empty_table) << "  sl  local_address rem_address   st\n";
  // The default sources' tables are the system's own files, where the real connection made below
  // has a row.
  const std::vector<std::string> system_tables = PeerLookupSources{}.tables;
  const std::vector<std::string> missing_tables = {"/nonexistent/tcp"};
  // The exchange itself fails with this errno, before any answer exists.
  const auto fails = [](int error) {
    return [error](std::string_view) -> KernelAnswer { return std::unexpected(error); };
  };
  // The kernel answers with an error carrying the request's sequence, so the look-up reads it as a
  // real refusal.
  const auto refuses = [](int error) {
    return [error](std::string_view request) -> KernelAnswer { return refusal_of(request, error); };
  };
  // Bytes that are not a netlink message at all, which the reader can only find unreadable.
  const auto garbles = [](std::string_view) -> KernelAnswer { return std::string("not a netlink message"); };
  struct Case {
    const char* what;
    Script script;
    std::vector<std::string> tables;
    std::optional<uid_t> client;  // none: this process
    std::string answer;
    Client kind = Client::ipv4;
  };
  const Case cases[] = {
      {"no such netlink protocol: the tables tell", {fails(EPROTONOSUPPORT)}, system_tables, std::nullopt, "same user"},
      {"no such netlink protocol, another user", {fails(EPROTONOSUPPORT)}, system_tables, other_user, "another user"},
      {"the request refused", {refuses(EINVAL)}, system_tables, std::nullopt, "same user"},
      {"no TCP look-up: the own end is not found either", {refuses(ENOENT), refuses(ENOENT)}, system_tables,
       std::nullopt, "same user"},
      // The own end is found: the peer's socket is gone, and no table is read for it.
      {"no such socket", {refuses(ENOENT)}, system_tables, std::nullopt, "error"},
      {"an answer that cannot be read", {garbles}, system_tables, std::nullopt, "error"},
      {"no such socket, and an own end's answer that cannot be read", {refuses(ENOENT), garbles}, system_tables,
       std::nullopt, "error"},
      {"the look-up and the tables unusable", {fails(EPROTONOSUPPORT)}, missing_tables, std::nullopt, "error"},
      {"the look-up unusable and no row in the tables", {fails(EPROTONOSUPPORT)}, {empty_table}, std::nullopt,
       "error"},
      // The proxy listens on 127.0.0.1, and a client's IPv6 socket connected to ::ffff:127.0.0.1 reaches it:
      // that socket's row is in tcp6, not in tcp.
      {"an IPv6 socket to the mapped address", {fails(EPROTONOSUPPORT)}, system_tables, std::nullopt, "same user",
       Client::ipv6_to_mapped_ipv4},
      {"an IPv6 socket to the mapped address, another user", {fails(EPROTONOSUPPORT)}, system_tables, other_user,
       "another user", Client::ipv6_to_mapped_ipv4},
      {"no TCP look-up, an IPv6 socket to the mapped address", {refuses(ENOENT), refuses(ENOENT)}, system_tables,
       std::nullopt, "same user", Client::ipv6_to_mapped_ipv4},
      {"an IPv6 connection, another user", {fails(EPROTONOSUPPORT)}, system_tables, other_user, "another user",
       Client::ipv6},
  };
  for (const auto& c : cases) {
    // Cases with another user need root to fork the child as other_user. They are skipped one at a
    // time so that the rest still run.
    if (c.client && geteuid() != 0) {
      std::cout << "skipped \"" << c.what << "\": making a connection of another user needs root\n";
      continue;
    }
    AcceptedConnection connection(c.kind, c.client);
    ASSERT_EQ(connection.failure(), "") << c.what;
    // The sources are built anew for each case, so each script's call count starts at 0.
    const auto same = peer_is_same_user_from(scripted(c.script, c.tables), connection.fd());
    EXPECT_EQ(answer_text(same), c.answer) << c.what;
  }
}

}  // namespace
}  // namespace pelmo::platform
