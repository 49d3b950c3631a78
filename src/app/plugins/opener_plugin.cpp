/*
 * Takes one open request through its checks in order; a failed one rejects the call and returns,
 * so the opener runs only after they all pass and the call is settled once.
 */
#include "app/plugins/opener_plugin.h"

#include <optional>

namespace mavren::app {

void open_url_command(CallContext call, const config::UrlScope& scope, const UrlOpener& open) {
  auto url = arg<std::string>("url").take(call);
  if (!url) return call.reject(json::Value(url.error()));
  auto with = arg<std::optional<std::string>>("with").take(call);
  if (!with) return call.reject(json::Value(with.error()));
  auto admitted = config::check_open_url(scope, *url);
  if (!admitted) return call.reject(json::write(CommandError::make("opener.url_not_allowed", admitted.error())));
  // Only the desktop's default handler opens addresses here.
  if (*with)
    return call.reject(json::write(CommandError::make(
        "opener.with_unavailable", "opening with a named program is not available in this client: " + **with)));
  if (auto opened = open(*admitted); !opened)
    return call.reject(json::write(CommandError::make("opener.open", opened.error())));
  call.resolve(json::Value(nullptr));
}

}  // namespace mavren::app
