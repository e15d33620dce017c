/*
 * Registers the process, app and path plugin commands on a bridge. Each handler reads its
 * arguments from the call's JSON and answers through the call's responder, either by resolving a
 * JSON value or by rejecting with text. Bad arguments go through reject_missing. The app commands
 * answer fixed values captured at registration. The path commands work lexically on
 * std::filesystem paths, except resolve, which makes the path absolute against the current working
 * directory.
 */
#include "shell/plugins.hpp"

#include <filesystem>
#include <limits>

#include "support/text.hpp"

namespace pelmo::shell {

namespace {

void reject_missing(PluginCall& plugin, std::string_view key, std::string_view expected) {
  // The short command name is what follows the first '|': "plugin:path|join" gives "join". Without
  // a '|', npos + 1 wraps to 0 and the whole command is used.
  std::string command = plugin.call.command.substr(plugin.call.command.find('|') + 1);
  plugin.call.responder.reject_text("invalid args `" + std::string(key) + "` for command `" + command +
                                    "`: expected " + std::string(expected));
}

// The returned pointer refers into the call's own JSON. When it is null the call has already been
// rejected, so a caller must only return.
const std::string* text_argument(PluginCall& plugin, std::string_view key) {
  const nlohmann::json* value = argument(plugin.call, key);
  if (value == nullptr || !value->is_string()) {
    reject_missing(plugin, key, "a string");
    return nullptr;
  }
  return &value->get_ref<const std::string&>();
}

std::string path_string(const std::filesystem::path& path) { return text::path_text(path); }

}  // namespace

void add_process_plugin(Bridge& bridge) {
  bridge.add_plugin_command("plugin:process|exit", [&bridge](PluginCall& plugin) {
    const nlohmann::json* code = argument(plugin.call, "code");
    // The value is checked as a 64-bit number before it is narrowed to int, so 4294967296 is
    // rejected instead of wrapping.
    if (code == nullptr || !code->is_number_integer() || code->get<std::int64_t>() < std::numeric_limits<int>::min() ||
        code->get<std::int64_t>() > std::numeric_limits<int>::max()) {
      reject_missing(plugin, "code", "a 32-bit integer");
      return;
    }
    // The bridge is captured by reference, so it must outlive every command registered on it.
    bridge.host().exit(code->get<int>());
  });
  bridge.add_plugin_command("plugin:process|restart", [&bridge](PluginCall&) { bridge.host().restart(); });
}

void add_app_plugin(Bridge& bridge, const ShellContext& context) {
  auto constant = [&bridge](std::string name, nlohmann::json value) {
    // The value is moved into its handler once, at registration, so later changes to the context
    // are not seen.
    bridge.add_plugin_command(std::move(name), [value = std::move(value)](PluginCall& plugin) {
      plugin.call.responder.resolve(value);
    });
  };
  constant("plugin:app|version", context.version);
  constant("plugin:app|name", context.product_name);
  constant("plugin:app|identifier", context.identifier);
  constant("plugin:app|shell_version", std::string(shell_version));
  constant("plugin:app|supports_multiple_windows", true);
  // The Linux build is not installed by any bundler.
  constant("plugin:app|bundle_type", nullptr);
}

void add_path_plugin(Bridge& bridge) {
  namespace fs = std::filesystem;
  // Wraps a body with the shared "path" string check. The body's result goes through
  // nlohmann::json, so both strings and booleans can be answered.
  auto unary = [&bridge](std::string name, std::function<nlohmann::json(const fs::path&)> body) {
    bridge.add_plugin_command(std::move(name), [body = std::move(body)](PluginCall& plugin) {
      const std::string* path = text_argument(plugin, "path");
      if (path != nullptr) plugin.call.responder.resolve(nlohmann::json(body(fs::path(*path))));
    });
  };
  unary("plugin:path|basename", [](const fs::path& path) { return path_string(path.filename()); });
  unary("plugin:path|dirname", [](const fs::path& path) { return path_string(path.parent_path()); });
  unary("plugin:path|extname", [](const fs::path& path) {
    std::string extension = path_string(path.extension());
    // extension() keeps the dot: "a.tar.gz" gives ".gz", which is answered as "gz". A name without
    // an extension gives "".
    return extension.empty() ? extension : extension.substr(1);
  });
  unary("plugin:path|is_absolute", [](const fs::path& path) { return path.is_absolute(); });
  unary("plugin:path|normalize", [](const fs::path& path) { return path_string(path.lexically_normal()); });

  // Shared by join and resolve. The whole call is rejected if any element is not a string. An
  // empty array yields an empty path. With /=, an absolute part replaces everything before it:
  // ["a", "/b", "c"] gives "/b/c".
  auto join_paths = [](PluginCall& plugin) -> std::optional<fs::path> {
    const nlohmann::json* paths = argument(plugin.call, "paths");
    if (paths == nullptr || !paths->is_array()) {
      reject_missing(plugin, "paths", "a sequence of strings");
      return std::nullopt;
    }
    fs::path joined;
    for (const auto& part : *paths) {
      if (!part.is_string()) {
        reject_missing(plugin, "paths", "a sequence of strings");
        return std::nullopt;
      }
      joined /= part.get<std::string>();
    }
    return joined;
  };
  bridge.add_plugin_command("plugin:path|join", [join_paths](PluginCall& plugin) {
    // Normalization is lexical only, so ["a", "..", "b"] answers "b" without touching the file
    // system.
    if (auto joined = join_paths(plugin)) plugin.call.responder.resolve(nlohmann::json(path_string(joined->lexically_normal())));
  });
  bridge.add_plugin_command("plugin:path|resolve", [join_paths](PluginCall& plugin) {
    auto joined = join_paths(plugin);
    if (!joined) return;
    std::error_code error;
    // A relative join is taken against the current working directory. The later lexical
    // normalization leaves symbolic links unresolved.
    fs::path absolute = fs::absolute(*joined, error);
    if (error) {
      plugin.call.responder.reject_text(error.message());
      return;
    }
    plugin.call.responder.resolve(nlohmann::json(path_string(absolute.lexically_normal())));
  });
}

}  // namespace pelmo::shell
