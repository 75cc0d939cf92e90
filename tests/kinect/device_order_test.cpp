// The order of the device list: serials compared as unsigned bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ofxKinect.h"

namespace {

using Pair = ofxKinectContext::KinectPair;

struct OrderCase {
    std::string a, b;
    bool aFirst;
};

TEST(SortKinectPairs, ComparesUnsignedBytesThenLength) {
    const OrderCase cases[] = {
        {"A", "B", true},
        {"B", "A", false},
        {"A", "A", false},                // equal: neither orders first
        {"", "", false},
        {"", "A", true},                  // shorter first on a common prefix
        {"AB", "A", false},
        {"A00000000000000A", "B00000000000000B", true},
        {"0000000000000000", "A00000000000000A", true},
        {"\x7f", "\x80", true},           // bytes above 127 are large, not negative
        {"\xff", "a", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), true},  // embedded zero is a byte like any other
        {std::string("a\0", 2), "a", false},
    };
    for (const OrderCase& c : cases) {
        EXPECT_EQ(sortKinectPairs(Pair{c.a, 0}, Pair{c.b, 1}), c.aFirst) << "'" << c.a << "' vs '" << c.b << "'";
    }
}

TEST(SortKinectPairs, SortsAListWithHighBytesAndPrefixes) {
    std::vector<Pair> list = {{"\xe9t", 0}, {"B", 1}, {"A1", 2}, {"A", 3}, {"a", 4}};
    std::sort(list.begin(), list.end(), sortKinectPairs);
    std::vector<int> ids;
    for (const Pair& p : list) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<int>{3, 2, 1, 4, 0}));
}

}  // namespace
