#include "common/issue.h"
#include "common/value.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Value, TruthOfSettings) {
    for (const auto* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(Value::parse(text))) << text;
    for (const auto* text : {"true", "1", "\"false\"", "[0]", "{\"a\":null}", "-1"}) EXPECT_TRUE(truthy(Value::parse(text))) << text;
}

TEST(Value, EveryKindSurvivesTheCacheEncoding) {
    Value rec = Value::object();
    rec["none"] = nullptr;
    rec["flag"] = true;
    rec["int"] = -42;
    rec["big"] = 9007199254740993LL;
    rec["real"] = 1234.0;
    rec["text"] = "Zürich \"q\"";
    rec["list"] = Value::array({1, "a", nullptr});
    rec["sources"][num_key(2)] = "second";
    rec["sources"][num_key(1)] = "first";
    rec["created"] = now_datetime();
    rec["issues"] = issues_to_value({Issue{"ERROR", "CHK_X", "bad", 3, std::nullopt}});
    const Value back = decode_value(encode_value(rec));
    EXPECT_EQ(back, rec);
    EXPECT_TRUE(back["real"].is_number_float());
    EXPECT_EQ(back["sources"].begin().key(), "2");  // insertion order kept
    EXPECT_TRUE(is_datetime(back["created"]));
    EXPECT_EQ(issues_from_value(back["issues"]).at(0).line, 3);
}

// The cache's reader builds maps its own way (large ones through a hash index); it must read every text as
// the parser does: order, repeated keys (first place, last value), nesting, every kind of value.
TEST(Value, DecodingReadsWhatTheParserReads) {
    std::string large = "{";
    for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i % 60) + "\": [" + std::to_string(i) + ", {}],";
    large += "\"last\": {\"a\": 1, \"b\": {\"c\": [true, null, 1.5, -7, 18446744073709551615]}, \"a\": 2}}";
    for (const std::string& text : {std::string("{\"b\": 1, \"a\": 2, \"b\": 3}"), std::string("[[], {}, \"x\"]"),
                                   std::string("\"text\""), std::string("null"), large}) {
        SCOPED_TRACE(text.substr(0, 40));
        const Value expected = Value::parse(text);
        const Value got = decode_value(text);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.dump(), expected.dump());  // the order of the keys too
    }
    EXPECT_THROW(decode_value("{\"a\": "), std::exception);
    EXPECT_THROW(decode_value(""), std::exception);
}

TEST(Value, OrderedMapBecomesAMapInItsOrder) {
    OrderedMap<Value> m;
    m.set("b", 1);
    m.set("a", Value::array({1}));
    m.set("b", 3);
    EXPECT_EQ(to_value(std::move(m)).dump(), R"({"b":3,"a":[1]})");
}

TEST(Value, ReplacedKeyKeepsItsPlace) {
    Value m = Value::object();
    m["a"] = 1;
    m["b"] = 2;
    m["a"] = 3;
    EXPECT_EQ(m.dump(), R"({"a":3,"b":2})");
}

TEST(Value, DateTimeRoundTrip) {
    const auto t = LocalClock::now();
    const Value v = make_datetime(t);
    const auto back = datetime_point(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*back - t).count(), 0);
    EXPECT_EQ(datetime_text(v).size(), 26u);
}

} // namespace
} // namespace qv
