/*
 * Checks tcp_socket_owner, which looks through the text of a kernel TCP table for the row whose
 * local and remote ends are the ones asked for and returns that row's uid. The tables are written
 * as a little-endian kernel prints them: each address is one or four 32-bit hex words as the
 * machine stores them, and each port is four hex digits in big-endian order. Decoy rows hold the
 * same ends swapped or written in the wrong byte order, and must not be picked. A row cut short, a
 * time-wait row, a missing row or an empty table gives no owner.
 */
#include "platform/linux/proc_net_tcp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

namespace pelmo::platform {
namespace {

// Read as a little-endian word, 0100007F is the bytes 7F 00 00 01, that is 127.0.0.1. A big-endian
// kernel would print other text, so the build stops there instead of testing against the wrong
// table.
static_assert(std::endian::native == std::endian::little, "the tables below are as a little-endian kernel prints them");

// The proxy listens on 127.0.0.1:8080 (1F90); its peers connect from ports 40000 (9C40) and up.
constexpr std::string_view tcp_table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 100 1 0000000000000000 100 0 0 10 0\n"
    // the proxy's own end of the connection from port 40000: local and remote the other way round
    "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 101 1 0000000000000000 20 4 30 10 -1\n"
    // a port written in the wrong byte order (409C) and an address likewise (0A000002 is 2.0.0.10)
    "   2: 0100007F:409C 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  4444        0 102 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0A000002:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  5555        0 103 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 104 1 0000000000000000 20 4 30 10 -1\n"
    "   5: 0200000A:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1003        0 105 1 0000000000000000 20 4 30 10 -1\n"
    // port 40001: only a time-wait entry is left, which names no owner (uid 0, no inode)
    "   6: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n"
    "   7: 0100007F:9C44 0100007F:1F90 01 00000000\n"
    "   8: 0100007F:9C46 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 107 1 0000000000000000 20 4 30 10 -1";

// Each tcp6 address is four such words. In the mapped row the last two words, FFFF0000 and
// 0100007F, give the bytes 00 00 FF FF 7F 00 00 01. The IPv6 rows have no time-wait or cut-off
// entry; those cases use the IPv4 table.
constexpr std::string_view tcp6_table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // an IPv6 socket connected to the IPv4-mapped address ::ffff:127.0.0.1
    "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 200 1 0000000000000000 20 4 30 10 -1\n"
    // [::1]:40003 to [::1]:8080
    "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 201 1 0000000000000000 20 4 30 10 -1\n"
    // [2001:db8::5]:40000 to [2001:db8::1]:8080
    "   2: B80D0120000000000000000005000000:9C40 B80D0120000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1004        0 202 1 0000000000000000 20 4 30 10 -1\n";

TcpEndpoint loopback(std::uint16_t port) { return TcpEndpoint::ipv4({127, 0, 0, 1}, port); }

TcpEndpoint ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port) { return {address, port}; }

constexpr std::array<std::uint8_t, 16> ipv6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> documentation_5{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr std::array<std::uint8_t, 16> documentation_1{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The IPv4 peer on an IPv6 socket is asked for with plain loopback endpoints and found in the tcp6
// table. Port 40000 over loopback, asked in the same way, has no row there.
TEST(ProcNetTcp, FindsTheOwnerOfThePeersSocket) {
  struct Case {
    const char* what;
    std::string_view table;
    TcpEndpoint local, remote;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"the peer's row, not the proxy's own end", tcp_table, loopback(40000), loopback(8080), 65534},
      {"another address: words read in the machine's byte order", tcp_table, TcpEndpoint::ipv4({10, 0, 0, 2}, 40000),
       loopback(8080), 1003},
      {"the proxy's end when asked for it", tcp_table, loopback(8080), loopback(40000), 1000},
      {"a time-wait entry names no owner", tcp_table, loopback(40001), loopback(8080), std::nullopt},
      {"no row for the peer", tcp_table, loopback(40002), loopback(8080), std::nullopt},
      {"a cut-off row", tcp_table, loopback(40004), loopback(8080), std::nullopt},
      {"the last row without a line break", tcp_table, loopback(40006), loopback(8080), 1000},
      {"an IPv4 peer on an IPv6 socket", tcp6_table, loopback(40002), loopback(8080), 1001},
      {"IPv6 loopback", tcp6_table, ipv6(ipv6_loopback, 40003), ipv6(ipv6_loopback, 8080), 1002},
      {"IPv6 words in the machine's byte order", tcp6_table, ipv6(documentation_5, 40000),
       ipv6(documentation_1, 8080), 1004},
      {"an IPv4 row is not in the IPv6 table", tcp6_table, loopback(40000), loopback(8080), std::nullopt},
      {"an empty table", "", loopback(40000), loopback(8080), std::nullopt},
  };
  // The optional uid is compared, so a missing row, a cut-off row and a time-wait row all have to
  // give std::nullopt.
  for (const auto& c : cases) EXPECT_EQ(tcp_socket_owner(c.table, c.local, c.remote), c.owner) << c.what;
}

}  // namespace
}  // namespace pelmo::platform
