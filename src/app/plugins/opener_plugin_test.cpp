/*
 * Runs open_url_command directly, with a recording function in place of the desktop's opener. The
 * scope comes from the configured window grants, so the tests judge the rules the configuration
 * really yields. The helper open() makes one call and returns both the addresses handed over and
 * the settlement, and the tests check the two together: a refusal must also leave the address list
 * empty.
 */
#include "app/plugins/opener_plugin.h"

#include <gtest/gtest.h>

#include "app/frame/in_process_app.h"
#include "config/command_access.h"

namespace mavren::app {
namespace {

// The opener's scope as the main window's grant resolves it.
config::UrlScope opener_scope() {
  auto access = config::resolve_grants(config::build_permission_catalog(), config::window_grants());
  EXPECT_TRUE(access) << access.error();
  const config::ScopeRecord& record = access->scope_table.at(1);
  // Building the scope from the resolved record avoids a second copy of the rules that could drift
  // from the configuration.
  auto scope = config::UrlScope::from_values(record.allow, record.deny);
  EXPECT_TRUE(scope) << scope.error();
  return *scope;
}

// Empty `urls` means the opener never ran; an empty `answer` means the call was never settled.
struct Opened {
  std::vector<std::string> urls;
  std::optional<Settlement> answer;
};

// `outcome` is what the recording opener returns; the default is success.
Opened open(const json::Value& args, expected<void, std::string> outcome = {}) {
  Runtime runtime{{.workers = 1, .blocking_threads = 1}};
  InProcessApp app(runtime);
  Opened out;
  // The callback writes into the local `out`, so the helper relies on the call being settled
  // before open_url_command returns.
  CallContext call{&app, std::string(kOpenUrlCommand), args, "main",
                   [&out](Settlement settlement) { out.answer = std::move(settlement); }};
  open_url_command(std::move(call), opener_scope(), [&](const std::string& url) {
    out.urls.push_back(url);
    return outcome;
  });
  return out;
}

TEST(OpenUrlCommand, OpensEveryHttpAndHttpsAddressOnAnyPortAndNothingElse) {
  // `opened` is the parsed form: a bare host gains "/", and scheme and host become lower case
  // while the path keeps its case.
  const struct {
    const char* url;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://example.com/docs?q=1#top", "https://example.com/docs?q=1#top"},
      {"http://example.com", "http://example.com/"},
      {"https://host.example:8443/", "https://host.example:8443/"},
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {"HTTPS://Example.com/A", "https://Example.com/A"},
      {"mailto:someone@example.com", nullptr},
      {"tel:+8610123456", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"ftp://example.com/", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    Opened out = open(json::object({{"url", c.url}}));
    ASSERT_TRUE(out.answer) << c.url;
    if (c.opened) {
      EXPECT_EQ(out.urls, std::vector<std::string>{c.opened}) << c.url;
      EXPECT_TRUE(*out.answer && out.answer->value().is_null()) << c.url;
    } else {
      EXPECT_TRUE(out.urls.empty()) << c.url;
      ASSERT_FALSE(*out.answer) << c.url;
      // The refusal quotes the address as the page wrote it.
      EXPECT_EQ(out.answer->error(), json::object({{"code", "opener.url_not_allowed"},
                                                   {"message", std::string("Not allowed to open url ") + c.url}}));
    }
  }
}

TEST(OpenUrlCommand, RefusesWhatItCannotDoAndReportsTheDesktopsFailure) {
  // The address itself is allowed, so only "with" can cause this refusal.
  Opened with = open(json::object({{"url", "https://example.com/"}, {"with", "firefox"}}));
  EXPECT_TRUE(with.urls.empty());
  ASSERT_TRUE(with.answer && !*with.answer);
  EXPECT_EQ(with.answer->error()["code"], "opener.with_unavailable");

  Opened failed = open(json::object({{"url", "https://example.com/"}}), unexpected(std::string("no handler")));
  // The address is recorded before the opener fails, which shows that it was tried exactly once.
  EXPECT_EQ(failed.urls.size(), 1u);
  ASSERT_TRUE(failed.answer && !*failed.answer);
  EXPECT_EQ(failed.answer->error(), json::object({{"code", "opener.open"}, {"message", "no handler"}}));

  Opened missing = open(json::object({}));
  EXPECT_TRUE(missing.urls.empty());
  ASSERT_TRUE(missing.answer && !*missing.answer);
  // A parameter failure is plain text, not an object with a code, since it is passed on before the
  // command makes errors of its own.
  EXPECT_EQ(missing.answer->error(),
            "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url");
}

}  // namespace
}  // namespace mavren::app
