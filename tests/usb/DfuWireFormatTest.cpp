#include "DFUStatusReply.h"
#include "DfuSeCommand.h"

#include <gtest/gtest.h>

#include <vector>

TEST(DFUStatusReply, DecodesEveryFieldFromItsBytes)
{
    struct Case
    {
        std::uint8_t bytes[6];
        int status, pollTimeout, state, iString;
    };
    const Case cases[] = {
        {{0x00, 0x64, 0x00, 0x00, 0x02, 0x00}, 0, 100, 2, 0},
        {{0x00, 0x01, 0x02, 0x03, 0x05, 0x00}, 0, 197121, 5, 0}, // 24-bit, least significant first
        {{0x0A, 0x00, 0x00, 0x00, 0x0A, 0x00}, 10, 0, 10, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 255, 16777215, 255, 255},
    };

    for (const auto& c : cases)
    {
        const DFUStatusReply reply = DFUStatusReply::decode(c.bytes);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.pollTimeout, c.pollTimeout);
        EXPECT_EQ(reply.state, c.state);
        EXPECT_EQ(reply.iString, c.iString);
    }
}

TEST(DfuSeCommand, PutsTheCodeThenTheAddressLeastSignificantByteFirst)
{
    const DfuSeCommand setAddress(DfuSeCommand::setAddressPointer, 0x08000800);
    const DfuSeCommand erase(DfuSeCommand::erasePage, 0x08000000);

    EXPECT_EQ(
        std::vector<std::uint8_t>(setAddress.getPayload(), setAddress.getPayload() + setAddress.getLength()),
        (std::vector<std::uint8_t>{0x21, 0x00, 0x08, 0x00, 0x08}));
    EXPECT_EQ(std::vector<std::uint8_t>(erase.getPayload(), erase.getPayload() + erase.getLength()),
              (std::vector<std::uint8_t>{0x41, 0x00, 0x00, 0x00, 0x08}));
}

TEST(DfuSeCommand, TakesItsLengthFromTheCodesTopBits)
{
    const std::pair<int, int> codeAndLength[] = {{0x00, 5}, {0x21, 5}, {0x3F, 5}, {0x40, 5}, {0x41, 5},
                                                 {0x7F, 5}, {0x80, 1}, {0x92, 1}, {0xBF, 1}};
    for (const auto& [code, length] : codeAndLength)
    {
        const DfuSeCommand command(code, 0x12345678);
        EXPECT_EQ(command.getLength(), length) << "code " << code;
        EXPECT_EQ(command.getPayload()[0], code);
    }
}
