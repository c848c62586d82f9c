// The conversation fuzzer's kept inputs (tests/fuzz/corpus/conversation: its seeds and every
// input that once broke a property) replayed with every property checked, each still the run its
// name says, and the bytes of a scenario, which are how a report names a run to replay.
#include "ConversationProperties.h"
#include "ConversationRun.h"
#include "ConversationScenario.h"
#include "DfuProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Deviation = ConversationScenario::Deviation;
using Kind = Deviation::Kind;

// Reads the file byte for byte: binary mode and stream buffer iterators neither translate line
// ends nor skip white space. A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> bytesOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists the entries of the corpus directory itself, without descending into subdirectories; a
// directory that cannot be read throws and so fails the calling test.
std::vector<std::filesystem::path> keptInputs()
{
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(KORVEL_CONVERSATION_CORPUS))
        inputs.push_back(entry.path());
    // directory_iterator promises no order, and KeptInputsAreStillTheRunsTheyWereKeptFor compares
    // this list with the table position by position.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// What a kept input is: the scenario its bytes give (ConversationScenario::describe) and the
// first reply that deviated, with the operation it hit ("" for none). An input is kept for what
// it once showed: a change of how bytes are read, or of the requests an update sends, that
// makes it show something else must be seen, and the input made anew.
struct KeptInput
{
    // The bare file name within the corpus directory; the test adds the directory to open it.
    const char* file;
    const char* scenario;
    const char* firstDeviation;
};

// Rows stand in the sorted order of their file names, because the test compares the two lists as
// wholes; a new input's row goes in at its sorted place. Requests count from 0 over the whole run,
// operations from the first erase as 1. With 5000 bytes on pages of 2 KB, operations 1 to 3 are
// erases, 4 is the first set-address and 5 the first block, whose download is request 15 and whose
// status requests are 16 and 17. Set-addresses and blocks then alternate up to block 9, which
// request 29 belongs to.
const KeptInput keptInputTable[] = {
    {"block-stalled",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 15: stalled",
     "block download 5: stalled"},
    {"error-status-in-download-idle-after-an-erase",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 5: status reply dfuDNLOAD-IDLE, errWRITE (not taken)",
     "erase 1: status reply dfuDNLOAD-IDLE, errWRITE (not taken)"},
    {"f4-sectors",
     "layout '@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg' (f4), image of 20000 bytes, load "
     "address choice 0, found in dfuIDLE, fast timing",
     ""},
    {"f7-sectors",
     "layout '@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg' (f7), image of 40000 bytes, load "
     "address choice 0, found in dfuIDLE, realistic timing, stalls early status requests",
     ""},
    {"found-before-the-bound-busy-for-good-asking-no-wait",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 1028 bytes, load address choice 208, "
     "found in dfuIDLE, realistic timing, every status reply asks for 1024 ms; request 4: busy from here on, "
     "wait 0 ms",
     "erase 1: busy from here on, wait 0 ms"},
    {"found-before-the-rule-app-idle-after-a-set-address",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 6926 bytes, load address choice 19, "
     "found in dfuIDLE, realistic timing, never idle, every status reply asks for 288 ms; request 28: status "
     "reply appIDLE, OK (not taken)",
     "set-address 9: status reply appIDLE, OK (not taken)"},
    {"found-before-the-rule-app-idle-after-an-erase",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 11552 bytes, load address choice 32, "
     "found in dfuIDLE, realistic timing, stalls early status requests; request 14: status reply appIDLE, OK "
     "(not taken)",
     "erase 4: status reply appIDLE, OK (not taken)"},
    {"gone-during-the-layout",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 2: device gone",
     "layout 0: device gone"},
    {"honest-korvel",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing",
     ""},
    {"korvel-found-in-error",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuERROR (errFIRMWARE), fast timing",
     ""},
    {"korvel-never-idle-asks-for-500-ms",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuERROR (errFIRMWARE), fast timing, never idle, every status reply asks for 500 ms",
     ""},
    {"korvel-realistic-timing",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuERROR (errFIRMWARE), realistic timing",
     ""},
    {"l0-no-multiplier",
     "layout '@Internal Flash /0x08000000/1536*128g' (l0-no-multiplier), image of 5000 bytes, load address "
     "choice 0, found in dfuIDLE, fast timing",
     ""},
    {"manifest-after-the-last-block",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 29: status reply dfuMANIFEST, OK (not taken)",
     "block status 9: status reply dfuMANIFEST, OK (not taken)"},
    {"off-path-app-idle-after-a-block",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 17: status reply appIDLE, OK (not taken)",
     "block status 5: status reply appIDLE, OK (not taken)"},
    {"off-path-idle-after-an-erase",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 5: status reply dfuIDLE, OK (not taken)",
     "erase 1: status reply dfuIDLE, OK (not taken)"},
    {"off-path-manifest-after-a-set-address",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 14: status reply dfuMANIFEST, OK (not taken)",
     "set-address 4: status reply dfuMANIFEST, OK (not taken)"},
    {"random-layout-at-the-top-of-the-address-space",
     "layout '@Internal Flash  /0xFFFEB000/001*0064Kg,010*0002Kg', image of 3000 bytes, load address choice "
     "0, found in dfuIDLE, fast timing",
     ""},
    {"read-only-within-image",
     "layout '@Internal Flash  /0x08000000/016*0002Kg,004*0002Ka,044*0002Kg' (read-only-within-image), image "
     "of 40000 bytes, load address choice 0, found in dfuIDLE, fast timing",
     ""},
    {"self-protecting-image-after-its-pages",
     "layout '@Internal Flash  /0x08000000/008*002Ka,056*002Kg' (self-protecting), image of 5000 bytes, load "
     "address choice 1, found in dfuIDLE, fast timing",
     ""},
    {"slow-and-busy-after-a-block",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 16: honest reply asking for 20000 ms; request 17: status reply "
     "dfuDNBUSY, wait 100 ms (not taken)",
     "block status 5: honest reply asking for 20000 ms"},
    {"small-f0-interrupted-transfer",
     "layout '@Internal Flash  /0x08000000/032*0001Kg' (small-f0), image of 2500 bytes, load address choice "
     "0, found in dfuDNLOAD-IDLE, fast timing",
     ""},
    {"status-cut-short-after-a-set-address",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 13: reply cut to 3 bytes",
     "set-address 4: reply cut to 3 bytes"},
    {"stays-busy-after-an-erase",
     "layout '@Internal Flash  /0x08000000/064*0002Kg' (f072), image of 5000 bytes, load address choice 0, "
     "found in dfuIDLE, fast timing; request 4: busy from here on, wait 1000 ms",
     "erase 1: busy from here on, wait 1000 ms"},
};

// The first reply of the run that deviated from the honest one, as "<site> <operation>: <what>".
std::string firstDeviation(const ConversationRun& run)
{
    // Goes through what the run really exchanged, in order, not through what the scenario planned,
    // and stops at the first hit. For slow-and-busy-after-a-block, which deviates at requests 16
    // and 17, only the slow reply at 16 is named: "block status 5: honest reply asking for 20000
    // ms".
    for (const auto& exchange : run.device().exchanges())
        if (exchange.deviation.kind != Kind::honest)
            return std::string(ModelledBootloader::siteName(exchange.site)) + " "
                   + std::to_string(exchange.operation) + ": " + exchange.deviation.describe();
    // Also the result when a planned deviation sits at a request the run did not get to, so a row
    // that names a deviation proves that the update still reaches it.
    return "";
}
} // namespace

// Decodes each kept file into a scenario and has every property checked on it. An empty string
// from verify() means that none broke; otherwise its text appears in the failure.
TEST(ConversationRegression, KeptInputsHoldEveryProperty)
{
    const auto inputs = keptInputs();
    // Without this, an empty corpus directory would let the test pass with nothing replayed.
    ASSERT_FALSE(inputs.empty());

    for (const auto& input : inputs)
    {
        const auto bytes = bytesOf(input);
        // An expectation rather than an assertion, so that one broken input does not hide the
        // results of those after it.
        EXPECT_EQ(ConversationProperties::verify(ConversationScenario::decode(bytes.data(), bytes.size())),
                  "")
            << input.filename();
    }
}

// First matches the table's file names with the directory, then replays each row. The two
// comparisons per row catch different changes: the description changes when the bytes are read
// differently, the first deviation when the updater sends other requests, since the same request
// number then falls on another operation.
TEST(ConversationRegression, KeptInputsAreStillTheRunsTheyWereKeptFor)
{
    std::vector<std::string> described;
    for (const auto& kept : keptInputTable)
        described.push_back(kept.file);
    std::vector<std::string> files;
    for (const auto& input : keptInputs())
        files.push_back(input.filename().string());
    // Comparing whole vectors catches a file without a row, a row without a file, a row given
    // twice and a row out of order.
    EXPECT_EQ(files, described) << "every kept input, and only those, has a row in keptInputTable";

    for (const auto& kept : keptInputTable)
    {
        // The name comparison above does not end the test, so a row whose file is gone still gets
        // here, with no bytes to decode, and its own comparisons run on what that gives.
        const auto bytes = bytesOf(std::filesystem::path(KORVEL_CONVERSATION_CORPUS) / kept.file);
        const auto scenario = ConversationScenario::decode(bytes.data(), bytes.size());
        EXPECT_EQ(scenario.describe(), kept.scenario) << kept.file;
        EXPECT_EQ(firstDeviation(ConversationRun(scenario)), kept.firstDeviation) << kept.file;
    }
}

namespace
{
// The boot loader table's rows that give a layout of their own (not a placeholder): their names,
// layouts and the box each expects.
struct TableLayout
{
    // The layout as it stands between the single quotes of the row's --layout option, inner spaces
    // included.
    std::string text;
    std::string box;
};

// Maps each row's name to its layout and box. Comment lines, rows without a quoted --layout and
// placeholder layouts are left out; if a name came twice, the later row would win. A table that
// cannot be opened gives an empty map, which the test using it has to rule out.
std::map<std::string, TableLayout> bootLoaderTableLayouts()
{
    std::ifstream table(KORVEL_BOOTLOADER_CASES);
    std::map<std::string, TableLayout> layouts;
    // Ends with the opening quote, so that the position found plus its length is the layout's
    // first character.
    const std::string option = "--layout '";
    for (std::string line; std::getline(table, line);)
    {
        const auto at = line.find(option);
        if (line.empty() || line[0] == '#' || at == std::string::npos)
            continue;
        const auto start = at + option.size();
        const std::string text = line.substr(start, line.find('\'', start) - start);
        // An opening brace marks a placeholder, which is no literal layout to compare.
        if (text.find('{') != std::string::npos)
            continue;
        std::istringstream columns(line);
        std::string name, separator, build, box;
        // Extraction splits at white space, so the row's first, third and fifth words are the
        // name, the build and the box, with a separator word between them. This relies on spaces
        // around the separators and none inside these columns; the build is read only to get past
        // it.
        columns >> name >> separator >> build >> separator >> box;
        layouts[name] = {text, box};
    }
    return layouts;
}

} // namespace

// Checks both directions: every layout the scenarios offer is a row of the table with the same
// text, and every row with a layout of its own is offered. A row added to the table thus has to be
// added to tableLayouts() too.
TEST(ConversationScenarioLayouts, AreTheBootLoaderTablesOwn)
{
    const auto table = bootLoaderTableLayouts();
    ASSERT_FALSE(table.empty()) << KORVEL_BOOTLOADER_CASES;
    std::set<std::string> offered;
    for (const auto& layout : ConversationScenario::tableLayouts())
    {
        offered.insert(layout.name);
        const auto row = table.find(layout.name);
        // Has to be an assertion: the lines below go through the iterator, which must not be done
        // at the end of the map.
        ASSERT_NE(row, table.end()) << layout.name << " is no row of the boot loader table";
        EXPECT_EQ(layout.text, row->second.text) << layout.name;
        // One that does not follow the grammar fails at reading the layout (0x232) there too.
        EXPECT_EQ(!layout.followsGrammar, row->second.box == "0x232") << layout.name;
    }
    // Uses the names gathered above, so it finds the rows that the first loop, which starts from
    // the offered layouts, cannot miss.
    for (const auto& [name, row] : table)
        EXPECT_EQ(offered.count(name), 1u) << "the boot loader table's " << name << " is not offered";
}

// Pins what zero means in each field: the first table layout, an image of 5000 bytes rather than
// an empty one, an idle start and no quirks. A long run of zeros must not add deviations either,
// or the honest case would depend on the input's length.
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

// Takes a scenario through encode() and decode() with large values and with deviations both next
// to each other (requests 3 and 4) and far apart (4 and 250), so that a field cut short or shifted
// shows.
TEST(ConversationScenarioBytes, ReplayTheScenarioTheyWereMadeFrom)
{
    ConversationScenario scenario;
    // The table's rows have the choices 0 to size() - 1, so size() is the first choice past them,
    // where layoutShape comes into play.
    scenario.layoutChoice = static_cast<std::uint8_t>(ConversationScenario::tableLayouts().size()); // random
    scenario.layoutShape = {7, 200, 3, 40, 17, 9, 250};
    scenario.imageSizeChoice = 65535;
    scenario.loadAddressChoice = 0x2B;
    scenario.startChoice = 14;
    scenario.quirks = ConversationScenario::neverIdle | ConversationScenario::realisticTiming;
    // This is 196607, more than 16 bits hold; stored in two bytes it would come back as 65535.
    scenario.devicePollTimeout = 0x02FFFF;
    scenario.deviations = {
        {0, Deviation::failing(Kind::stall)},
        {3, Deviation::cutTo(4)},
        {4, Deviation::reply(DfuProtocol::dfuMANIFEST, DfuProtocol::errWRITE, 40000, 9)},
        {250, Deviation::timing(Kind::slow, 0xABCD)},
        {251, Deviation::timing(Kind::staysBusy, ConversationScenario::longestPollTimeout, 0xFF)}};

    const auto bytes = scenario.encode();
    const auto replayed = ConversationScenario::decode(bytes.data(), bytes.size());
    // Equal bytes alone would not be enough: a field that encode() left out would be missing from
    // both sides. The description and the deviations are therefore compared with the original
    // scenario as well.
    EXPECT_EQ(replayed.encode(), bytes);
    EXPECT_EQ(replayed.describe(), scenario.describe());
    EXPECT_EQ(replayed.deviations, scenario.deviations);
}

// A report names its run by a command that writes the run's bytes, for the fuzzer to replay; any
// POSIX shell runs it, with nothing installed besides. Bytes the shell or printf would read as
// their own (a quote, a backslash, a per cent sign, NUL) come through as they are.
TEST(ConversationScenarioBytes, AReportsReplayCommandWritesThem)
{
    ConversationScenario scenario;
    scenario.layoutChoice = static_cast<std::uint8_t>(ConversationScenario::tableLayouts().size());
    scenario.layoutShape = {'\'', '\\', '%', 0, 0xFF, '"', '$'};
    scenario.deviations = {{4, Deviation::reply(DfuProtocol::dfuERROR, DfuProtocol::OK, 0x2725)}};
    // The list of broken properties is empty: the replay command is wanted here whether or not
    // anything broke.
    const std::string report = ConversationProperties::report(ConversationRun(scenario), {}, false);
    const std::string prefix = "replay: ";
    const auto start = report.find(prefix) + prefix.size();
    // Cuts the command off before its redirection to the file, so that it writes to standard
    // output, which the pipe below reads. The search begins at the command itself, so the same
    // text earlier in the report does not count.
    const std::string command = report.substr(start, report.find(" >input", start) - start);

    FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::vector<std::uint8_t> written;
    // The byte is kept as an int until it has been compared with EOF; in a char, the 0xFF in
    // layoutShape could pass for the end of the output and cut it short.
    for (int byte; (byte = std::fgetc(shell)) != EOF;)
        written.push_back(static_cast<std::uint8_t>(byte));
    // pclose() waits for the shell and returns its exit status, so a command the shell cannot
    // parse or run shows here, apart from any wrong bytes.
    EXPECT_EQ(pclose(shell), 0) << command;
    EXPECT_EQ(written, scenario.encode()) << command;
}
