// Typed settings over the JSON codecs: the store knows no record type, only Codec<T>.
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing.h"

namespace mavren::store {
namespace {

// A record of some other module, declared here only for the test; its members are written in declared order.
struct Corner {
  // With y declared before x, declared order differs from sorted order, so the test can tell which
  // one the store used. Corner{4, -2} means y 4, x -2.
  std::int32_t y = 0;
  std::int32_t x = 0;
  friend bool operator==(const Corner&, const Corner&) = default;
};

}  // namespace
}  // namespace mavren::store

namespace mavren::json {
// A specialisation has to stand in the template's own namespace and before the first use that
// would instantiate it, so mavren::store is closed here and reopened below.
template <>
struct Codec<store::Corner> {
  static expected<store::Corner, Error> read(const Value& value) {
    store::Corner c;
    if (auto r = read_record("struct Corner", value, {required("y", c.y), required("x", c.x)}); !r) {
      return unexpected(r.error());
    }
    return c;
  }
  static Value write(const store::Corner& c) { return object({{"y", json::write(c.y)}, {"x", json::write(c.x)}}); }
};
}  // namespace mavren::json

namespace mavren::store {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test uses an empty store_.
  void SetUp() override {
    auto opened = Store::open(dir_.path() / "mavren.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }
  std::string stored(const std::string& key) { return store_->get_setting_text(key).value().value_or("<none>"); }

  // Declared before store_ and so destroyed after it: the database is closed before its directory
  // object goes.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(SettingsTest, WritesRawValuesSortedAndRecordsInDeclaredOrder) {
  EXPECT_EQ(store_->get_setting<json::Value>("never.written").value(), std::nullopt);

  // Names are out of order at both levels: sorting reaches the object inside the array, while the
  // elements 3, 1 keep their places. The escape comes back as the character itself.
  auto raw = json::parse(R"({"b": [3, 1, {"d": 0, "c": 0}], "a": "\u00e9"})").value();
  ASSERT_TRUE(store_->set_setting("raw", raw));
  EXPECT_EQ(stored("raw"), R"({"a":"é","b":[3,1,{"c":0,"d":0}]})");
  EXPECT_EQ(json::dump(**store_->get_setting<json::Value>("raw")), R"({"a":"é","b":[3,1,{"c":0,"d":0}]})");

  ASSERT_TRUE(store_->set_setting("widget.corner", Corner{4, -2}));
  EXPECT_EQ(stored("widget.corner"), R"({"y":4,"x":-2})");
  EXPECT_EQ(store_->get_setting<Corner>("widget.corner").value(), (Corner{4, -2}));

  // A later write replaces the text.
  ASSERT_TRUE(store_->set_setting("widget.corner", Corner{1, 1}));
  EXPECT_EQ(stored("widget.corner"), R"({"y":1,"x":1})");
}

TEST_F(SettingsTest, StoredTextsThatDoNotDecodeAreJsonErrors) {
  // A text may decode as one type at most here. Outer white space is accepted, but 1e3 is no u64
  // although its value is whole, and text after a complete value is refused.
  struct Case {
    const char* text;
    bool as_bool;
    bool as_u64;
    bool as_text;
  };
  // Whether the text reads as each type.
  const Case cases[] = {
      {"true", true, false, false},  {" false \n", true, false, false}, {"null", false, false, false},
      {"1000", false, true, false},  {"-1", false, false, false},       {"1.5", false, false, false},
      {"1e3", false, false, false},  {"\"x\"", false, false, true},     {"\"x\" 1", false, false, false},
      {"not json", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Written as raw text because set_setting could not produce malformed JSON. Each pass replaces
    // the row of the one before.
    ASSERT_TRUE(store_->upsert_setting("k", c.text));
    auto b = store_->get_setting<bool>("k");
    auto n = store_->get_setting<std::uint64_t>("k");
    auto s = store_->get_setting<std::string>("k");
    EXPECT_EQ(b.has_value(), c.as_bool);
    EXPECT_EQ(n.has_value(), c.as_u64);
    EXPECT_EQ(s.has_value(), c.as_text);
    // Json rather than Database: the row itself was read, only its decoding failed.
    if (!b) {
      EXPECT_EQ(b.error().kind(), StoreError::Kind::Json);
    }
  }
  // An empty optional still writes a row, holding null. Reading it as a string is therefore an
  // error, whereas a missing row would be a success holding nullopt.
  ASSERT_TRUE(store_->set_setting("media.ffmpeg-path", std::optional<std::string>()));
  EXPECT_EQ(stored("media.ffmpeg-path"), "null");
  EXPECT_FALSE(store_->get_setting<std::string>("media.ffmpeg-path"));
  auto position = json::parse(R"({"x": 1, "y": 2})").value();
  ASSERT_TRUE(store_->set_setting("widget.position", position));
  EXPECT_FALSE(store_->get_setting<std::vector<std::int32_t>>("widget.position"));
}

}  // namespace
}  // namespace mavren::store
