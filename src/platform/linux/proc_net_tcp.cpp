#include "platform/linux/proc_net_tcp.hpp"

#include <charconv>
#include <cstring>
#include <vector>

namespace pelmo::platform {
namespace {

template <typename Number>
std::optional<Number> number_in(std::string_view digits, int base) {
  Number value{};
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  if (digits.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// "0100007F:1F90" or the same with 32 digits of IPv6. The kernel prints the address as 32-bit
// words in hexadecimal, each word as the machine holds it in memory: read back the same way, the
// words give the address bytes in their network order on any machine.
std::optional<TcpEndpoint> endpoint_field(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = field.substr(0, colon);
  const auto port = number_in<std::uint16_t>(field.substr(colon + 1), 16);
  if (!port || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < address.size() / 8; ++word) {
    const auto value = number_in<std::uint32_t>(address.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  if (address.size() == 8) return TcpEndpoint::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, *port);
  return TcpEndpoint{bytes, *port};
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto stop = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
    at = stop == std::string_view::npos ? line.size() : stop;
  }
  return fields;
}

// Columns of a row: sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when,
// retrnsmt, uid, timeout, inode, and more that are not read here.
constexpr std::size_t local_column = 1, remote_column = 2, uid_column = 7, inode_column = 9;

}  // namespace

std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote) {
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

    const auto fields = fields_of(line);
    if (fields.size() <= inode_column) continue;
    if (endpoint_field(fields[local_column]) != local || endpoint_field(fields[remote_column]) != remote) continue;
    const auto inode = number_in<std::uint64_t>(fields[inode_column], 10);
    if (!inode || *inode == 0) continue;
    if (const auto uid = number_in<std::uint32_t>(fields[uid_column], 10)) return uid;
  }
  return std::nullopt;
}

}  // namespace pelmo::platform
