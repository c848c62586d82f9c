/*
 * Turns a string of bytes into one planned update and back, and works out from it the layout,
 * image, start state and load address that a run uses. decode reads a fixed header, then groups
 * that each move a request index forward and may plant a deviation there; encode writes the same
 * sequence, with filler groups where two deviations lie far apart. Reading and writing helpers
 * come in pairs, such as next16 and put16 or readDeviation and writeDeviation, and a change to one
 * needs the matching change to the other, or a saved input replays as a different update.
 */
#include "ConversationScenario.h"

#include "DfuProtocol.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

using Deviation = ConversationScenario::Deviation;
using Kind = Deviation::Kind;

namespace
{
constexpr std::uint8_t firstDeviationByte = 0x80;
constexpr std::size_t largestGap = 63;
// The enumerators count from honest = 0, so the value of the last one, 9, is also the number of
// kinds that deviate. A kind added after staysBusy would be left out of this count.
constexpr int deviatingKinds = static_cast<int>(Kind::staysBusy);
constexpr std::uint32_t topOfAddressSpace = 0xFFFFFFFFu;
// Random layouts and images stay small enough to fill and compare at every run: a few sectors of
// any size hold everything the updater does with them.
constexpr std::uint32_t randomRunBytes = 87381; // a third of 256 KB
constexpr std::uint32_t largestImage = 40960;
constexpr std::uint32_t declaredLoadAddress = 0x08000000u;

// Reads the bytes in order; past their end everything is 0, an honest answer.
class ByteReader
{
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    std::uint8_t next() { return at < size ? data[at++] : 0; }
    // The low byte comes first, as put16 writes it. It is read in a statement of its own because
    // the operands of | may be evaluated in either order, and two next() calls in one expression
    // could swap the bytes.
    std::uint16_t next16()
    {
        const std::uint8_t low = next();
        return static_cast<std::uint16_t>(low | next() << 8);
    }
    bool atEnd() const { return at >= size; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A poll time-out from its two bytes (ConversationScenario's comment on the bytes), and back.
constexpr std::uint8_t topPollBytes = 0xFF;

std::uint32_t pollTimeoutOf(std::uint8_t high, std::uint8_t low)
{
    return high < topPollBytes ? static_cast<std::uint32_t>(high << 8 | low)
                               : static_cast<std::uint32_t>(low) << 16 | 0xFFFFu;
}

// Exact below 0xFF00. From there on just the top byte of the 24 bits is kept, so 100,000
// (0x0186A0) is written as 0xFF 0x01 and read back as 131,071 (0x01FFFF). Values that came from
// pollTimeoutOf have their lower 16 bits set already and return unchanged.
std::array<std::uint8_t, 2> pollTimeoutBytes(std::uint32_t pollTimeout)
{
    if (pollTimeout < topPollBytes << 8)
        return {static_cast<std::uint8_t>(pollTimeout >> 8), static_cast<std::uint8_t>(pollTimeout & 0xFF)};
    return {topPollBytes,
            static_cast<std::uint8_t>(std::min(pollTimeout, ConversationScenario::longestPollTimeout) >> 16)};
}

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

struct RandomRun
{
    std::uint32_t count;
    std::uint32_t sectorSize;
    char type;
};

// A run from two bytes: 1 to 64 sectors of 128 bytes to 128 KB, mostly writable.
RandomRun randomRun(std::uint8_t countByte, std::uint8_t shapeByte)
{
    static const char types[] = {'g', 'g', 'g', 'a', 'e', 'f'};
    // One byte gives both size and type: the remainder by 11 picks the size, the quotient the
    // type. 15 gives 128 << 4 = 2048 bytes and types[1], which is g.
    const std::uint32_t sectorSize = 128u << (shapeByte % 11);
    const char type = types[(shapeByte / 11) % std::size(types)];
    // The cap holds a run to randomRunBytes: sectors of 2048 bytes are limited to 87381 / 2048 =
    // 42. For sectors of 128 KB that quotient is 0, and the inner max still leaves one sector, so
    // that a run is not empty.
    const std::uint32_t count = std::min<std::uint32_t>(
        1u + countByte % 64u, std::max<std::uint32_t>(1u, randomRunBytes / sectorSize));
    return {count, sectorSize, type};
}

std::string randomLayout(const std::array<std::uint8_t, 7>& shape)
{
    // The two low bits of byte 0 pick the base address and the rest of it the number of runs, 1 to
    // 3. Bytes 1 to 6 hold a count byte and a shape byte for each run; those of unused runs have
    // no effect.
    const int runCount = 1 + (shape[0] >> 2) % 3;
    std::vector<RandomRun> runs;
    // Summed before the address is chosen, because the last base is 2^32 less this total: a single
    // run of 128 bytes then starts at 0xFFFFFF80.
    std::uint64_t total = 0;
    for (int i = 0; i < runCount; ++i)
    {
        runs.push_back(randomRun(shape[static_cast<std::size_t>(1 + 2 * i)],
                                 shape[static_cast<std::size_t>(2 + 2 * i)]));
        total += static_cast<std::uint64_t>(runs.back().count) * runs.back().sectorSize;
    }
    // The first address: an STM32's flash, 0, RAM's, or where the runs end the address space.
    const std::uint32_t bases[] = {declaredLoadAddress, 0, 0x20000000u,
                                   static_cast<std::uint32_t>(0x100000000ull - total)};
    std::string text = "@Internal Flash  /" + hex32(bases[shape[0] & 3]) + "/";
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        const bool inKilobytes = runs[i].sectorSize % 1024 == 0;
        char run[32];
        std::snprintf(run, sizeof run, "%s%03u*%04u%c%c", i == 0 ? "" : ",",
                      static_cast<unsigned>(runs[i].count),
                      static_cast<unsigned>(inKilobytes ? runs[i].sectorSize / 1024 : runs[i].sectorSize),
                      inKilobytes ? 'K' : 'B', runs[i].type);
        text += run;
    }
    return text;
}

// The bytes of a fabricated status reply. Below 0x80 a state is one of DFU's eleven or 11, the
// first it does not define, and a status is OK; from 0x80 on, a state is the byte itself (one DFU
// does not define), a status one of DFU's sixteen and from 0xC0 on the byte itself. So mutations
// meet each of DFU's states, and a state with status OK, the reply most easily taken for success,
// often. (States 12 to 127 and statuses 16 to 191 cannot be given; they behave as 11 and 0xC0 do.)
std::uint8_t stateOf(std::uint8_t byte)
{
    return byte < firstDeviationByte ? static_cast<std::uint8_t>(byte % 12) : byte;
}

std::uint8_t statusOf(std::uint8_t byte)
{
    if (byte < firstDeviationByte)
        return 0;
    return byte < 0xC0 ? static_cast<std::uint8_t>(byte % 16) : byte;
}

// The byte statusOf reads as `status`.
std::uint8_t statusByte(std::uint8_t status)
{
    // Below 16, the added 0x80 is undone by the remainder in statusOf: 10 is written as 0x8A, and
    // 0x8A % 16 is 10. 0 stays 0, which is read as OK.
    return status != 0 && status < 16 ? static_cast<std::uint8_t>(firstDeviationByte + status) : status;
}

Deviation readDeviation(ByteReader& in)
{
    // The kind and two parameters are read before the kind is looked at, so an honest group also
    // takes three bytes after its gap, and the groups behind it stay in step with what
    // writeDeviation wrote.
    const std::uint8_t kind = in.next();
    const std::uint8_t first = in.next();
    const std::uint8_t second = in.next();
    Deviation deviation;
    if (kind < firstDeviationByte)
        return deviation;
    // A third of the deviating kind bytes fabricate a status reply: the deviation with the most
    // to say, by its state and status.
    const int choice = (kind - firstDeviationByte) % (deviatingKinds + 3);
    // With 9 deviating kinds the remainder is taken by 12: 0 to 8 map to kinds 1 to 9, and 9 to 11
    // become offPath as well, which with its own value 5 makes four in twelve. Byte 0x8A gives 10,
    // so offPath.
    deviation.kind = choice < deviatingKinds ? static_cast<Kind>(1 + choice) : Kind::offPath;
    switch (deviation.kind)
    {
    case Kind::cutShort:
        deviation.length = first;
        break;
    case Kind::offPath:
    {
        deviation.state = stateOf(first);
        deviation.status = statusOf(second);
        const std::uint8_t high = in.next();
        deviation.pollTimeout = pollTimeoutOf(high, in.next());
        deviation.iString = in.next();
        break;
    }
    case Kind::busy:
    case Kind::staysBusy:
        deviation.pollTimeout = pollTimeoutOf(first, second);
        deviation.iString = in.next();
        break;
    case Kind::slow:
        deviation.pollTimeout = pollTimeoutOf(first, second);
        break;
    default:
        break;
    }
    return deviation;
}

void writeDeviation(std::vector<std::uint8_t>& bytes, std::size_t gap, const Deviation& deviation)
{
    bytes.push_back(static_cast<std::uint8_t>(gap));
    if (deviation.kind == Kind::honest)
    {
        bytes.insert(bytes.end(), {0, 0, 0});
        return;
    }
    bytes.push_back(static_cast<std::uint8_t>(firstDeviationByte + static_cast<int>(deviation.kind) - 1));
    const auto poll = pollTimeoutBytes(deviation.pollTimeout);
    switch (deviation.kind)
    {
    case Kind::cutShort:
        bytes.insert(bytes.end(), {deviation.length, 0});
        break;
    case Kind::offPath:
        bytes.insert(bytes.end(),
                     {deviation.state, statusByte(deviation.status), poll[0], poll[1], deviation.iString});
        break;
    case Kind::busy:
    case Kind::staysBusy:
        bytes.insert(bytes.end(), {poll[0], poll[1], deviation.iString});
        break;
    case Kind::slow:
        bytes.insert(bytes.end(), poll.begin(), poll.end());
        break;
    default:
        bytes.insert(bytes.end(), {0, 0});
        break;
    }
}
} // namespace

// The other builders start from here, so fields that a kind does not use keep their zero defaults.
// readDeviation leaves them at zero too, which lets operator== compare a built deviation with a
// decoded one field by field.
Deviation Deviation::failing(Kind kind)
{
    Deviation deviation;
    deviation.kind = kind;
    return deviation;
}

Deviation Deviation::cutTo(std::uint8_t length)
{
    Deviation deviation = failing(Kind::cutShort);
    deviation.length = length;
    return deviation;
}

Deviation Deviation::reply(std::uint8_t state, std::uint8_t status, std::uint32_t pollTimeout,
                           std::uint8_t iString)
{
    Deviation deviation = timing(Kind::offPath, pollTimeout, iString);
    deviation.state = state;
    deviation.status = status;
    return deviation;
}

Deviation Deviation::timing(Kind kind, std::uint32_t pollTimeout, std::uint8_t iString)
{
    Deviation deviation = failing(kind);
    deviation.pollTimeout = pollTimeout;
    deviation.iString = iString;
    return deviation;
}

bool Deviation::operator==(const Deviation& other) const
{
    return kind == other.kind && state == other.state && status == other.status && length == other.length
           && pollTimeout == other.pollTimeout && iString == other.iString;
}

std::string Deviation::describe() const
{
    const auto ms = std::to_string(pollTimeout) + " ms";
    const std::string named = iString != 0 ? ", iString " + std::to_string(iString) : "";
    switch (kind)
    {
    case Kind::honest:
        return "honest";
    case Kind::stall:
        return "stalled";
    case Kind::timeOut:
        return "never answered (time-out)";
    case Kind::gone:
        return "device gone";
    case Kind::ioError:
        return "taken, but an I/O error";
    case Kind::cutShort:
        return "reply cut to " + std::to_string(length) + " bytes";
    case Kind::offPath:
        return "status reply " + DfuProtocol::stateName(state) + ", " + DfuProtocol::statusName(status)
               + (pollTimeout != 0 ? ", wait " + ms : "") + named + " (not taken)";
    case Kind::busy:
        return "status reply dfuDNBUSY, wait " + ms + named + " (not taken)";
    case Kind::slow:
        return "honest reply asking for " + ms;
    case Kind::staysBusy:
        return "busy from here on, wait " + ms + named;
    }
    return "?";
}

const std::vector<ConversationScenario::NamedLayout>& ConversationScenario::tableLayouts()
{
    // decode takes the layout byte modulo 8, these seven rows plus one: 0 to 6 pick a row and 7 a
    // random layout. A row added at the end would take over 7 and change what larger bytes mean.
    static const std::vector<NamedLayout> layouts = {
        {"f072", "@Internal Flash  /0x08000000/064*0002Kg"},
        {"small-f0", "@Internal Flash  /0x08000000/032*0001Kg"},
        {"f4", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"},
        {"f7", "@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg"},
        {"l0-no-multiplier", "@Internal Flash /0x08000000/1536*128g", false}, // no multiplier letter
        {"self-protecting", "@Internal Flash  /0x08000000/008*002Ka,056*002Kg"},
        {"read-only-within-image", "@Internal Flash  /0x08000000/016*0002Kg,004*0002Ka,044*0002Kg"},
    };
    return layouts;
}

ConversationScenario ConversationScenario::decode(const std::uint8_t* data, std::size_t size)
{
    ByteReader in(data, size);
    ConversationScenario scenario;
    scenario.layoutChoice = static_cast<std::uint8_t>(in.next() % (tableLayouts().size() + 1));
    for (auto& byte : scenario.layoutShape)
        byte = in.next();
    scenario.imageSizeChoice = in.next16();
    scenario.loadAddressChoice = in.next();
    scenario.startChoice = in.next();
    scenario.quirks =
        static_cast<std::uint8_t>(in.next() & (neverIdle | earlyStatusStalls | realisticTiming));
    const std::uint16_t devicePoll = in.next16();
    scenario.devicePollTimeout = pollTimeoutOf(static_cast<std::uint8_t>(devicePoll >> 8),
                                               static_cast<std::uint8_t>(devicePoll & 0xFF));
    // Each pass consumes at least one byte, so the loop ends. If the input stops inside a group,
    // the rest reads as 0: a lone gap byte makes an honest group, while a deviating kind byte
    // without parameters still plants its deviation.
    for (std::size_t index = 0; !in.atEnd();)
    {
        index += in.next() % (largestGap + 1);
        // Honest groups just move the index on. A gap of 0 after a deviation addresses the same
        // request again, and the later deviation replaces the earlier one.
        if (const Deviation deviation = readDeviation(in); deviation.kind != Kind::honest)
            scenario.deviations[index] = deviation;
    }
    return scenario;
}

std::vector<std::uint8_t> ConversationScenario::encode() const
{
    std::vector<std::uint8_t> bytes{layoutChoice};
    bytes.insert(bytes.end(), layoutShape.begin(), layoutShape.end());
    put16(bytes, imageSizeChoice);
    bytes.insert(bytes.end(), {loadAddressChoice, startChoice, quirks});
    const auto devicePoll = pollTimeoutBytes(devicePollTimeout);
    // put16 writes the low half first, so in the header the two poll bytes lie the other way round
    // from those of a deviation. decode splits the value again with the same shift.
    put16(bytes, static_cast<std::uint16_t>(devicePoll[0] << 8 | devicePoll[1]));
    std::size_t previous = 0;
    for (const auto& [index, deviation] : deviations)
    {
        // Fillers carry the index over distances that one gap byte cannot hold. For a first
        // deviation at request 200, three fillers of 63 reach 189, and the deviation gets gap 11.
        // The subtraction cannot wrap, as the map is in ascending order of index.
        for (; index - previous > largestGap; previous += largestGap)
            writeDeviation(bytes, largestGap, {});
        writeDeviation(bytes, index - previous, deviation);
        previous = index;
    }
    return bytes;
}

std::string ConversationScenario::layout() const
{
    return layoutChoice < tableLayouts().size() ? tableLayouts()[layoutChoice].text
                                                : randomLayout(layoutShape);
}

bool ConversationScenario::layoutFollowsGrammar() const
{
    // Random layouts always do.
    return layoutChoice >= tableLayouts().size() || tableLayouts()[layoutChoice].followsGrammar;
}

std::uint32_t ConversationScenario::imageSize() const
{
    // Choices above 40960 start over: 40961 gives 1 byte again and 65535 gives 24,575. Zero is
    // handled apart, since taking 1 from it would wrap.
    return imageSizeChoice == 0 ? defaultImageSize : 1 + (imageSizeChoice - 1u) % largestImage;
}

std::uint8_t ConversationScenario::startState() const
{
    static const std::uint8_t named[] = {DfuProtocol::dfuIDLE, DfuProtocol::dfuERROR,
                                         DfuProtocol::dfuDNLOAD_IDLE, DfuProtocol::dfuUPLOAD_IDLE};
    return startChoice < firstDeviationByte ? named[startChoice % std::size(named)]
                                            : static_cast<std::uint8_t>(startChoice - firstDeviationByte);
}

std::uint8_t ConversationScenario::startStatus() const
{
    // The error status belongs to the lower half of the choices: 1 gives dfuERROR with
    // errFIRMWARE, while 0x8A gives the same state, 10, with status OK.
    return startChoice < firstDeviationByte && startState() == DfuProtocol::dfuERROR
               ? DfuProtocol::errFIRMWARE
               : DfuProtocol::OK;
}

std::uint32_t ConversationScenario::loadAddress(const FlashMemory& flash) const
{
    const auto& runs = flash.regions();
    // Needs a flash with at least one run, since front() of an empty list is undefined.
    const std::uint32_t first = runs.front().address;
    const bool firstBit = (loadAddressChoice & 1) != 0;
    if (loadAddressChoice < firstDeviationByte && !firstBit)
        return first;
    if (loadAddressChoice < firstDeviationByte)
    {
        const auto writable =
            std::find_if(runs.begin(), runs.end(), [](const auto& run) { return run.type == 'g'; });
        return writable != runs.end() ? writable->address : first;
    }
    if (!firstBit)
        return declaredLoadAddress;
    const unsigned steps = (loadAddressChoice >> 1) & 0x3F;
    // Summed in 64 bits and capped, because the runs may end at the top of the address space: from
    // 0xFFFFFF80 one step of 128 would wrap to 0. Choice 0x85 means two steps, 256 bytes past the
    // first address.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(first + 128ull * steps, topOfAddressSpace));
}

std::vector<std::uint8_t> ConversationScenario::image() const
{
    std::vector<std::uint8_t> bytes(imageSize());
    // The values run from 0 to 250 and repeat after 251 bytes. As 251 is an odd prime, bytes that
    // lie a power of two apart differ, so a block written in the place of another shows up.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
    return bytes;
}

ConversationScenario ConversationScenario::honestAndFast() const
{
    ConversationScenario honest = *this;
    honest.deviations.clear();
    // neverIdle stays because it alters what the device does with a request at any speed; the
    // other two bits concern when its work is done.
    honest.quirks &= neverIdle;
    honest.devicePollTimeout = 0;
    return honest;
}

std::string ConversationScenario::describe() const
{
    std::string text = "layout '" + layout() + "'";
    if (layoutChoice < tableLayouts().size())
        text += std::string(" (") + tableLayouts()[layoutChoice].name + ")";
    text += ", image of " + std::to_string(imageSize()) + " bytes, load address choice "
            + std::to_string(loadAddressChoice) + ", found in " + DfuProtocol::stateName(startState());
    if (startStatus() != DfuProtocol::OK)
        text += " (" + DfuProtocol::statusName(startStatus()) + ")";
    text += (quirks & realisticTiming) ? ", realistic timing" : ", fast timing";
    if (quirks & neverIdle)
        text += ", never idle";
    if (quirks & earlyStatusStalls)
        text += ", stalls early status requests";
    if (devicePollTimeout != 0)
        text += ", every status reply asks for " + std::to_string(devicePollTimeout) + " ms";
    for (const auto& [index, deviation] : deviations)
        text += "; request " + std::to_string(index) + ": " + deviation.describe();
    return text;
}
