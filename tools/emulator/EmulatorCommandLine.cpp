#include "EmulatorCommandLine.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace
{
std::optional<std::uint32_t> count(const std::string& text, std::uint32_t limit)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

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

std::optional<EmulatorCommandLine> EmulatorCommandLine::parse(const std::vector<std::string>& arguments,
                                                              std::string& error)
{
    EmulatorCommandLine line;
    KorvelOptions korvel;
    std::uint32_t devices = 1;
    std::optional<std::uint32_t> plugAfter;
    std::optional<std::uint32_t> unplugAfter;
    constexpr std::uint32_t maxMs = 24u * 3600u * 1000u;

    std::size_t i = 0;
    for (; i < arguments.size(); ++i)
    {
        const std::string& option = arguments[i];
        if (option == "--")
        {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h")
        {
            line.help = true;
            return line;
        }
        if (i + 1 >= arguments.size())
        {
            error = "unknown option or missing value: " + option;
            return std::nullopt;
        }
        const std::string& value = arguments[++i];
        std::optional<std::uint32_t> number;
        if (option == "--flash-in")
            line.flashIn = value;
        else if (option == "--flash-out")
            line.flashOut = value;
        else if (option == "--transfer-log")
            line.transferLog = value;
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
            const auto shape = variant(value);
            if (!shape)
            {
                error = "--descriptors takes standard, no-dfu-interface, dfu-interface-1 or dfu-config-2";
                return std::nullopt;
            }
            korvel.descriptors = *shape;
        }
        else if (option == "--devices" && (number = count(value, 16)))
            devices = *number;
        else if (option == "--extra-devices" && (number = count(value, 100)))
            line.scenario.unrelatedDevices = static_cast<int>(*number);
        else if (option == "--plug-after" && (number = count(value, maxMs)))
            plugAfter = number;
        else if (option == "--unplug-after" && (number = count(value, maxMs)))
            unplugAfter = number;
        else if (option == "--fault")
        {
            std::string why;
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
            error = "unknown option or bad value: " + option + " " + value;
            return std::nullopt;
        }
    }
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

    for (const auto& fault : korvel.faults)
        if (fault.device > static_cast<int>(devices))
        {
            error = "a fault names Korvel " + std::to_string(fault.device) + " but there are only "
                    + std::to_string(devices);
            return std::nullopt;
        }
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
    line.scenario.korvels.assign(devices, korvel);
    return line;
}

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
                          its geometry from it when it parses, else 64 x 2 KB at 0x08000000
  --timing fast|realistic fast (default): erase and write finish at once, bwPollTimeout 0;
                          realistic: page erase ~30 ms, ~55 ms per 2 KB written, bwPollTimeout
                          reported to match, and a status request that comes early still sees
                          dfuDNBUSY
  --flash-in FILE         start every Korvel's flash with FILE's bytes (at the flash start;
                          the rest erased, 0xFF)
  --flash-out FILE        when COMMAND has ended, write Korvel 1's whole flash to FILE (Korvel K
                          to FILE.K when there are several)
  --transfer-log FILE     one line per control transfer: time (ms since start), device,
                          direction, bmRequestType, bRequest, wValue, wIndex, wLength, result,
                          data length and the first data bytes
  --descriptors SHAPE     standard (default) | no-dfu-interface (0483:df11 without a DFU
                          interface) | dfu-interface-1 (DFU on interface 1) | dfu-config-2 (DFU
                          only in the second configuration)
  --fault SPEC            inject a fault; repeatable (grammar below)
  -h, --help              this text

The runner builds nothing: build it with scripts/build (e.g. scripts/build build Debug).
scripts/emulate looks for it in $KORVEL_EMULATOR, in --build-dir DIR, and then in
build/test, build/release and build.

)";
}
