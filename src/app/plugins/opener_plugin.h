// The page's URL opener: "plugin:opener|open_url" {url, with?} hands an http or https address to the
// desktop's default handler, never to a shell. The address is judged by the call's scope (check_open_url),
// and what is opened is the address as judged (its parsed form).
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "app/frame/command.h"
#include "common/result.h"
#include "config/url_scope.h"

namespace mavren::app {

inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// Opens an address with the desktop's default handler; the error is the desktop's reason.
using UrlOpener = std::function<expected<void, std::string>(const std::string& url)>;

// Answers null once the address was handed over; "opener.url_not_allowed" (the scope's refusal text),
// "opener.with_unavailable" when the page names a program to open it with, "opener.open" when the desktop
// could not open it; parameter failures as for every command. Runs `open` on the calling thread.
void open_url_command(CallContext call, const config::UrlScope& scope, const UrlOpener& open);

}  // namespace mavren::app
