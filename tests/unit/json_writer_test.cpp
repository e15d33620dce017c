#include <gtest/gtest.h>

#include "ipc/records.hpp"
#include "support/json.hpp"

namespace pelmo {
namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWriter, EscapesExactlyTheListedCharacters) {
  struct Case {
    std::string text;
    std::string_view written;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x0B", R"("\u000b")"},
      {std::string("\0\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"a/b", R"("a/b")"},
      {"C:\\Users\\张三\\.codex", R"("C:\\Users\\张三\\.codex")"},
      {"\u00E9\u2028\U0001F600", "\"\u00E9\u2028\U0001F600\""},
      {" '<>&", R"(" '<>&")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_text(c.text), c.written) << c.text;
    // Strings nested in an object must get the same escaping as a string written on its own.
    EXPECT_EQ(json::write_compact(ordered_json{{"k", c.text}}), "{\"k\":" + std::string(c.written) + "}");
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split so that the hex escape \xFF stops before the b, which is itself a hex
  // digit and would otherwise be read into the escape.
  EXPECT_EQ(json::write_text("a\xFF" "b"), "\"a\uFFFDb\"");
}

TEST(JsonWriter, CompactKeepsMemberOrderAndSortedFormsSortByBytes) {
  ordered_json value = ordered_json::object();
  value["zeta"] = 1;
  value["Alpha"] = ordered_json::array({true, nullptr, "x"});
  value["alpha"] = ordered_json{{"b", 2}, {"a", ordered_json::object()}};
  // é is the bytes C3 A9, so byte-order sorting puts it after every ASCII key, including "zeta".
  value["\u00E9"] = ordered_json::array();
  EXPECT_EQ(json::write_compact(value), R"({"zeta":1,"Alpha":[true,null,"x"],"alpha":{"b":2,"a":{}},"é":[]})");
  // "Alpha" sorts before "alpha" because 'A' (0x41) is below 'a' (0x61). Nested objects are sorted
  // too: "b","a" becomes "a","b".
  EXPECT_EQ(json::write_compact_sorted(value), R"({"Alpha":[true,null,"x"],"alpha":{"a":{},"b":2},"zeta":1,"é":[]})");
  EXPECT_EQ(json::write_pretty_sorted(value),
            "{\n"
            "  \"Alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"alpha\": {\n"
            "    \"a\": {},\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"zeta\": 1,\n"
            "  \"é\": []\n"
            "}");
  const Json sorted = Json::parse(R"({"OPENAI_API_KEY":"sk-1","auth_mode":"apikey","A":-5})");
  EXPECT_EQ(json::write_pretty_sorted(sorted), "{\n  \"A\": -5,\n  \"OPENAI_API_KEY\": \"sk-1\",\n  \"auth_mode\": \"apikey\"\n}");
  EXPECT_EQ(json::write_compact_sorted(sorted), R"({"A":-5,"OPENAI_API_KEY":"sk-1","auth_mode":"apikey"})");
  // An empty object is printed as {} with no line break, even in pretty form.
  EXPECT_EQ(json::write_pretty_sorted(Json::object()), "{}");
}

TEST(ResultRecords, WrittenCompactInDeclaredOrder) {
  using namespace ipc;
  struct Case {
    ordered_json value;
    std::string_view written;
  };
  CodexDesktopLaunchResult launch{{true, "C:\\Program Files\\Codex\\Codex.exe", "windows"},
                                  {true, {"chatgpt.com", "*.openai.com"}, {}, 0, "active_until=x,rule_version=1"}};
  DownloadProgress progress{"Codex.msix", "download", 512, 1024, 50, 2048};
  // Absent optional counts must appear as null, not be dropped, so the key set stays the same.
  DownloadProgress unknown{"a.exe", "done", 0, std::nullopt, std::nullopt, std::nullopt};
  const Case cases[] = {
      {to_json(CodexInstallation{}), R"({"installed":false,"path":null,"platform":"windows"})"},
      {to_json(launch),
       R"({"launched":{"installed":true,"path":"C:\\Program Files\\Codex\\Codex.exe","platform":"windows"},)"
       R"("configProxy":{"enabled":true,"allowedHosts":["chatgpt.com","*.openai.com"],"blockedHosts":[],"bytesProxied":0,"closedReason":"active_until=x,rule_version=1"}})"},
      {to_json(CodexDesktopResult{"C:\\c", "zh-CN", "D:\\工作区", true, std::nullopt}),
       R"({"configRoot":"C:\\c","locale":"zh-CN","workspaceRoot":"D:\\工作区","desktopCacheSeeded":true,"launched":null})"},
      {to_json(CodexDesktopResult{"c", "zh-CN", "w", false, CodexInstallation{true, "p", "windows"}}),
       R"({"configRoot":"c","locale":"zh-CN","workspaceRoot":"w","desktopCacheSeeded":false,"launched":{"installed":true,"path":"p","platform":"windows"}})"},
      {to_json(CodexConfigCheckResult{"c", true}), R"({"configRoot":"c","matches":true})"},
      {to_json(CodexConfigInitResult{"c", false}), R"({"configRoot":"c","backupCreated":false})"},
      {to_json(ScenarioInstallResult{}), R"({"installedIds":[]})"},
      {to_json(ScenarioInstallResult{{"b", "a"}}), R"({"installedIds":["b","a"]})"},
      {to_json(OpenedInstaller{"/tmp/pelmo-downloads/a.exe"}), R"({"path":"/tmp/pelmo-downloads/a.exe"})"},
      {to_json(DownloadedInstaller{"p", "ab"}), R"({"path":"p","sha256":"ab"})"},
      {to_json(progress),
       R"({"fileName":"Codex.msix","phase":"download","downloadedBytes":512,"totalBytes":1024,"percent":50,"bytesPerSecond":2048})"},
      {to_json(unknown),
       R"({"fileName":"a.exe","phase":"done","downloadedBytes":0,"totalBytes":null,"percent":null,"bytesPerSecond":null})"},
      {to_json(ConfigProxyStatus{false, {}, {}, 18446744073709551615ULL, ""}),
       R"({"enabled":false,"allowedHosts":[],"blockedHosts":[],"bytesProxied":18446744073709551615,"closedReason":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.written);
}

}  // namespace
}  // namespace pelmo
