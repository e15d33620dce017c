// The Windows build looks up the installer's platform key first, then the plain one.
#include "shell/updater/update_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo::shell::updater {
namespace {

TEST(WindowsUpdatePlatform, NsisKeyThenPlainKey) {
  const std::vector<std::string_view> keys(platform_keys().begin(), platform_keys().end());
  // The order matters: the installer's key is looked up first and the plain key only when that one
  // is absent.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"windows-x86_64-nsis", "windows-x86_64"}));

  const auto entry = [](const std::string& name) {
    return nlohmann::json{{"url", "https://download.example/" + name}, {"signature", "sig"}};
  };
  const nlohmann::json both = {{"version", "1.2.0"},
                               {"platforms",
                                {{"linux-x86_64", entry("linux")},
                                 {"windows-x86_64", entry("plain")},
                                 {"windows-x86_64-nsis", entry("nsis")}}}};
  // Status 200 with current version 1.1.8 against the offered 1.2.0; the reply must both parse and
  // hold an update, and the NSIS entry wins because of the key order passed in, whatever order the
  // manifest lists its platforms in.
  const auto reply = read_update_reply(200, both.dump(), "1.1.8", platform_keys());
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ((*reply)->download_url, "https://download.example/nsis");
}

}  // namespace
}  // namespace pelmo::shell::updater
