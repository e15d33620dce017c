// The switch of the Codex desktop interface to Chinese.
#include <chrono>

#include "commands/codex_config.hpp"
#include "commands/codex_files.hpp"
#include "commands/codex_launch.hpp"
#include "support/text.hpp"
#include "support/user_path.hpp"

namespace pelmo::commands {

namespace fs = std::filesystem;

// Both paths are resolved and the locale is checked before any folder is created, so a rejected
// input leaves the disk unchanged.
std::expected<ipc::CodexDesktopResult, std::string> prepare_pelmo_codex_desktop(const ipc::CodexDesktopInput& input) {
  auto config_root = resolve_user_path(input.configRoot);
  if (!config_root) return std::unexpected(std::move(config_root.error()));
  auto workspace = resolve_user_path(input.workspaceRoot);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  constexpr std::string_view chinese = "zh-CN";
  // Only "zh-CN" after trimming is accepted: " zh-CN " passes, "zh-cn" fails.
  if (text::trim(input.locale) != chinese) return std::unexpected("unsupported Codex locale");
  if (auto ok = create_folders(*workspace); !ok) return std::unexpected(std::move(ok.error()));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // The stamp is whole seconds since the epoch, clamped to 0 when the clock reads before the
  // epoch.
  const std::string stamp = std::to_string(seconds < 0 ? 0 : seconds);

  if (auto ok = create_folders(*config_root); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = repair_desktop_locale(*config_root, chinese, stamp); !ok) return std::unexpected(std::move(ok.error()));

  ipc::CodexDesktopResult result{text::path_text(*config_root), std::string(chinese), text::path_text(*workspace),
                                 false, std::nullopt};
  // Without a restart, launched keeps the false value set above.
  if (input.restart) {
    // A failed relaunch fails the whole call even though the locale has already been written to
    // the config.
    auto launched = relaunch_codex(*workspace, false);
    if (!launched) return std::unexpected(std::move(launched.error()));
    result.launched = std::move(*launched);
  }
  return result;
}

}  // namespace pelmo::commands
