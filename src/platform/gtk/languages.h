// The user's languages as the web engine takes them: the page speaks the language the environment names
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), also where that locale was never generated for the C library, which
// the engine's own default would need.
#pragma once
#include <string>
#include <vector>

namespace mavren::platform::gtk {

// BCP 47 tags ("zh-CN", "zh") of glib's language names in their order ("zh_CN.UTF-8", "zh_CN", "zh", "C"):
// the ones with an encoding or a modifier, "C" and "POSIX" left out, repeats dropped. Pure.
std::vector<std::string> web_languages(const char* const* names);

}  // namespace mavren::platform::gtk
