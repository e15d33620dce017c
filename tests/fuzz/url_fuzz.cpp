// The URL parser on arbitrary bytes: the first line is a base, the rest a reference against it.
// Beyond memory safety it checks that a parsed special URL serialises to a text that parses back
// to itself, and that the setters keep that true.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.hpp"

namespace {

void check_round_trip(const pelmo::url::Url& url) {
  if (!url.is_special()) return;
  auto again = pelmo::url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = bytes.find('\n');
  const std::string_view first = bytes.substr(0, newline);
  auto alone = pelmo::url::parse(bytes);
  if (alone) check_round_trip(*alone);
  if (newline == std::string_view::npos) return 0;
  auto base = pelmo::url::parse(first);
  if (!base) return 0;
  auto url = pelmo::url::parse(bytes.substr(newline + 1), &*base);
  if (!url) return 0;
  check_round_trip(*url);
  url->set_scheme(first.substr(0, first.size() % 6));
  url->set_query(first);
  url->append_query_pairs({{std::string(first), std::string(bytes.substr(newline + 1))}});
  check_round_trip(*url);
  return 0;
}
