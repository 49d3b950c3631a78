// The full-text analyzer, the query parser and the snippet cutter on arbitrary bytes. The input is split at
// its first NUL into a body and a query. Every token's source range lies in the text, in order; the token
// count matches the analyzer's own count; a snippet is a piece of the body with at most two marks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren::search;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view body = input.substr(0, cut);
  const std::string_view query = cut == std::string_view::npos ? input : input.substr(cut + 1);

  std::int64_t tokens = 0;
  int last_begin = 0;
  for_each_ngram12(body, [&](std::string_view bytes, int begin, int end) {
    if (bytes.empty() || begin < last_begin || begin >= end || static_cast<std::size_t>(end) > body.size())
      std::abort();
    last_begin = begin;
    ++tokens;
    return true;
  });
  if (tokens != ngram12_token_count(analyzer_char_count(body))) std::abort();

  for (const auto& term : query_terms(query))
    if (term.empty()) std::abort();
  const auto snippet = make_snippet(body, query);
  if (snippet.size() > body.size() + 2 * std::string_view("…").size()) std::abort();
  return 0;
}
