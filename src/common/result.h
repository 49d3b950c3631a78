// Result values: every fallible operation returns expected<T, E>; errors never cross a module as exceptions.
#pragma once
#include <tl/expected.hpp>

namespace mavren {

template <class T, class E>
using expected = tl::expected<T, E>;
using tl::make_unexpected;
using tl::unexpected;

}  // namespace mavren
