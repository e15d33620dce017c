#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "shell/permissions.hpp"

namespace pelmo::shell {
namespace {

const CallOrigin embedded_main{"main", true};

TEST(PermissionList, HoldsExactlyTheGrantedCommandsOfEachPlugin) {
  std::map<std::string, int> per_plugin;
  std::set<std::string_view> distinct;
  for (std::string_view command : allowed_plugin_commands()) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    auto bar = command.find('|');
    ASSERT_NE(bar, std::string_view::npos) << command;
    ++per_plugin[std::string(command.substr(7, bar - 7))];
    distinct.insert(command);
  }
  EXPECT_EQ(distinct.size(), 98u) << "no entry is repeated";
  const std::map<std::string, int> expected{{"app", 8},  {"event", 4}, {"image", 5},   {"menu", 22},
                                            {"path", 8}, {"process", 2}, {"resources", 1}, {"tray", 12},
                                            {"updater", 4}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(PermissionList, AdmitsEveryListedCommandForTheEmbeddedPageOfMain) {
  for (std::string_view command : allowed_plugin_commands()) {
    EXPECT_TRUE(authorize_plugin_command(command, embedded_main).has_value()) << command;
  }
}

struct RejectedCase {
  const char* command;
  CallOrigin origin;
};

class PermissionRejection : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(PermissionRejection, RejectsWithTheAclText) {
  auto admitted = authorize_plugin_command(GetParam().command, GetParam().origin);
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error(), "Command " + std::string(GetParam().command) + " not allowed by ACL");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionRejection,
    ::testing::Values(RejectedCase{"plugin:window|set_title", embedded_main},
                      RejectedCase{"plugin:window|close", embedded_main},
                      RejectedCase{"plugin:window|set_size", embedded_main},
                      RejectedCase{"plugin:webview|set_webview_size", embedded_main},
                      RejectedCase{"plugin:shell|open", embedded_main},
                      RejectedCase{"plugin:updater|Check", embedded_main},
                      RejectedCase{"plugin:updater|check ", embedded_main},
                      RejectedCase{"plugin:updater|check", CallOrigin{"main", false}},
                      RejectedCase{"plugin:updater|check", CallOrigin{"other", true}},
                      RejectedCase{"plugin:process|exit", CallOrigin{"Main", true}}));

}  // namespace
}  // namespace pelmo::shell
