/*
 * Makes web language tags from locale names in one pass, keeping the place of each tag's first
 * appearance.
 */
#include "platform/gtk/languages.h"

#include <algorithm>

namespace mavren::platform::gtk {

std::vector<std::string> web_languages(const char* const* names) {
  std::vector<std::string> tags;
  for (; names && *names; ++names) {
    std::string tag(*names);
    if (tag.empty() || tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
    // Rewritten before the duplicate check, so "zh_TW" and "zh-TW" end as one tag.
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace mavren::platform::gtk
