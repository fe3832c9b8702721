#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Core/AnnexB.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> units(const Bytes& stream)
{
    std::vector<Bytes> out;
    for (auto unit : platform::splitAnnexB(stream))
        out.emplace_back(unit.begin(), unit.end());
    return out;
}

}  // namespace

TEST(AnnexB, FindsTheFirstThreeByteCodeAtOrAfterTheOffset)
{
    struct Case {
        const char* name;
        Bytes stream;
        size_t from;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, 0},
        {"too short", {0, 0}, 0, 2},
        {"at the start", {0, 0, 1, 9}, 0, 0},
        {"inside a 4-byte code", {0, 0, 0, 1, 9}, 0, 1},
        {"after a byte above one", {7, 0, 0, 1}, 0, 1},
        {"after two and a zero", {2, 2, 0, 0, 0, 1}, 0, 3},
        {"the second from past the first", {0, 0, 1, 5, 0, 0, 1, 6}, 1, 4},
        {"none: 00 00 02", {0, 0, 2, 0, 0}, 0, 5},
        {"at the very end", {9, 9, 9, 0, 0, 1}, 0, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::findAnnexBStartCode(c.stream, c.from), c.expected) << c.name;
}

TEST(AnnexB, SplitsUnitsWithoutCodesLeadingBytesOrTrailingZeros)
{
    const Bytes stream = {0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0, 4, 0, 0};
    const std::vector<Bytes> expected = {{0x67, 1, 2}, {0x68, 3}, {0x65, 0, 4}};
    EXPECT_EQ(units(stream), expected);
    EXPECT_TRUE(units({}).empty());
    EXPECT_TRUE(units({0, 0, 1, 0, 0, 0, 1}).empty());
}
