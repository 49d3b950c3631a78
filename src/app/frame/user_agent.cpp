/*
 * Builds the User-Agent strings and gathers the client information the page asks for.
 * build_user_agent is the one rule behind all the strings: configure_user_agent checks the base,
 * applies the rule, hands the result to the main loop and suspends until the reply comes. Only
 * after a successful reply does it assemble its answer. The system's name is taken from the
 * os-release text, with fallbacks at each step.
 */
#include "app/frame/user_agent.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/app_version.h"

namespace mavren::app {
namespace {

constexpr std::string_view kProductName = "Mavren-Client/";
constexpr std::string_view kFallbackVersion = "1.0.0";

// Byte length of the white-space character at `i` (Unicode White_Space), or 0. The input is UTF-8, so a
// match on these byte sequences is always a whole character.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches none of the bytes tested below, so a sequence cut off
  // at the end counts as no white space.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned char b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                     // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    unsigned char b2 = byte(2);
    // The third byte selects the character: U+200A ends in 0x8A and matches, while U+200B ends in
    // 0x8B and does not.
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                     // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                     // U+3000
  return 0;
}

// The product token of the HTTP client the page's requests go through.
std::string http_client_token() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info && info->version ? info->version : "0");
}

// Waits for the single reply of the main-loop action that sets the user agent. An action that is dropped
// without replying (the main loop is gone) answers "channel closed".
asio::awaitable<std::optional<std::string>> set_on_main_loop(AppHandle& app, std::string label, std::string agent) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [&app, label = std::move(label), agent = std::move(agent)](auto handler) mutable {
        using Handler = decltype(handler);
        // Holds the suspended task's handler until the first reply. It is shared with the
        // callback, so it lives as long as some copy of that callback does.
        struct Slot {
          std::mutex mutex;
          std::optional<Handler> pending;
          void reply(std::optional<std::string> outcome) {
            std::optional<Handler> h;
            {
              std::lock_guard lock(mutex);
              // The handler is taken out under the lock, so of several replies only the first
              // finds one; the rest return without effect. A moved-from optional still counts as
              // filled, which is why the reset follows.
              if (pending) h.emplace(std::move(*pending));
              pending.reset();
            }
            if (!h) return;
            // Resume the awaiting task on its own executor, never on the main loop.
            auto executor = asio::get_associated_executor(*h);
            asio::post(executor, [h = std::move(*h), outcome = std::move(outcome)]() mutable {
              std::move(h)(std::move(outcome));
            });
          }
          // Runs when the last reference to the slot goes. After a normal reply pending is already
          // empty and this does nothing.
          ~Slot() { reply(std::string("channel closed")); }
        };
        auto slot = std::make_shared<Slot>();
        // The handler must be in place before the call below, since the application may answer
        // before that call returns.
        slot->pending.emplace(std::move(handler));
        app.set_web_view_user_agent(std::move(label), std::move(agent),
                                    [slot](std::optional<std::string> error) { slot->reply(std::move(error)); });
      },
      asio::use_awaitable);
}

std::string unquote(std::string_view value) {
  // The length check keeps a lone quote character from serving as both its opening and closing
  // quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it taken literally, so \" gives a quote. A
    // backslash at the very end has nothing to escape and is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

std::string product_token() {
  std::string token(kProductName);
  token += app_version().value_or(std::string(kFallbackVersion));
  return token;
}

std::string build_user_agent(std::string_view base) {
  std::string out;
  std::size_t i = 0;
  while (i < base.size()) {
    std::size_t ws = white_space_at(base, i);
    if (ws > 0) {
      i += ws;
      continue;
    }
    std::size_t start = i;
    while (i < base.size() && white_space_at(base, i) == 0) ++i;
    std::string_view token = base.substr(start, i - start);
    // The comparison is case-sensitive and includes the slash: "Mavren-Client/0.9" is dropped,
    // while "mavren-client/2" and a bare "Mavren-Client" stay. Dropping old product tokens is what
    // makes a second application harmless.
    if (token.substr(0, kProductName.size()) == kProductName) continue;
    out.append(token);
    out.push_back(' ');
  }
  // Each kept token has already added its blank, so "A/1  B/2" has become "A/1 B/2 " here and no
  // separator is needed.
  out += product_token();
  return out;
}

std::string page_http_user_agent() { return build_user_agent(http_client_token()); }

asio::awaitable<expected<UserAgentInfo, CommandError>> configure_user_agent(Window window, std::string base) {
  // The explicit length 3 is needed because the set starts with a NUL, which would otherwise end
  // the literal at once. Refusing line breaks keeps a base from splitting a header line.
  if (base.size() > kMaxUserAgentBase || base.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    co_return unexpected(CommandError::make("user_agent.invalid", "Invalid base User-Agent"));
  }
  std::string agent = build_user_agent(base);
  // The agent is passed as a copy, because the answer below still needs it.
  std::optional<std::string> error = co_await set_on_main_loop(window.app(), window.label(), agent);
  if (error) co_return unexpected(CommandError::make("user_agent.configure", std::move(*error)));
  co_return UserAgentInfo{std::move(agent), page_http_user_agent(), build_user_agent("")};
}

std::string os_version_from_os_release(std::string_view text) {
  std::optional<std::string> pretty, name, version;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first equals sign, so a value may itself contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string_view key = std::string_view(line).substr(0, eq);
    std::string value = unquote(std::string_view(line).substr(eq + 1));
    // An empty value counts as absent, so PRETTY_NAME="" falls through to NAME. When a key is
    // repeated, its last non-empty value wins.
    if (value.empty()) continue;
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (pretty) return *pretty;
  // A VERSION_ID without a NAME is not used; the result is then "Linux".
  if (name && version) return *name + " " + *version;
  if (name) return *name;
  return "Linux";
}

ClientInfo upload_client_info(AppHandle&) {
  std::string release;
  // The first file that opens is used, even if it names nothing. If neither opens, the text stays
  // empty and the version becomes "Linux".
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream all;
    all << in.rdbuf();
    release = all.str();
    break;
  }
  return ClientInfo{app_version().value_or(std::string(kFallbackVersion)), "Linux",
                    os_version_from_os_release(release)};
}

}  // namespace mavren::app

namespace mavren::json {

Value Codec<app::UserAgentInfo>::write(const app::UserAgentInfo& v) {
  return object({{"webview", v.webview}, {"http", v.http}, {"token", v.token}});
}

Value Codec<app::ClientInfo>::write(const app::ClientInfo& v) {
  return object({{"appVersion", v.app_version}, {"osName", v.os_name}, {"osVersion", v.os_version}});
}

}  // namespace mavren::json
