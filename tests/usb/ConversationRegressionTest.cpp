// The conversation fuzzer's kept inputs (tests/fuzz/corpus/conversation: its seeds and every
// input that once broke a property) replayed with every property checked, and the bytes of a
// scenario, which are how a report names a run to replay.
#include "ConversationProperties.h"
#include "ConversationScenario.h"
#include "DfuProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
using Deviation = ConversationScenario::Deviation;
using Kind = Deviation::Kind;

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

TEST(ConversationRegression, KeptInputsHoldEveryProperty)
{
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(KORVEL_CONVERSATION_CORPUS))
        inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty());

    for (const auto& input : inputs)
    {
        const auto bytes = bytesOf(input);
        EXPECT_EQ(ConversationProperties::verify(ConversationScenario::decode(bytes.data(), bytes.size())),
                  "")
            << input.filename();
    }
}

TEST(ConversationScenarioBytes, AllZerosAreAnHonestKorvel)
{
    const std::vector<std::uint8_t> zeros(100, 0);
    const auto scenario = ConversationScenario::decode(zeros.data(), zeros.size());
    EXPECT_EQ(scenario.layout(), "@Internal Flash  /0x08000000/064*0002Kg");
    EXPECT_EQ(scenario.imageSize(), 5000u);
    EXPECT_EQ(scenario.startState(), DfuProtocol::dfuIDLE);
    EXPECT_EQ(scenario.quirks, 0);
    EXPECT_EQ(scenario.devicePollTimeout, 0);
    EXPECT_TRUE(scenario.deviations.empty());
}

TEST(ConversationScenarioBytes, ReplayTheScenarioTheyWereMadeFrom)
{
    ConversationScenario scenario;
    scenario.layoutChoice = static_cast<std::uint8_t>(ConversationScenario::tableLayouts().size()); // random
    scenario.layoutShape = {7, 200, 3, 40, 17, 9, 250};
    scenario.imageSizeChoice = 65535;
    scenario.loadAddressChoice = 0x2B;
    scenario.startChoice = 14;
    scenario.quirks = ConversationScenario::neverIdle | ConversationScenario::realisticTiming;
    scenario.devicePollTimeout = 0x02FFFF;
    Deviation cut;
    cut.kind = Kind::cutShort;
    cut.length = 4;
    Deviation offPath;
    offPath.kind = Kind::offPath;
    offPath.state = DfuProtocol::dfuMANIFEST;
    offPath.status = DfuProtocol::errWRITE;
    offPath.pollTimeout = 40000;
    offPath.iString = 9;
    Deviation slow;
    slow.kind = Kind::slow;
    slow.pollTimeout = 0xABCD;
    Deviation busy;
    busy.kind = Kind::staysBusy;
    busy.pollTimeout = ConversationScenario::longestPollTimeout;
    busy.iString = 0xFF;
    Deviation stall;
    stall.kind = Kind::stall;
    scenario.deviations = {{0, stall}, {3, cut}, {4, offPath}, {250, slow}, {251, busy}};

    const auto bytes = scenario.encode();
    const auto replayed = ConversationScenario::decode(bytes.data(), bytes.size());
    EXPECT_EQ(replayed.encode(), bytes);
    EXPECT_EQ(replayed.describe(), scenario.describe());
    EXPECT_EQ(replayed.deviations, scenario.deviations);
}
