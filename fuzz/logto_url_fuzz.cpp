// The URL parser, form decoding and strict base64url on arbitrary text. A parsed URL must parse again to
// itself; form pairs serialized and parsed again are the same; what base64url accepts encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logto/base64url.h"
#include "logto/form.h"
#include "logto/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren::logto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(text)) {
    const std::string href = url->href();
    auto again = Url::parse(href);
    if (!again || again->href() != href) std::abort();
    url->query_pairs();
    url->append_query_pairs({{std::string(text.substr(0, 8)), std::string(text)}});
    auto appended = Url::parse(url->href());
    if (!appended || appended->href() != url->href()) std::abort();
  }

  const FormPairs pairs = form_parse(text);
  if (form_parse(form_serialize(pairs)) != pairs) std::abort();
  form_decode(text);

  if (auto bytes = base64url_decode(text)) {
    if (base64url_encode(*bytes) != text) std::abort();
  }
  return 0;
}
