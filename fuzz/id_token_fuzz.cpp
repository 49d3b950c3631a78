// The ID-token payload reader and the claim check on an arbitrary token.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "logto/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren::logto;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  decode_jwt_payload(token);
  for (std::int64_t now : {std::int64_t{1700000000}, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()}) {
    check_id_token_claims(token, "https://tenant.example/oidc", "app-id", now);
  }
  return 0;
}
