// The languages handed to the web engine from glib's list of the environment's language names.
#include "platform/gtk/languages.h"

#include <gtest/gtest.h>

namespace mavren::platform::gtk {
namespace {

TEST(WebLanguages, AreTheEnvironmentsNamesAsTagsWithoutEncodingsModifiersOrTheCLocale) {
  struct Case {
    std::vector<const char*> names;
    std::vector<std::string> want;
  } cases[] = {
      {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh-CN", "zh"}},
      {{"en_GB.UTF-8", "en_GB", "en", "de_DE", "de", "C"}, {"en-GB", "en", "de-DE", "de"}},
      {{"sr_RS@latin", "sr_RS", "sr", "C"}, {"sr-RS", "sr"}},
      {{"C.UTF-8", "C"}, {}},
      {{"POSIX"}, {}},
      {{"zh_TW", "zh", "zh_TW", "zh"}, {"zh-TW", "zh"}},
  };
  for (auto& c : cases) {
    c.names.push_back(nullptr);
    EXPECT_EQ(web_languages(c.names.data()), c.want) << c.names.front();
  }
  EXPECT_EQ(web_languages(nullptr), std::vector<std::string>{});
}

}  // namespace
}  // namespace mavren::platform::gtk
