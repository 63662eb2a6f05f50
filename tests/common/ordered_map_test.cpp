#include "common/ordered_map.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(OrderedMap, ReassignedKeyKeepsItsPlaceAndEraseKeepsTheOrder) {
    OrderedMap<int> m{{"b", 1}, {"a", 2}, {"c", 3}};
    m.set("b", 10);
    m["d"] = 4;
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ(m.at("b"), 10);
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.erase("a"));
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(m.at("d"), 4);  // the index still finds entries after the erased one
    m.set("a", 5);
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c", "d", "a"}));
    EXPECT_THROW(m.at("zz"), std::out_of_range);
}

} // namespace
} // namespace qv
