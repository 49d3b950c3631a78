/*
 * Pins two text contracts of the search code: the code and message a search error takes on as a
 * command error, and the exact JSON of a hit.
 */
#include <gtest/gtest.h>

#include "search/search_error.h"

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

#include "search/records.h"

namespace mavren::search {
namespace {

TEST(SearchHitJson, WrittenInOrderWithShortestScore) {
  // Widened to double, 2.3f is about 2.29999995, so the expected 2.3 shows the score is written
  // with the fewest digits that still identify the float.
  EXPECT_EQ(json::write_text(SearchHit{"note", "n1", "周会", "…周会纪要…", 2.3f}),
            R"({"kind":"note","id":"n1","title":"周会","snippet":"…周会纪要…","score":2.3})");
}

}  // namespace
}  // namespace mavren::search
