#include "term/requests.h"

#include <gtest/gtest.h>

namespace term {
namespace {

TEST(Requests, Dimensions) {
  struct Case {
    msg::Data value;
    int want;  // -1: refused
  } cases[] = {
      {100, 100}, {132.0, 132}, {80.9, 80}, {0, 0}, {65535, 65535},
      {65536, -1}, {-1, -1}, {1e300, -1}, {"80", -1}, {nullptr, -1}, {true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto d = Dimension(msg::Data{{"columns", c.value}}, "columns");
    if (c.want < 0) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, "Failed to parse request data - columns is not an int");
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, c.want);
    }
  }
  EXPECT_FALSE(Dimension(msg::Data::object(), "rows"));
  EXPECT_FALSE(Dimension(nullptr, "rows"));
}

TEST(Requests, StreamIdMustBeText) {
  EXPECT_EQ(*StreamId({{"streamId", "s-1"}}, "Unable parse"), "s-1");
  for (const msg::Data& data : {msg::Data{{"streamId", 7}}, msg::Data::object(), msg::Data(nullptr), msg::Data{{"streamId", nullptr}}}) {
    auto id = StreamId(data, "Failed to parse");
    ASSERT_FALSE(id) << data.dump();
    EXPECT_EQ(id.error().message, "Failed to parse request data - streamId is not a string");
  }
}

TEST(Requests, StreamUrlEscapesItsValues) {
  EXPECT_EQ(StreamUrl("wss://m/streams", "RL502", "ab-12_x.y~z"), "wss://m/streams?clientId=RL502&streamId=ab-12_x.y~z");
  EXPECT_EQ(StreamUrl("wss://m/streams", "a b", "x&streamId=y#\r\n%/?=\xc3\xa9"),
            "wss://m/streams?clientId=a+b&streamId=x%26streamId%3Dy%23%0D%0A%25%2F%3F%3D%C3%A9");
}

}  // namespace
}  // namespace term
