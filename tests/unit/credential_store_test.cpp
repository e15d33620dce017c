/*
 * Checks CredentialEntry. open takes a service and a user and builds a target name of user, full
 * stop, service, refusing users over a byte limit. commands::credential_entry uses the
 * deployment's application identifier as its service. credential_comment must fit its limit and
 * carry the deployment version.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/session_token.hpp"
#include "pelmo/deployment.hpp"
#include "platform/credential_store.hpp"

namespace {

using pelmo::platform::CredentialEntry;

TEST(CredentialEntry, TargetNameJoinsUserAndServiceWithAFullStop) {
  struct Case {
    std::string user;
    std::string target;
  };
  // Spaces, mixed case and non-ASCII users pass into the target name verbatim, with no folding or
  // escaping.
  const std::vector<Case> cases = {
      {"user@example.com", "user@example.com.svc.example"},
      {"Mixed Case@Example.com", "Mixed Case@Example.com.svc.example"},
      {"\u7528\u6237@example.cn", "\u7528\u6237@example.cn.svc.example"},
  };
  for (const auto& c : cases) {
    auto entry = CredentialEntry::open("svc.example", c.user);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->target_name(), c.target);
    EXPECT_EQ(entry->user(), c.user);
    EXPECT_EQ(entry->service(), "svc.example");
  }
}

TEST(CredentialEntry, UserLimitCountsUtf8Bytes) {
  const std::string error = "Attribute 'user' is longer than platform limit of 513 chars";
  struct Case {
    std::string user;
    bool fits;
  };
  std::string euro171, euro172;
  for (int i = 0; i < 171; ++i) euro171 += "\u20ac";
  euro172 = euro171 + "\u20ac";
  const std::vector<Case> cases = {
      {std::string(513, 'u'), true},
      {std::string(514, 'u'), false},
      {euro171, true},   // 513 bytes
      {euro172, false},  // 516 bytes, 172 characters
  };
  for (const auto& c : cases) {
    auto entry = CredentialEntry::open("svc.example", c.user);
    EXPECT_EQ(entry.has_value(), c.fits) << c.user.size();
    // error() is read only when the entry really failed, so a wrongly accepted user is reported by
    // the has_value check above rather than by reading an error from a value.
    if (!c.fits && !entry) {
      EXPECT_EQ(entry.error(), error);
    }
  }
}

TEST(CredentialEntry, CommandsUseTheApplicationIdentifierAsService) {
  auto entry = pelmo::commands::credential_entry("user@example.com");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->service(), pelmo::deployment::application_identifier);
  EXPECT_EQ(entry->target_name(), "user@example.com." + std::string(pelmo::deployment::application_identifier));
}

TEST(CredentialEntry, CommentNamesTheComponentAndItsVersion) {
  const std::string_view comment = pelmo::platform::credential_comment();
  // The comment must stay within credential_comment_limit and still name the version.
  EXPECT_LE(comment.size(), pelmo::platform::credential_comment_limit);
  EXPECT_NE(comment.find(pelmo::deployment::version), std::string_view::npos);
  EXPECT_NE(comment.find("Pelmo assistant"), std::string_view::npos);
}

}  // namespace
