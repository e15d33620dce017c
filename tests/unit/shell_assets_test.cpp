#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "shell/assets.hpp"

namespace pelmo::shell {
namespace {

struct LookupCase {
  const char* request;
  const char* served;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

const std::set<std::string, std::less<>> table_paths{
    "/index.html", "/assets/app.js", "/about.html", "/docs/index.html", "/docs", "/空 格.txt", "/a%b.txt",
};

TEST_P(AssetLookup, ServesTheTableFileThatAnswersTheRequest) {
  auto served = resolve_asset_path(GetParam().request, [](std::string_view path) { return table_paths.contains(path); });
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AssetLookup,
    ::testing::Values(LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"},
                      LookupCase{"/index.html", "/index.html"}, LookupCase{"/assets/app.js", "/assets/app.js"},
                      LookupCase{"/assets/app.js/", "/assets/app.js"}, LookupCase{"/about", "/about.html"},
                      LookupCase{"/about/", "/about.html"}, LookupCase{"/docs", "/docs"},
                      LookupCase{"/docs/", "/docs"}, LookupCase{"/docs/index", "/docs/index.html"},
                      LookupCase{"/%E7%A9%BA%20%E6%A0%BC.txt", "/空 格.txt"}, LookupCase{"/a%25b.txt", "/a%b.txt"},
                      LookupCase{"/no/such/file.js", "/index.html"}, LookupCase{"/assets/APP.JS", "/index.html"},
                      LookupCase{"//", "/index.html"}));

TEST(AssetLookupWithoutIndex, FailsWhenNothingAnswers) {
  auto served = resolve_asset_path("/missing", [](std::string_view path) { return path == "/other.js"; });
  EXPECT_FALSE(served.has_value());
}

TEST(PercentDecoding, ReplacesBytesThatAreNotUtf8AndKeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode_lossy("/a%ffb"), "/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(percent_decode_lossy("/100%"), "/100%");
  EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_lossy("/%41%62"), "/Ab");
}

TEST(ContentTypes, FollowTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-r6fEhXzj.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-C8dIfgxV.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets/logo-auth.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/assets/mark.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/LICENSE"), "application/octet-stream");
}

TEST(EmbeddedTable, HoldsTheDocumentAsABrotliStream) {
  auto served = serve_asset(embedded_assets(), "/no/such/path");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->content_type, "text/html");
  std::string document(served->body.begin(), served->body.end());
  EXPECT_NE(document.find("<html lang=\"zh-CN\">"), std::string::npos) << document;
}

TEST(EmbeddedTable, EveryFileDecodes) {
  ASSERT_FALSE(embedded_assets().empty());
  for (const auto& asset : embedded_assets()) {
    EXPECT_TRUE(asset.path.starts_with('/')) << asset.path;
    auto decoded = brotli_decode(asset.brotli);
    EXPECT_TRUE(decoded.has_value()) << asset.path;
  }
}

TEST(BrotliDecoding, RefusesATruncatedOrForeignStream) {
  const auto& index = *std::ranges::find(embedded_assets(), "/index.html", &EmbeddedAsset::path);
  auto truncated = index.brotli.first(index.brotli.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated).has_value());
  const std::uint8_t foreign[] = {'<', 'h', 't', 'm', 'l', '>', 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(foreign).has_value());
}

TEST(WindowIcon, IsBrandColouredOnATransparentGround) {
  auto icon = default_window_icon_rgba();
  EXPECT_EQ(icon[3], 0) << "the corner is transparent";
  std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon[centre + 3], 255);
  EXPECT_GT(icon[centre], icon[centre + 2]) << "red dominates blue";
}

}  // namespace
}  // namespace pelmo::shell
