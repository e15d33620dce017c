// The updater plugin: checks the update endpoint, downloads the package with progress on a
// channel, verifies its minisign signature and starts the verified installer.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/bridge.hpp"
#include "shell/updater/update_manifest.hpp"
#include "support/http_client.hpp"

namespace pelmo::shell {

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version;
  http::ClientOptions client;
};

void add_updater_plugin(Bridge& bridge, UpdaterSettings settings);

// One check of the update endpoint (the plugin's "check"): the update offered for this
// platform, none, or the check's error text.
std::expected<std::optional<updater::Update>, std::string> check_for_update(const UpdaterSettings& settings);

}  // namespace pelmo::shell
