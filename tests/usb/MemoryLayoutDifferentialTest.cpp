// The parser against sscanf's own three patterns, on generated layout texts: real layouts with
// tokens inserted, removed and swapped. Texts on which sscanf's result is undefined are skipped.
#include "MemoryLayoutParser.h"
#include "ScanfLayoutReference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
// Rounds take these bases in turn, so each is mutated 10000 times. The option-bytes text has a
// blank as multiplier and fails to parse even unedited, which guarantees failures near real input.
const char* const seeds[] = {
    "@Internal Flash  /0x08000000/064*0002Kg",
    "@Option Bytes  /0x1FFFF800/01*016 e",
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg/0x08100000/04*016Kg,01*064Kg,07*128Kg",
    "@F/0x20000000/3*512Bg,2*1Ma/1*1Kg",
};

const char* const tokens[] = {
    "@",  "/",     "0x",    "0X",          "*",          ",",           "//",       "K",        "M",   "B",
    "k",  "g",     "a",     "e",           " ",          "\t",          "+",        "-",        "0",   "7",
    "00", "064",   "2",     "65535",       "65536",      "4096",        "08000000", "FFFFFFFF", "1FF", "x",
    "F",  "Flash", "1*1Kg", "0x08000000/", "4294967295", "99999999999", ";",        "\x7f"};

std::string mutate(std::string text, std::mt19937& random)
{
    const int edits = std::uniform_int_distribution<int>(1, 4)(random);
    for (int edit = 0; edit < edits; ++edit)
    {
        // The range includes text.size(), so an insert can append. Erase and replace accept that
        // position too, and an emptied text simply yields 0. One past it would throw
        // std::out_of_range.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
        const std::string token =
            tokens[std::uniform_int_distribution<std::size_t>(0, std::size(tokens) - 1)(random)];
        switch (std::uniform_int_distribution<int>(0, 2)(random))
        {
        case 0:
            text.insert(at, token);
            break;
        case 1:
            text.erase(at, std::uniform_int_distribution<std::size_t>(1, 4)(random));
            break;
        default:
            // The replaced length is clipped at the end of the text, so a long token placed near
            // the end makes the text grow instead of failing.
            text.replace(at, token.size(), token);
            break;
        }
    }
    return text;
}
} // namespace

TEST(MemoryLayoutParser, AgreesWithSscanfWhereSscanfIsDefined)
{
    // The fixed seed makes a failure repeatable with the same standard library. The distributions
    // may map the engine's numbers differently in another one.
    std::mt19937 random(20240601);
    int compared = 0;
    int succeeded = 0;

    for (int round = 0; round < 40000; ++round)
    {
        const std::string text = mutate(seeds[round % std::size(seeds)], random);

        MemoryLayoutParser::Result expected;
        // False means sscanf gives no defined answer for this text, so expected must not be
        // compared.
        if (!ScanfLayoutReference::parse(text.c_str(), expected))
            continue;
        ++compared;
        succeeded += expected.succeeded ? 1 : 0;

        const auto parsed = MemoryLayoutParser::parse(text.c_str());
        // The first disagreement ends the test and prints its text in brackets, which keeps
        // leading and trailing blanks visible.
        ASSERT_EQ(parsed.hasPrefix, expected.hasPrefix) << "[" << text << "]";
        ASSERT_EQ(parsed.succeeded, expected.succeeded) << "[" << text << "]";
        ASSERT_TRUE(parsed.regions == expected.regions) << "[" << text << "]";
    }

    // The generator must mostly produce comparable texts, and both outcomes.
    EXPECT_GT(compared, 30000);
    // Both bounds are needed: a parser that fails on everything, or accepts everything, would
    // otherwise agree on a one-sided sample.
    EXPECT_GT(succeeded, 5000);
    EXPECT_LT(succeeded, compared - 5000);
}
