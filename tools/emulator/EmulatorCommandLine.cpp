/*
 * Turns the runner's arguments into a bus scenario, the file paths and the COMMAND to run. One
 * loop reads options up to "--" and gathers the settings common to the Korvels in a single
 * template, while shapes meant for one Korvel wait in a map. Checks that depend on the number of
 * devices come after the loop, so options may stand in any order. The finished template is then
 * copied once per Korvel and the individual shapes are laid over the copies. The first problem
 * found ends parsing with a message in error.
 */
#include "EmulatorCommandLine.h"

#include "DfuProtocol.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

namespace
{
// Names must match exactly, case included. Anything else gives nothing, and so does the empty
// name, which parse uses to reject a bad devK. prefix.
std::optional<DescriptorVariant> variant(const std::string& name)
{
    if (name == "standard")
        return DescriptorVariant::standard;
    if (name == "no-dfu-interface")
        return DescriptorVariant::noDfuInterface;
    if (name == "dfu-interface-1")
        return DescriptorVariant::dfuOnInterface1;
    if (name == "dfu-config-2")
        return DescriptorVariant::dfuInSecondConfig;
    return std::nullopt;
}
} // namespace

// A repeated option with a single value keeps the last one, while --fault adds to a list. The
// --flash-in file is read here; the paths of the other files are only stored. On success error is
// left as it was.
std::optional<EmulatorCommandLine> EmulatorCommandLine::parse(const std::vector<std::string>& arguments,
                                                              std::string& error)
{
    EmulatorCommandLine line;
    KorvelOptions korvel;
    // Defaults to one Korvel. The usage text states this default too, so the two have to change
    // together.
    std::uint32_t devices = 1;
    // Optional rather than 0 for absent, so that "--plug-after 0" still counts as given and adds
    // its fault.
    std::optional<std::uint32_t> plugAfter;
    std::optional<std::uint32_t> unplugAfter;
    // One day, 86,400,000 ms, which fits easily in 32 bits.
    constexpr std::uint32_t maxMs = 24u * 3600u * 1000u;
    std::map<std::uint32_t, DescriptorVariant> shapes; // per Korvel, from --descriptors devK.SHAPE

    std::size_t i = 0;
    for (; i < arguments.size(); ++i)
    {
        const std::string& option = arguments[i];
        if (option == "--")
        {
            // Steps past the "--" so that i is the index of COMMAND's first word. Later words are
            // never read as options, even when they begin with dashes.
            ++i;
            break;
        }
        if (option == "--help" || option == "-h")
        {
            // Returns before the check for a COMMAND, so help works without one. The scenario
            // holds no settings from the template at this point, so a caller has to look at help
            // before using the rest. A bad option standing before --help still fails first.
            line.help = true;
            return line;
        }
        // Handled ahead of the check for a following argument because, like help, it takes no
        // value.
        if (option == "--looks-real")
        {
            korvel.looksReal = true;
            continue;
        }
        // Every option that reaches this point takes a value, so one that stands last is an error
        // whether its name is known or not.
        if (i + 1 >= arguments.size())
        {
            error = "unknown option or missing value: " + option;
            return std::nullopt;
        }
        // Consumes the value here, and the loop's own increment then moves to the next option. The
        // value is taken whatever it looks like, even if it begins with dashes.
        const std::string& value = arguments[++i];
        std::optional<std::uint32_t> number;
        if (option == "--flash-in")
            line.flashIn = value;
        else if (option == "--flash-out")
            line.flashOut = value;
        else if (option == "--transfer-log")
            line.transferLog = value;
        else if (option == "--control")
            line.control = value;
        else if (option == "--layout")
            korvel.layout = value;
        else if (option == "--timing")
        {
            if (value != "fast" && value != "realistic")
            {
                error = "--timing takes fast or realistic";
                return std::nullopt;
            }
            korvel.timing = value == "fast" ? Timing::fast : Timing::realistic;
        }
        else if (option == "--descriptors")
        {
            // [devK.]SHAPE: every Korvel, or Korvel K only.
            std::string name = value;
            // 0 stands for every Korvel, since Korvels are numbered from 1.
            std::uint32_t device = 0;
            // For "dev2.dfu-config-2" the dot is at index 4, so the one character from index 3
            // gives K = 2 and the name becomes "dfu-config-2". A value without the prefix or
            // without a dot goes to variant unchanged.
            if (const auto dot = name.find('.'); name.rfind("dev", 0) == 0 && dot != std::string::npos)
            {
                // 127 only bounds the number; whether that Korvel exists is checked after the
                // loop, when the device count is final.
                const auto k = DfuProtocol::parseDecimal(name.substr(3, dot - 3), 127);
                device = k ? *k : 0;
                // A prefix with a bad number or with 0 empties the name, so variant refuses it.
                // Otherwise "dev0.standard" would pass as a setting for every Korvel.
                name = k && *k > 0 ? name.substr(dot + 1) : "";
            }
            const auto shape = variant(name);
            if (!shape)
            {
                error =
                    "--descriptors takes [devK.]standard, no-dfu-interface, dfu-interface-1 or dfu-config-2";
                return std::nullopt;
            }
            // A shape for one Korvel is kept apart from the template, so it wins over a general
            // --descriptors whether that comes before or after it.
            if (device == 0)
                korvel.descriptors = *shape;
            else
                shapes[device] = *shape;
        }
        else if (option == "--devices" && (number = DfuProtocol::parseDecimal(value, 16)))
            devices = *number;
        else if (option == "--extra-devices" && (number = DfuProtocol::parseDecimal(value, 100)))
            line.scenario.unrelatedDevices = static_cast<int>(*number);
        else if (option == "--plug-after" && (number = DfuProtocol::parseDecimal(value, maxMs)))
            plugAfter = number;
        else if (option == "--unplug-after" && (number = DfuProtocol::parseDecimal(value, maxMs)))
            unplugAfter = number;
        else if (option == "--fault")
        {
            std::string why;
            // Parsed at once, so that the message can quote the faulty text along with the reason.
            // Faults keep their order on the command line.
            const auto fault = Fault::parse(value, why);
            if (!fault)
            {
                error = "--fault " + value + ": " + why;
                return std::nullopt;
            }
            korvel.faults.push_back(*fault);
        }
        else
        {
            // Numeric options parse their value as part of the else-if condition, so a bad or too
            // large number, such as "--devices 17", falls through to here just as an unknown name
            // does. Hence the message covers both cases.
            error = "unknown option or bad value: " + option + " " + value;
            return std::nullopt;
        }
    }
    // Without a "--" the loop ends with i at the size of the arguments, which leaves the command
    // empty and leads to the same error as a "--" with nothing after it.
    line.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    if (line.command.empty())
    {
        error = "no COMMAND given after --";
        return std::nullopt;
    }
    if (devices + static_cast<std::uint32_t>(line.scenario.unrelatedDevices) > 120)
    {
        error = "too many devices for one bus";
        return std::nullopt;
    }

    // Waits until the loop is over because --devices may follow the --fault that names a Korvel.
    for (const auto& fault : korvel.faults)
        if (fault.device > static_cast<int>(devices))
        {
            error = "a fault names Korvel " + std::to_string(fault.device) + " but there are only "
                    + std::to_string(devices);
            return std::nullopt;
        }
    // --plug-after and --unplug-after are shorthand for faults. They join the template's list
    // after those from --fault and, with the template, reach each Korvel.
    if (plugAfter)
    {
        Fault plug;
        plug.kind = Fault::Kind::plugAt;
        plug.milliseconds = *plugAfter;
        korvel.faults.push_back(plug);
    }
    if (unplugAfter)
    {
        Fault unplug;
        unplug.kind = Fault::Kind::unplugAt;
        unplug.milliseconds = *unplugAfter;
        korvel.faults.push_back(unplug);
    }
    // Must come before the template is copied, so that one read of the file serves every Korvel.
    // Binary mode keeps the bytes as they are; an empty path means no image was asked for.
    if (!line.flashIn.empty())
    {
        std::ifstream in(line.flashIn, std::ios::binary);
        if (!in)
        {
            error = "cannot read --flash-in " + line.flashIn;
            return std::nullopt;
        }
        korvel.flashImage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Changes to korvel after this line would reach no device, so the faults, the flash image and
    // the common settings have to be complete by now.
    line.scenario.korvels.assign(devices, korvel);
    for (const auto& [device, shape] : shapes)
    {
        // Guards the index below. With --devices 2, "dev2.SHAPE" changes element 1, while
        // "dev3.SHAPE" is refused instead of writing past the end. Device 0 never gets into the
        // map, so device - 1 cannot wrap.
        if (device > devices)
        {
            error = "--descriptors names Korvel " + std::to_string(device) + " but there are only "
                    + std::to_string(devices);
            return std::nullopt;
        }
        line.scenario.korvels[device - 1].descriptors = shape;
    }
    return line;
}

// The raw string is returned exactly as laid out here, line breaks and indentation included, and
// it ends at the first closing parenthesis followed by a double quote, so the text must not
// contain that pair. Option names, shapes and defaults are written by hand and have to be kept in
// step with parse.
std::string EmulatorCommandLine::usage()
{
    return R"(Usage: scripts/emulate [OPTIONS] -- COMMAND [ARGS...]

Runs COMMAND on an emulated USB bus that holds emulated Korvels in their STM32 boot loader
(USB DFU 1.1 with the DfuSe extensions, 0483:df11), and exits with COMMAND's exit status.
COMMAND reaches the devices through the real libusb (umockdev's preload stands in for /sys
and /dev/bus/usb). Nothing but COMMAND and its children sees the emulated bus.

Options:
  --devices N             Korvels on the bus (default 1); each has its own flash
  --extra-devices N       unrelated devices of another vendor on the bus (default 0)
  --plug-after MS         plug the Korvels MS milliseconds after COMMAND starts, not at once
  --unplug-after MS       unplug the Korvels MS milliseconds after COMMAND starts
  --layout TEXT           the alternate setting 0 string (the DfuSe memory layout), sent as it
                          is; default "@Internal Flash  /0x08000000/064*0002Kg". The flash takes
                          its geometry from it when it parses (its regions at their addresses,
                          erased one sector of the region's size at a time; a size with no
                          multiplier before the type letter is in bytes, as an L0 writes it),
                          else 64 x 2 KB at 0x08000000. Sectors of a type that allows no erase
                          or no write (e.g. 'a', read-only) refuse it and keep their bytes
  --timing fast|realistic fast (default): erase and write finish at once, bwPollTimeout 0;
                          realistic: page erase ~30 ms, ~55 ms per 2 KB written, bwPollTimeout
                          reported to match, and a status request that comes early still sees
                          dfuDNBUSY (or stalls: early-status-stalls)
  --flash-in FILE         start every Korvel's flash with FILE's bytes (at the flash start;
                          the rest erased, 0xFF)
  --flash-out FILE        when COMMAND has ended, write Korvel 1's whole flash to FILE (Korvel K
                          to FILE.K when there are several)
  --transfer-log FILE     one line per control transfer: time (ms since start), device, the
                          open file of its node that sent it (file1, file2, ... in the order
                          they first reach it: one per program or handle), direction,
                          bmRequestType, bRequest, wValue, wIndex, wLength, result, data length
                          and the first data bytes; jump=ADDRESS on the status request after
                          which the Korvel leaves for its address pointer. One line per claim or
                          release of an interface, e.g. "... dev1 file2 CLAIMINTERFACE
                          interface=0 result=EBUSY": a claim of an interface that another file
                          holds fails, as Linux refuses it
  --descriptors [devK.]SHAPE
                          the descriptors of every Korvel, or of Korvel K (repeatable):
                          standard (default) | no-dfu-interface (0483:df11 without a DFU
                          interface) | dfu-interface-1 (DFU on interface 1) | dfu-config-2 (DFU
                          only in the second configuration, which is not the active one)
  --looks-real            the Korvels present exactly the descriptors of a real boot loader,
                          without the marker by which a test build of the updater (one that
                          carries the stand-in firmware) tells an emulated Korvel from a real one
                          and agrees to update it
  --fault FAULT           inject a fault; repeatable (grammar below)
  --control FIFO          plug and unplug on command: each line written to the named pipe FIFO
                          (made if missing, removed at the end if made) is "plug [K]" or
                          "unplug [K]", Korvel K or, without K, every Korvel; it takes effect a
                          moment later. With --fault absent a Korvel starts off the bus
  -h, --help              this text

The emulated boot loader carries out a download on the status request that follows it
(dfuDNBUSY, then dfuDNLOAD-IDLE). Writing over bytes that are not erased ends in dfuERROR
with errPROG, an address outside flash with errTARGET, erasing a page that the layout does not
let the host erase with errTARGET, writing to one it does not let the host write with errWRITE;
a request that DFU 1.1 does not allow in the current state stalls and leaves dfuERROR
(errSTALLEDPKT) behind. A download of no data (block 2 in dfuIDLE, or any block in
dfuDNLOAD-IDLE) is DfuSe's leave request: the next status reports dfuMANIFEST and the Korvel
jumps to its address pointer (the transfer log says where); held in its boot loader, it
resets: it leaves the bus and comes back 0.2 s later as a fresh boot loader. A Korvel that
leaves the bus by itself answers no request from that moment on. Flash outlives unplugging;
each plugging starts the boot loader afresh (in dfuIDLE unless a start: fault says otherwise)
at the next free device address, which wraps round after 127.

The runner builds nothing: build it with scripts/build (e.g. scripts/build build Debug).
scripts/emulate looks for it in $KORVEL_EMULATOR, in --build-dir DIR, and then in
build/test, build/release and build.

)";
}
