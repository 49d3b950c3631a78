/*
 * Scans the base once, copying the tokens it keeps with a blank after each, so the client's own
 * token can be appended directly.
 */
#include "app/cloud/user_agent.h"

#include "common/text.h"
#include "common/version.h"

namespace mavren::app {

std::string default_user_agent(std::string_view base) {
  constexpr std::string_view kProduct = "Mavren-Client/";
  std::string out;
  std::size_t i = 0;
  while (i < base.size()) {
    while (i < base.size() && (base[i] == ' ' || base[i] == '\t' || base[i] == '\n' || base[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < base.size() && !(base[i] == ' ' || base[i] == '\t' || base[i] == '\n' || base[i] == '\r')) ++i;
    std::string_view token = base.substr(start, i - start);
    // Trailing blanks yield an empty token. For "A/1  Mavren-Client/0 B/2", `out` holds "A/1 B/2 "
    // after the loop.
    if (token.empty() || token.rfind(kProduct, 0) == 0) continue;
    out.append(token);
    out.push_back(' ');
  }
  out.append(kProduct);
  out.append(client_version());
  return out;
}

}  // namespace mavren::app
