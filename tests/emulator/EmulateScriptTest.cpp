// scripts/emulate and its runner, driven as other checks drive them, with Debian's dfu-util
// as an independent DFU client.
#include "Fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
struct Outcome
{
    int status = -1;
    std::string output;
};

class EmulateScript : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvel-emulate-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + directory + "'").c_str()); }

    std::string path(const std::string& name) const { return directory + "/" + name; }

    // Runs scripts/emulate with the given arguments (shell words) and captures its output.
    Outcome emulate(const std::string& arguments, const std::string& environment = "")
    {
        const std::string env =
            environment.empty() ? "KORVEL_EMULATOR='" KORVEL_EMULATOR_BINARY "'" : environment;
        return shell(env + " '" KORVEL_EMULATE_SCRIPT "' " + arguments);
    }

    // Runs a shell command line and captures its output.
    Outcome shell(const std::string& commandLine)
    {
        const std::string command = commandLine + " > '" + path("output") + "' 2>&1 </dev/null";
        Outcome run;
        const int raw = std::system(command.c_str());
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.output = read(path("output"));
        return run;
    }

    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::vector<char> bytes(const std::string& file)
    {
        const std::string text = read(file);
        return std::vector<char>(text.begin(), text.end());
    }

    std::vector<char> writeImage(std::size_t length)
    {
        std::vector<char> image(length);
        std::uint32_t seed = 12345;
        for (auto& byte : image)
        {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<char>(seed >> 16);
        }
        std::ofstream(path("image.bin"), std::ios::binary)
            .write(image.data(), static_cast<std::streamsize>(length));
        return image;
    }

    // Whether a transfer log has a request answered after the line that holds `marker`.
    static bool answeredAfter(const std::string& log, const std::string& marker)
    {
        const auto at = log.find(marker);
        return at != std::string::npos && log.find(" result=ok ", at) != std::string::npos;
    }

    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::string directory;
};
} // namespace

TEST_F(EmulateScript, HelpDocumentsEveryOptionAndTheFaultGrammar)
{
    const Outcome run = emulate("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* option :
         {"--flash-out FILE", "--flash-in FILE", "--layout TEXT", "--timing fast|realistic", "--devices N",
          "--extra-devices N", "--plug-after MS", "--unplug-after MS", "--fault FAULT", "--transfer-log FILE",
          "--descriptors", "--build-dir", "KORVEL_EMULATOR", "--control FIFO", "--looks-real"})
        EXPECT_NE(run.output.find(option), std::string::npos) << option;
    // The runner's grammar, whole (its content is the fault parser's own test's business).
    EXPECT_NE(run.output.find(Fault::grammar()), std::string::npos);
}

TEST_F(EmulateScript, ExitsWithTheCommandsStatusAndSaysWhatToBuildWhenMissing)
{
    EXPECT_EQ(emulate("-- sh -c 'exit 7'").status, 7);
    EXPECT_EQ(emulate("--devices 0 -- true").status, 0);

    // Without a runner: one named that does not exist, and a checkout where nothing is built
    // yet. A command is not run; help says what it cannot show and how to build the runner.
    const std::string unbuiltCheckout = path("checkout");
    ASSERT_EQ(std::system(("mkdir -p '" + unbuiltCheckout + "/scripts' && cp '" KORVEL_EMULATE_SCRIPT "' '"
                           + unbuiltCheckout + "/scripts/'")
                              .c_str()),
              0);
    const std::string withoutRunner[] = {
        "KORVEL_EMULATOR=/nonexistent/korvel-emulator '" KORVEL_EMULATE_SCRIPT "'",
        "cd '" + directory + "' && env -u KORVEL_EMULATOR '" + unbuiltCheckout + "/scripts/emulate'",
    };
    for (const auto& script : withoutRunner)
    {
        SCOPED_TRACE(script);
        const Outcome missing = shell(script + " -- true");
        EXPECT_EQ(missing.status, 127);
        const Outcome help = shell(script + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.output.find("Usage: scripts/emulate"), std::string::npos);
        for (const auto& said : {missing.output, help.output})
        {
            EXPECT_NE(said.find("not built"), std::string::npos) << said;
            EXPECT_NE(said.find("scripts/build --target korvel-emulator build/test Debug"), std::string::npos)
                << said;
            // Nothing of the script's own text leaks into what it says.
            EXPECT_EQ(said.find("echo"), std::string::npos) << said;
            EXPECT_EQ(said.find("${"), std::string::npos) << said;
        }
    }

    const Outcome bad = emulate("--fault stall:nothing -- true");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("unknown request"), std::string::npos);
}

TEST_F(EmulateScript, DfuUtilListsBothAlternateSettingsWithTheirStrings)
{
    const Outcome run = emulate("--extra-devices 3 -- dfu-util -l");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[0483:df11] ver=2200"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("alt=0, name=\"@Internal Flash  /0x08000000/064*0002Kg\""), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("alt=1, name=\"@Option Bytes  /0x1FFFF800/01*016 e\""), std::string::npos)
        << run.output;
    EXPECT_EQ(count(run.output, "Found DFU"), 2);

    const Outcome mixed = emulate("--devices 2 --descriptors dev2.dfu-interface-1 -- dfu-util -l");
    EXPECT_EQ(mixed.status, 0) << mixed.output;
    EXPECT_EQ(count(mixed.output, "intf=0, path="), 2) << mixed.output;
    EXPECT_EQ(count(mixed.output, "intf=1, path="), 2) << mixed.output;
}

TEST_F(EmulateScript, DfuUtilDownloadWritesTheImageAndUploadReadsItBack)
{
    const auto image = writeImage(71868);
    const Outcome download =
        emulate("--flash-out '" + path("flash.bin") + "' --transfer-log '" + path("log.txt")
                + "' -- dfu-util -a 0 -s 0x08000000 -D '" + path("image.bin") + "'");
    ASSERT_EQ(download.status, 0) << download.output;
    EXPECT_NE(download.output.find("File downloaded successfully"), std::string::npos);

    const auto flash = bytes(path("flash.bin"));
    ASSERT_EQ(flash.size(), 64u * 2048);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 71868, flash.end(), [](char c) { return c == '\xFF'; }));

    const std::string log = read(path("log.txt"));
    EXPECT_EQ(count(log, "bRequest=1(DFU_DNLOAD) wValue=2 "), 36) << "36 data blocks";
    // dfu-util opens the Korvel more than once: which open file sends the erase is its business.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("dev1 file[0-9]+ OUT bmRequestType=0x21 bRequest=1\\(DFU_DNLOAD\\) "
                                          "wValue=0 wIndex=0 wLength=5 result=ok length=5 data=4100000008")))
        << "the first page erase";

    const Outcome upload =
        emulate("--flash-in '" + path("flash.bin") + "' -- dfu-util -a 0 -s 0x08000000:71868 -U '"
                + path("readback.bin") + "'");
    ASSERT_EQ(upload.status, 0) << upload.output;
    EXPECT_EQ(bytes(path("readback.bin")), image);
}

TEST_F(EmulateScript, DfuUtilReportsAnInjectedStallInsteadOfSucceeding)
{
    writeImage(4096);
    const Outcome run =
        emulate("--fault stall:set-address -- dfu-util -a 0 -s 0x08000000 -D '" + path("image.bin") + "'");
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("LIBUSB_ERROR_PIPE"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("File downloaded successfully"), std::string::npos);
}

TEST_F(EmulateScript, DfuUtilsLeaveRequestResetsTheKorvelIntoItsBootLoader)
{
    // dfu-util ends a download with ":leave" by a download of no data; the Korvel jumps to the
    // address pointer, finds nothing to run (it is held in its boot loader) and comes back.
    const auto image = writeImage(4096);
    std::ofstream(path("leave.sh")) << R"steps(
dfu-util -a 0 -s 0x08000000:leave -D "$1"
echo "dfu-util: $?"
for _ in $(seq 100); do dfu-util -l 2>/dev/null | grep -q Found && break; sleep 0.05; done
echo "back: $(dfu-util -l 2>/dev/null | grep -c Found)"
)steps";
    const std::string command = "-- sh '" + path("leave.sh") + "' '" + path("image.bin") + "'";

    const Outcome run = emulate("--flash-out '" + path("flash.bin") + "' --transfer-log '" + path("log.txt")
                                + "' " + command);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Submitting leave request"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("dfu-util: 0\nback: 2\n"), std::string::npos) << run.output;
    const std::string log = read(path("log.txt"));
    EXPECT_NE(log.find("bRequest=1(DFU_DNLOAD) wValue=2 wIndex=0 wLength=0 result=ok length=0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("bRequest=3(DFU_GETSTATUS) wValue=0 wIndex=0 wLength=6 result=ok length=6 "
                       "data=000000000700 jump=0x08000000\n"),
              std::string::npos)
        << "dfuMANIFEST, and where it jumped";
    const auto flash = bytes(path("flash.bin"));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // The Korvel that left answers nothing more: whatever is answered after the jump comes
    // from the boot loader that started again.
    EXPECT_TRUE(answeredAfter(log, "jump=0x08000000")) << log;

    // The reset overtakes the status reply: dfu-util reports an error, and the Korvel comes back.
    const Outcome unanswered =
        emulate("--fault leave-unanswered --transfer-log '" + path("log.txt") + "' " + command);
    EXPECT_EQ(unanswered.status, 0) << unanswered.output;
    EXPECT_NE(unanswered.output.find("Error during download get_status"), std::string::npos)
        << unanswered.output;
    EXPECT_EQ(unanswered.output.find("dfu-util: 0\n"), std::string::npos) << unanswered.output;
    EXPECT_TRUE(answeredAfter(read(path("log.txt")), "result=no-device length=0 jump=0x08000000"));
}

TEST_F(EmulateScript, DevicesComeAndGoOnTime)
{
    // Generous gaps: the command only has to look before and after each moment, and a listing
    // may take over a second under ThreadSanitizer on a busy machine.
    const Outcome run = emulate("--devices 2 --plug-after 2500 --unplug-after 8000 -- sh -c "
                                "'dfu-util -l | grep -c Found; sleep 4; dfu-util -l | grep -c Found; "
                                "sleep 5; dfu-util -l | grep -c Found; true'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "0\n4\n0\n");
}

TEST_F(EmulateScript, ControlPipePlugsAndUnplugsOnCommand)
{
    // Each step waits until dfu-util sees the change (two alternate settings per Korvel), then
    // prints what it sees.
    std::ofstream(path("steps.sh")) << R"steps(
found() { dfu-util -l 2>/dev/null | grep -c Found; }
step() {
  echo "$1" > "$PIPE"
  for _ in $(seq 200); do [ "$(found)" = "$2" ] && break; sleep 0.05; done
  found
}
found
step "plug 2" 2
step "plug" 4
step "unplug 1" 2
echo "explode" > "$PIPE"
step "unplug" 0
step "plug 1" 2
)steps";
    const Outcome run = emulate("--devices 2 --fault absent --control '" + path("pipe") + "' -- env PIPE='"
                                + path("pipe") + "' sh '" + path("steps.sh") + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("--control: unknown command 'explode'"), std::string::npos) << run.output;
    std::string counts;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("--control") == std::string::npos)
            counts += line + "\n";
    EXPECT_EQ(counts, "0\n2\n4\n2\n0\n2\n");
    EXPECT_NE(access(path("pipe").c_str(), F_OK), 0) << "the runner removes the pipe it made";

    const Outcome bad = emulate("--control /nonexistent/dir/pipe -- true");
    EXPECT_EQ(bad.status, 125);
    EXPECT_NE(bad.output.find("--control: cannot make"), std::string::npos) << bad.output;
}

TEST_F(EmulateScript, AClientThatHasJustExitedDoesNotStopTheBusWhenAKorvelIsPlugged)
{
    // A client that ends leaves its event socket's name behind for a moment: a name that leads
    // nowhere stands for it, so the moment always comes.
    std::ofstream(path("plug.sh")) << R"steps(
ln -s "$UMOCKDEV_DIR/gone" "$UMOCKDEV_DIR/event999"
echo plug > "$PIPE"
for _ in $(seq 200); do [ "$(dfu-util -l 2>/dev/null | grep -c Found)" = 2 ] && break; sleep 0.05; done
dfu-util -l 2>/dev/null | grep -c Found
)steps";
    const Outcome run = emulate("--fault absent --control '" + path("pipe") + "' -- env PIPE='" + path("pipe")
                                + "' sh '" + path("plug.sh") + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "2\n");
}
