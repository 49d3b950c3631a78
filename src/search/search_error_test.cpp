/*
 * Follows each error kind from its factory function to the finished command error, checking code
 * and message together; the I/O message includes the system's own wording.
 */
#include "search/search_error.h"

#include <gtest/gtest.h>

namespace mavren::search {
namespace {

TEST(SearchError, KindsBecomeTheirCodes) {
  EXPECT_EQ(search_error_to_command_error(SearchError::index("lock busy")),
            CommandError::make("search.index", "索引错误:lock busy"));
  EXPECT_EQ(search_error_to_command_error(SearchError::from_io(std::make_error_code(std::errc::permission_denied))),
            CommandError::make("search.io", "索引目录读写失败:Permission denied"));
}

}  // namespace
}  // namespace mavren::search
