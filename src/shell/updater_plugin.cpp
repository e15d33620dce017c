#include "shell/updater_plugin.hpp"

#include <spawn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/updater/package_file.hpp"
#include "shell/updater/update_manifest.hpp"

extern char** environ;

namespace pelmo::shell {

namespace {

using updater::PackageFile;

struct Entry {
  updater::Update update;
  // The verified package once downloaded. Shared, so that a later download of the same update
  // that replaces it cannot remove the file while an installer is being started from it.
  std::shared_ptr<PackageFile> package;
};

// The updates the page holds by resource id; the commands run on threads of their own.
struct UpdaterState {
  UpdaterSettings settings;
  std::mutex mutex;
  std::map<std::uint32_t, Entry> updates;
  std::uint32_t next_rid = 1;
};

std::string status_text(const http::Response& response) {
  std::string text = std::to_string(response.status());
  if (!response.reason_phrase().empty()) text += " " + std::string(response.reason_phrase());
  return text;
}

}  // namespace

std::expected<std::optional<updater::Update>, std::string> check_for_update(const UpdaterSettings& settings) {
  http::Request request{.method = "GET", .url = settings.endpoint, .headers = {{"Accept", "application/json"}}, .body = std::nullopt};
  auto response = http::send(settings.client, request);
  if (!response) return std::unexpected(response.error().message);
  // A manifest is a version, a date, notes and a URL and a signature of a few hundred bytes per
  // platform: some kilobytes even with long notes. The whole reply is kept and parsed, so one
  // far longer than any manifest is not read.
  constexpr std::size_t manifest_limit = 1024 * 1024;
  auto body = response->read_to_end(manifest_limit);
  if (!body) return std::unexpected(body.error().message);
  return updater::read_update_reply(static_cast<int>(response->status()), *body, settings.current_version,
                                    updater::platform_keys());
}

namespace {

std::string package_file_name(std::string_view url) {
  if (auto query = url.find_first_of("?#"); query != std::string_view::npos) url = url.substr(0, query);
  std::string name(url.substr(url.rfind('/') + 1));
  bool plain = !name.empty() && name != "." && name != ".." &&
               std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; });
  return plain ? name : "pelmo-update";
}

// Streams the package into a private file as it arrives, reporting on the channel, and keeps it
// only when the file's signature holds. A package that fails goes with its folder.
std::expected<std::unique_ptr<PackageFile>, std::string> download(const UpdaterSettings& settings,
                                                                  const updater::Update& update,
                                                                  const Channel& channel) {
  // The folder first: one that is refused stops the update before anything is asked for.
  auto package = PackageFile::create(package_file_name(update.download_url));
  if (!package) return std::unexpected(package.error());
  http::Request request{.method = "GET", .url = update.download_url, .headers = {{"Accept", "application/octet-stream"}}, .body = std::nullopt};
  auto response = http::send(settings.client, request);
  if (!response) return std::unexpected(response.error().message);
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected("Download request failed with status: " + status_text(*response));
  }
  const std::optional<std::uint64_t> length = response->content_length();
  nlohmann::json started{{"event", "Started"}, {"data", nlohmann::json::object()}};
  if (length) started["data"]["contentLength"] = *length;
  channel.send(started);

  auto received = (*package)->receive(
      length,
      [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        auto read = response->read(buffer);
        if (!read) return std::unexpected(std::move(read.error().message));
        return *read;
      },
      [&](std::size_t piece) { channel.send({{"event", "Progress"}, {"data", {{"chunkLength", piece}}}}); });
  if (!received) return std::unexpected(std::move(received.error()));
  channel.send({{"event", "Finished"}});

  if (auto sealed = (*package)->seal(); !sealed) return std::unexpected(sealed.error());
  if (auto verified = (*package)->verify(settings.pubkey, update.signature); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(*package);
}

// The Linux build runs the verified package as a program (the Windows build hands an installer
// to the Windows shell with "/P" "/R", or an msi to msiexec).
std::expected<void, std::string> start_installer(const PackageFile& package) {
  std::string path = package.path().string();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::array<char*, 2> argv{path.data(), nullptr};
  pid_t pid = 0;
  int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::strerror(error));
  return {};
}

std::optional<std::uint32_t> rid_argument(PluginCall& plugin) {
  const nlohmann::json* rid = argument(plugin.call, "rid");
  if (rid == nullptr || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX) {
    plugin.call.responder.reject_text("invalid args `rid` for command `" +
                                      plugin.call.command.substr(plugin.call.command.find('|') + 1) +
                                      "`: expected a resource id");
    return std::nullopt;
  }
  return rid->get<std::uint32_t>();
}

}  // namespace

void add_updater_plugin(Bridge& bridge, UpdaterSettings settings) {
  auto state = std::make_shared<UpdaterState>();
  state->settings = std::move(settings);

  auto find = [state](std::uint32_t rid) -> std::optional<Entry> {
    std::lock_guard lock(state->mutex);
    auto found = state->updates.find(rid);
    if (found == state->updates.end()) return std::nullopt;
    return found->second;
  };
  // Downloads and verifies; returns the entry with its package, or rejects the call.
  auto fetch = [state, find](std::uint32_t rid, const Channel& channel, ipc::Responder& responder) -> std::optional<Entry> {
    auto entry = find(rid);
    if (!entry) {
      responder.reject_text("resource id " + std::to_string(rid) + " is invalid");
      return std::nullopt;
    }
    auto package = download(state->settings, entry->update, channel);
    if (!package) {
      responder.reject_text(package.error());
      return std::nullopt;
    }
    entry->package = std::move(*package);
    return entry;
  };
  auto install = [&bridge](const Entry& entry, ipc::Responder& responder) {
    if (!entry.package) {
      responder.reject_text("the update has not been downloaded");
      return;
    }
    if (auto started = start_installer(*entry.package); !started) {
      responder.reject_text(started.error());
      return;
    }
    entry.package->keep();
    // The installer replaces this program: end it while the call is still open.
    bridge.host().post_to_main([&bridge] { bridge.host().exit(0); });
  };
  auto channel_of = [&bridge](PluginCall& plugin) -> std::optional<Channel> {
    const nlohmann::json* on_event = argument(plugin.call, "onEvent");
    auto channel = on_event == nullptr ? std::nullopt : bridge.channel_argument(*on_event, plugin.caller);
    if (!channel) {
      plugin.call.responder.reject_text("invalid args `onEvent` for command `" +
                                        plugin.call.command.substr(plugin.call.command.find('|') + 1) +
                                        "`: expected a channel");
    }
    return channel;
  };

  bridge.add_plugin_command("plugin:updater|check", [state](PluginCall& plugin) {
    std::thread([state, responder = plugin.call.responder]() mutable {
      auto update = check_for_update(state->settings);
      if (!update) return responder.reject_text(update.error());
      if (!*update) return responder.resolve(nlohmann::json(nullptr));
      std::uint32_t rid = 0;
      {
        std::lock_guard lock(state->mutex);
        rid = state->next_rid++;
        state->updates[rid] = Entry{**update, nullptr};
      }
      responder.resolve(updater::update_object(**update, rid));
    }).detach();
  });

  bridge.add_plugin_command("plugin:updater|download", [state, fetch, channel_of](PluginCall& plugin) {
    auto rid = rid_argument(plugin);
    if (!rid) return;
    auto channel = channel_of(plugin);
    if (!channel) return;
    std::thread([state, fetch, rid = *rid, channel = *channel, responder = plugin.call.responder]() mutable {
      auto entry = fetch(rid, channel, responder);
      if (!entry) return;
      {
        // The newest verified package takes the place of an older one, which goes (after the
        // lock, unless an install holds it).
        std::lock_guard lock(state->mutex);
        std::swap(state->updates[rid].package, entry->package);
      }
      entry.reset();
      responder.resolve(nlohmann::json(nullptr));
    }).detach();
  });

  bridge.add_plugin_command("plugin:updater|install", [find, install](PluginCall& plugin) {
    auto rid = rid_argument(plugin);
    if (!rid) return;
    std::thread([find, install, rid = *rid, responder = plugin.call.responder]() mutable {
      auto entry = find(rid);
      if (!entry) return responder.reject_text("resource id " + std::to_string(rid) + " is invalid");
      install(*entry, responder);
    }).detach();
  });

  bridge.add_plugin_command("plugin:updater|download_and_install", [fetch, install, channel_of](PluginCall& plugin) {
    auto rid = rid_argument(plugin);
    if (!rid) return;
    auto channel = channel_of(plugin);
    if (!channel) return;
    std::thread([fetch, install, rid = *rid, channel = *channel, responder = plugin.call.responder]() mutable {
      auto entry = fetch(rid, channel, responder);
      if (entry) install(*entry, responder);
    }).detach();
  });
}

}  // namespace pelmo::shell
