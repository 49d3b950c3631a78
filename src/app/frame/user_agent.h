// The client's user-agent strings and the page's client information: build_user_agent, which every HTTP
// client of the native side uses, and the commands configure_user_agent and upload_client_info.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/frame/app_handle.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"

namespace mavren::app {

// Given a base string (empty for the client's own requests), the User-Agent value to send.
using UserAgentFn = std::function<std::string(std::string_view base)>;

// "Mavren-Client/" followed by the client's version ("1.0.0" while none is set).
std::string product_token();

// The base's tokens (split at runs of Unicode white space) less every token beginning "Mavren-Client/", then
// the product token, joined by single blanks. Applying it to its own result changes nothing. Any thread.
std::string build_user_agent(std::string_view base);

// The User-Agent of the page's native HTTP requests: libcurl's product token, then the client's. Any thread.
std::string page_http_user_agent();

// The answer of configure_user_agent.
struct UserAgentInfo {
  std::string webview;  // the string given to the web view
  std::string http;     // the page's HTTP client's string
  std::string token;    // the product token alone
};

// The answer of upload_client_info.
struct ClientInfo {
  std::string app_version;
  std::string os_name;
  std::string os_version;
};

// The longest base configure_user_agent takes, in UTF-8 bytes.
inline constexpr std::size_t kMaxUserAgentBase = 4096;

// Sets the calling window's web-view user agent to build_user_agent(base). The setting runs on the main
// loop; this task only waits for its reply.
asio::awaitable<expected<UserAgentInfo, CommandError>> configure_user_agent(Window window, std::string base);

// This client's version and the system it runs on. Never fails.
ClientInfo upload_client_info(AppHandle& app);

// The system's name for itself from an os-release document: PRETTY_NAME, else NAME and VERSION_ID, else
// "Linux".
std::string os_version_from_os_release(std::string_view text);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_WRITER(app::UserAgentInfo);
MAVREN_JSON_WRITER(app::ClientInfo);
}  // namespace mavren::json
