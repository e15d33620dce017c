// What a started proxy gives the launch: Codex's two proxy arguments and the status for the page.
#include <string_view>

#include "commands/codex_config_proxy/config_proxy.hpp"
#include "pelmo/deployment.hpp"

namespace pelmo::proxy {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  // The separator goes only between items, so {"a","b"} with ";" gives "a;b", and an empty list
  // gives an empty string.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

}  // namespace

std::vector<std::string> proxy_launch_args(const StartedConfigProxy& proxy) {
  // Loopback names, .local hosts, the deployment's service host and its subdomains all go around
  // the proxy.
  const std::vector<std::string> bypass = {"localhost", "127.0.0.1", "::1", "*.local",
                                           std::string(deployment::service_host),
                                           "*." + std::string(deployment::service_domain)};
  return {"--proxy-server=http://127.0.0.1:" + std::to_string(proxy.port), "--proxy-bypass-list=" + join(bypass, ";")};
}

ipc::ConfigProxyStatus proxy_status_from_rules(const StartedConfigProxy& proxy) {
  ipc::ConfigProxyStatus status;
  status.enabled = true;
  status.allowedHosts = proxy.rules.exactHosts;
  // Suffix entries are shown with a leading "*", so ".example.com" becomes "*.example.com".
  // closedReason carries the expiry and rule version even while the proxy is enabled.
  for (const auto& suffix : proxy.rules.suffixHosts) status.allowedHosts.push_back("*" + suffix);
  status.closedReason = "active_until=" + proxy.expiresAt + ",rule_version=" + proxy.ruleVersion;
  return status;
}

}  // namespace pelmo::proxy
