/*
 * Checks, without a bus or a device, the byte formats that the updater reads and sends. Status
 * replies go from bytes to fields, DfuSe commands from a code and an address to bytes, and a
 * hand-built list of descriptors is searched for the emulation marker. The state and status names
 * are compared with DfuProtocol over the whole range of a byte, so the two tables have to change
 * together. The tests share no state and can run in any order.
 */
#include "DFUStatusReply.h"
#include "DfuProtocol.h"
#include "DfuSeCommand.h"
#include "EmulationMarker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DFUStatusReply, DecodesEveryFieldFromItsBytes)
{
    struct Case
    {
        std::uint8_t bytes[6];
        int status, pollTimeout, state, iString;
    };
    // In the second row the timeout is 0x01 + 0x02 * 256 + 0x03 * 65536 = 197121, from bytes 1 to
    // 3; the state is byte 4. The last row shows that no field is sign-extended: 0xFF must come
    // out as 255, not -1.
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

// The names in the updater's log lines, against the emulator's own reading of DFU 1.1.
TEST(DFUStatusReply, NamesEveryStateAndStatusDfuDefinesAndNoOther)
{
    // The counter is an int because a std::uint8_t could never exceed 255 and the loop would not
    // end. For a value without a name the updater's side gives null, and the number is put in its
    // place to match the emulator's text, such as "state 11".
    for (int value = 0; value <= 255; ++value)
    {
        const auto value8 = static_cast<std::uint8_t>(value);
        const char* state = DFUStatusReply::stateName(value);
        EXPECT_EQ(state ? state : "state " + std::to_string(value), DfuProtocol::stateName(value8));
        const char* status = DFUStatusReply::statusName(value);
        EXPECT_EQ(status ? status : "status " + std::to_string(value), DfuProtocol::statusName(value8));
    }
    EXPECT_EQ(DFUStatusReply::stateName(-1), nullptr);
    EXPECT_EQ(DFUStatusReply::statusName(-1), nullptr);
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
    // The top two bits decide: 0x7F is 01 111111 and gives five bytes, 0x80 is 10 000000 and gives
    // the code alone. Codes from 0xC0 up are not covered here.
    const std::pair<int, int> codeAndLength[] = {{0x00, 5}, {0x21, 5}, {0x3F, 5}, {0x40, 5}, {0x41, 5},
                                                 {0x7F, 5}, {0x80, 1}, {0x92, 1}, {0xBF, 1}};
    for (const auto& [code, length] : codeAndLength)
    {
        const DfuSeCommand command(code, 0x12345678);
        EXPECT_EQ(command.getLength(), length) << "code " << code;
        EXPECT_EQ(command.getPayload()[0], code);
    }
}

TEST(EmulationMarker, IsFoundAmongTheConfigurationsOwnDescriptorsOnlyWhenWhole)
{
    using Bytes = std::vector<std::uint8_t>;
    const Bytes marker = EmulationMarker::descriptor();
    const auto join = [](std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Flipping one bit of the last byte keeps the length and the type, so only a comparison of the
    // text itself can tell the two apart.
    Bytes otherText = marker;
    otherText.back() ^= 0x20;
    Bytes longer = marker;
    longer.push_back('!');
    // The length byte is brought up to date, so this descriptor is well formed and has to be
    // rejected for its extra character, not for a broken length.
    longer[0] = static_cast<std::uint8_t>(longer.size());
    const Bytes dfuFunctional{9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01};

    struct Case
    {
        const char* what;
        Bytes bytes;
        bool found;
    };
    // The search has to step from one length byte to the next. A length of 0 would never move it
    // forward, and 1 is less than the two bytes of length and type. In the last row the outer
    // length of marker.size() + 2 spans its own header and the whole marker, so a plain search for
    // the bytes would find it wrongly.
    const Case cases[] = {
        {"nothing: a real boot loader's configuration", {}, false},
        {"the marker alone", marker, true},
        {"the marker after another descriptor", join({dfuFunctional, marker}), true},
        {"the marker cut short", Bytes(marker.begin(), marker.end() - 1), false},
        {"another text", otherText, false},
        {"the text with more after it", longer, false},
        {"a zero length ahead of it", join({Bytes{0, 0xFF}, marker}), false},
        {"a length of 1 ahead of it", join({Bytes{1}, marker}), false},
        {"the marker after several descriptors",
         join({dfuFunctional, Bytes{3, 0x24, 0}, Bytes{2, 0x25}, marker}), true},
        {"a length past the end ahead of it", join({Bytes{200, 0xFF}, marker}), false},
        {"the marker's bytes inside another descriptor",
         join({Bytes{static_cast<std::uint8_t>(marker.size() + 2), 0x24}, marker}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EmulationMarker::isIn(c.bytes.data(), static_cast<int>(c.bytes.size())), c.found) << c.what;
    EXPECT_FALSE(EmulationMarker::isIn(nullptr, 0));
}
