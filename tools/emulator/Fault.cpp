/*
 * Turns one fault text into a Fault and prints the grammar of such texts from the same tables.
 * Fault::parse takes off an optional devK. prefix, cuts the rest at the first ':' or '@' into a
 * name and its remainder, looks up the name's row in kindRows and hands the remainder to the
 * parser of that row's form. The form parsers fill the Fault they are given and return false with
 * the reason in `error` when the text does not fit; parse then drops the half-filled Fault.
 * Fault::grammar builds its lists from the tables that the parsers search, so names and help stay
 * together.
 */
#include "Fault.h"

#include "DfuProtocol.h"

#include <algorithm>
#include <sstream>

namespace
{
using Kind = Fault::Kind;
using Request = Fault::Request;
using Operation = Fault::Operation;

// How a kind's text goes on after its name.
enum class Form
{
    plain,         // NAME
    milliseconds,  // NAME:MS
    target,        // NAME:TARGET
    statusRequest, // NAME[WHEN] or NAME:TARGET, a status request either way
    operation,     // NAME[:OP][WHEN]
    errorStatus,   // NAME:STATUS[:OP][WHEN]
    startState,    // NAME:STATE[:STATUS]
    atOpen         // NAME:open, beside a row of the same NAME in another form
};

// One fault kind for both parser and help. A name may have one atOpen row beside one row of
// another form; findKind would not reach a second row of another form.
struct KindRow
{
    const char* name;
    Kind kind;
    Form form;
    const char* meaning;
    // Read for the milliseconds form only, so a new row of that form has to set it.
    std::uint32_t limit = 0; // the largest MS a milliseconds form takes
};

// A word of the grammar with its enumerator. A null meaning puts the word into the run-on list of
// the help.
template <typename T> struct NameRow
{
    const char* name;
    T value;
    const char* meaning = nullptr;
};

struct ExampleRow
{
    const char* text;
    const char* meaning;
};

// 86,400,000, which fits the 32 bits of Fault::milliseconds.
constexpr std::uint32_t oneDayMs = 24u * 3600u * 1000u;
constexpr std::uint32_t largestPollTimeout = 0xFFFFFF; // bwPollTimeout has three bytes

// Every fault kind, once: the parser reads its form, the help prints its syntax and meaning.
const KindRow kindRows[] = {
    {"stall", Kind::stall, Form::target,
     "the request stalls (libusb: LIBUSB_ERROR_PIPE); a stalled DFU request also moves the device to "
     "dfuERROR with errSTALLEDPKT"},
    {"hang", Kind::hang, Form::target,
     "the request is never answered (libusb: LIBUSB_ERROR_TIMEOUT, or waits for ever without a time-out)"},
    {"unplug", Kind::unplug, Form::target,
     "the device leaves the bus while that request is in flight (libusb: LIBUSB_ERROR_NO_DEVICE)"},
    {"unplug-after", Kind::unplugAfter, Form::target,
     "the device leaves the bus right after answering that request: no later request is answered"},
    {"plug", Kind::plug, Form::target,
     "the device is absent at start and is plugged once the bus has answered that request (the bus counts "
     "the requests of all its devices together, from its start)"},
    {"plug-at", Kind::plugAt, Form::milliseconds,
     "the device is absent at start and is plugged MS milliseconds after start", oneDayMs},
    {"unplug-at", Kind::unplugAt, Form::milliseconds, "the device is unplugged MS milliseconds after start",
     oneDayMs},
    {"absent", Kind::absent, Form::plain,
     "the device is absent at start until plugged on command (the runner's --control, or the test "
     "fixture's plug())"},
    {"short-status", Kind::shortStatus, Form::statusRequest,
     "that DFU_GETSTATUS is answered with only 3 bytes; short-status@N is short for "
     "short-status:getstatus@N, and a TARGET must be a getstatus"},
    {"error", Kind::errorStatus, Form::errorStatus,
     "that download operation ends in dfuERROR with STATUS instead of its own result (nothing is erased "
     "or written)"},
    {"stuck-busy", Kind::stuckBusy, Form::operation,
     "that download operation never finishes: dfuDNBUSY for ever"},
    {"start", Kind::startState, Form::startState,
     "the DFU state the device is in when it is plugged; in dfuERROR, with STATUS (default errUNKNOWN), "
     "e.g. start:dfuERROR:errFIRMWARE as boot loaders are often found after a reset"},
    {"poll-timeout", Kind::pollTimeout, Form::milliseconds,
     "every status reply reports bwPollTimeout MS (0 to 16777215); with --timing realistic and MS below "
     "the flash times, a device whose poll time-out is shorter than its erases and writes take",
     largestPollTimeout},
    {"early-status-stalls", Kind::earlyStatusStalls, Form::plain,
     "a status request that comes while an erase or write still runs (with --timing realistic) stalls; "
     "the operation goes on and a later status request reports its outcome"},
    {"leave-unanswered", Kind::leaveUnanswered, Form::plain,
     "the status request that reports the leave (dfuMANIFEST, after a download of no data) is never "
     "answered: the Korvel resets with it in flight (libusb: LIBUSB_ERROR_NO_DEVICE)"},
    {"leave-stalls", Kind::leaveStalls, Form::plain,
     "that status request stalls; the Korvel resets all the same"},
    {"claim-busy", Kind::claimBusy, Form::plain,
     "claiming the interface fails with EBUSY (LIBUSB_ERROR_BUSY)"},
    {"set-interface-fails", Kind::setInterfaceFails, Form::plain,
     "selecting an alternate setting fails (LIBUSB_ERROR_OTHER)"},
    {"open-denied", Kind::openDenied, Form::plain,
     "opening the device fails with EACCES (LIBUSB_ERROR_ACCESS)"},
    {"unplug", Kind::unplugAtOpen, Form::atOpen,
     "the Korvel leaves the bus when the host opens its device node (libusb_open: LIBUSB_ERROR_NO_DEVICE); "
     "the bus still lists it, as a host does until it has seen the Korvel go"},
    {"never-idle", Kind::neverIdle, Form::plain,
     "the boot loader accepts DFU_CLRSTATUS and DFU_ABORT but stays in the state it is in (use with "
     "start:dfuERROR:errFIRMWARE or start:dfuDNLOAD-IDLE)"},
};

// "any" is in this table and in operationRows. parseTarget searches this one first, so stall:any
// acts on every control request, not just on downloads that carry an operation.
const NameRow<Request> requestRows[] = {
    {"detach", Request::detach},
    {"dnload", Request::dnload},
    {"upload", Request::upload},
    {"getstatus", Request::getstatus},
    {"clrstatus", Request::clrstatus},
    {"getstate", Request::getstate},
    {"abort", Request::abort},
    {"get-descriptor", Request::getDescriptor, "any standard GET_DESCRIPTOR"},
    {"layout-string", Request::layoutString, "GET_DESCRIPTOR of the alternate setting 0 layout string"},
    {"any", Request::any, "every control request"},
};

// Searched alone for the OP of error and stuck-busy and for the origin after "-after:"; request
// names are refused there.
const NameRow<Operation> operationRows[] = {
    {"command", Operation::command, "every DfuSe command: a download with block number 0"},
    {"set-address", Operation::setAddress, "command 0x21 with an address"},
    {"erase", Operation::erase, "command 0x41 with an address: one page"},
    {"mass-erase", Operation::massErase, "command 0x41 alone"},
    {"block", Operation::block, "a data block: a download of data with block number 2 or more"},
    {"any", Operation::any,
     "every command and data block: the default OP of error and stuck-busy; in a TARGET, any before "
     "-after: is the request"},
};

// Fault::examples hands out these texts as well as the help, so each has to be a complete fault
// text without placeholders.
const ExampleRow exampleRows[] = {
    {"stall:getstatus", "the first status request after plugging stalls"},
    {"stall:layout-string", "reading the layout string stalls"},
    {"stall:block@5", "the download of the 5th data block stalls"},
    {"unplug:erase@10", "the Korvel leaves the bus while the 10th page erase command is sent"},
    {"stall:getstatus@2-after:erase@1", "the second status request after the first page erase stalls"},
    {"unplug-after:getstatus-after:block@36", "the Korvel leaves right after reporting the 36th block busy"},
    {"hang:any@1+-after:block@11", "nothing after the 11th block's download is answered"},
    {"stuck-busy:erase@3", "the 3rd page erase never ends"},
    {"error:errWRITE:block@5", "writing the 5th block fails with errWRITE"},
    {"dev2.plug:set-address@3", "Korvel 2 arrives once the bus has taken the 3rd set-address command"},
    {"stall:dnload@46", "the 46th download request stalls, whatever it carries"},
    {"start:dfuERROR:errFIRMWARE", "the Korvel starts in dfuERROR with errFIRMWARE"},
    {"unplug:open", "the Korvel is gone when the host opens it"},
    {"dev2.plug-at:1500", "Korvel 2 arrives 1.5 s after start"},
};

constexpr std::size_t helpWidth = 100;
constexpr std::size_t syntaxColumn = 4;
// A lead that leaves no blank before this column gets a line of its own: REQ[WHEN]-after:OP[@N]
// with its 11 characters of lead-in has 33, so its meaning starts on the next line.
constexpr std::size_t meaningColumn = 32;
// Wide enough for the longest example: 37 characters, 4 of indent and a blank make 42.
constexpr std::size_t exampleMeaningColumn = 44;

// Exact, case-sensitive search; null when no row has the name, as for an empty name. The pointer
// leads into the static table and stays valid.
template <typename T, std::size_t N>
const NameRow<T>* findName(const NameRow<T> (&rows)[N], const std::string& name)
{
    for (const auto& row : rows)
        if (name == row.name)
            return &row;
    return nullptr;
}

template <typename Rows> std::string namesOf(const Rows& rows)
{
    std::string names;
    for (const auto& row : rows)
    {
        // A name with rows in two forms is listed once.
        const std::string name = row.name;
        // Both sides are wrapped in separators so that only a whole name counts as listed. Without
        // them "plug" would be found inside "unplug" and left out of the list.
        if ((", " + names + ", ").find(", " + name + ", ") == std::string::npos)
            names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// Used by the help and by error messages, so both show the same syntax. A new Form needs a case
// here and in parseRest.
std::string syntaxOf(const KindRow& row)
{
    const std::string name = row.name;
    switch (row.form)
    {
    case Form::plain:
        return name;
    case Form::milliseconds:
        return name + ":MS";
    case Form::target:
        return name + ":TARGET";
    case Form::statusRequest:
        return name + "[WHEN|:TARGET]";
    case Form::operation:
        return name + "[:OP][WHEN]";
    case Form::errorStatus:
        return name + ":STATUS[:OP][WHEN]";
    case Form::startState:
        return name + ":STATE[:STATUS]";
    case Form::atOpen:
        return name + ":open";
    }
    return name;
}

// --- Parsing ---------------------------------------------------------------------------------

// The row of NAME: its NAME:open row when that is the whole text, else its row in another form.
const KindRow* findKind(const std::string& name, const std::string& rest)
{
    const KindRow* found = nullptr;
    for (const auto& row : kindRows)
    {
        if (name != row.name)
            continue;
        // Returns at once although the "unplug" row of the target form was met earlier. The whole
        // remainder must match: unplug:open@2 falls to the target form, which then reports 'open'
        // as an unknown request.
        if (row.form == Form::atOpen && rest == ":open")
            return &row;
        if (row.form != Form::atOpen && found == nullptr)
            found = &row;
    }
    // Null when no row has the name, or when its rows are all atOpen and the remainder is
    // something else.
    return found;
}

// "" (the first), "@N" or "@N+".
bool parseWhen(const std::string& text, Fault::Occurrence& which, std::string& error)
{
    // Leaves `which` as it came, so callers pass one that still holds its defaults: the first, and
    // not the later ones.
    if (text.empty())
        return true;
    // Drops the first character unseen; the test for '@' follows below, together with that of the
    // count. "@10+" gives "10" here with andLater set, hence nth 10.
    std::string count = text.substr(1);
    if (!count.empty() && count.back() == '+')
    {
        which.andLater = true;
        count.pop_back();
    }
    const auto n = DfuProtocol::parseDecimal(count, 0xFFFFFFFFu);
    // Counts start at 1, so "@0" would name an occurrence that does not exist.
    if (text[0] != '@' || !n || *n == 0)
    {
        error = "expected a count of 1 or more after '@'";
        return false;
    }
    which.nth = *n;
    return true;
}

// Splits "NAME@..." into NAME and "@...".
std::pair<std::string, std::string> splitWhen(const std::string& text)
{
    // The '@' stays with the second part, so that parseWhen can tell a missing WHEN from an empty
    // one: "erase" gives "" (the first), "erase@" gives "@", which has no count.
    const auto at = text.find('@');
    if (at == std::string::npos)
        return {text, ""};
    return {text.substr(0, at), text.substr(at)};
}

// Writes `operation` only when the name is known; the message lists the names that are.
bool parseOperation(const std::string& name, Operation& operation, std::string& error)
{
    const auto* row = findName(operationRows, name);
    if (row == nullptr)
    {
        error = "unknown operation '" + name + "' (expected one of " + namesOf(operationRows) + ")";
        return false;
    }
    operation = row->value;
    return true;
}

// OP[WHEN], or WHEN alone for every operation.
bool parseOperationTarget(const std::string& text, Fault::Target& target, std::string& error)
{
    const auto [name, when] = splitWhen(text);
    // An empty name skips the lookup and leaves the default, Operation::any: "@3" is the third
    // operation of any kind. With both parts wrong, the name is the one reported.
    return (name.empty() || parseOperation(name, target.operation, error))
           && parseWhen(when, target.which, error);
}

// OP[@N] after "-after:".
bool parseOrigin(const std::string& text, Fault::Target& target, std::string& error)
{
    const auto [name, when] = splitWhen(text);
    Fault::Target::Origin origin;
    Fault::Occurrence which;
    // Unlike in parseOperationTarget, an empty name is an error here: the origin has to name its
    // operation, if only "any".
    if (!parseOperation(name, origin.operation, error) || !parseWhen(when, which, error))
        return false;
    // parseWhen accepts "@N+" for every caller, but counting needs one starting point, so the '+'
    // is refused here.
    if (which.andLater)
    {
        error = "'-after:' counts from one operation: OP@N, without '+'";
        return false;
    }
    origin.nth = which.nth;
    // Set last, once every part has proved good, because the presence of `after` is what makes a
    // target relative.
    target.after = origin;
    return true;
}

// REQ[WHEN] | OP[WHEN] | REQ[WHEN]-after:OP[@N]
bool parseTarget(const std::string& text, Fault::Target& target, std::string& error)
{
    static const std::string afterMark = "-after:";
    // Worked through for getstatus@2-after:erase@1: the mark is at 11, the part before it gives
    // "getstatus" and "@2", and parseOrigin gets the text from 18 on, "erase@1".
    const auto after = text.find(afterMark);
    const bool relative = after != std::string::npos;
    // The origin is cut off before the split at '@'. Otherwise getstatus-after:erase@1 would yield
    // the name "getstatus-after:erase". Without a mark, `after` is npos and the whole text is
    // taken.
    const auto [name, when] = splitWhen(text.substr(0, after));
    if (!parseWhen(when, target.which, error))
        return false;
    const auto* request = findName(requestRows, name);
    // An operation name is taken only without an origin: block@5-after:erase ends in the error
    // below, whose list then leaves the operations out. `request` stays unset, which marks the
    // target as an operation.
    if (request == nullptr && !relative && findName(operationRows, name) != nullptr)
        return parseOperation(name, target.operation, error);
    if (request == nullptr)
    {
        error = "unknown request '" + name + "' (expected a request: " + namesOf(requestRows)
                + (relative ? "" : "; or an operation: " + namesOf(operationRows)) + ")";
        return false;
    }
    target.request = request->value;
    return !relative || parseOrigin(text.substr(after + afterMark.size()), target, error);
}

// The parsers of the forms get what follows the kind's name: "", ":ARGUMENT..." or "@...".

bool parseMilliseconds(const KindRow& row, const std::string& rest, Fault& fault, std::string& error)
{
    // The empty test comes first so that rest[0] is not read from an empty text. In plug-at:1500
    // the remainder is ":1500" and the number 1500.
    const auto ms =
        rest.empty() || rest[0] != ':' ? std::nullopt : DfuProtocol::parseDecimal(rest.substr(1), row.limit);
    if (!ms)
    {
        error = "'" + std::string(row.name) + "' takes a number of milliseconds up to "
                + std::to_string(row.limit) + " and no '@'";
        return false;
    }
    fault.milliseconds = *ms;
    return true;
}

bool parseStatusRequest(const std::string& rest, Fault& fault, std::string& error)
{
    // The short form sets the request itself: short-status@2 fills the same target as
    // short-status:getstatus@2.
    if (rest.empty() || rest[0] == '@')
    {
        fault.target.request = Request::getstatus;
        return parseWhen(rest, fault.target.which, error);
    }
    if (!parseTarget(rest.substr(1), fault.target, error))
        return false;
    // Refuses operations too: they leave `request` empty, which compares unequal to getstatus.
    // "any" is refused as well, although it covers status requests.
    if (fault.target.request != Request::getstatus)
    {
        error =
            "only a status reply can be short: the TARGET is getstatus[WHEN] or getstatus[WHEN]-after:OP@N";
        return false;
    }
    return true;
}

bool parseOperationForm(const KindRow& row, const std::string& rest, Fault& fault, std::string& error)
{
    // A lone ':' would otherwise pass as an empty OP with an empty WHEN and mean the same as no
    // argument at all.
    if (rest == ":")
    {
        error = "'" + std::string(row.name) + "' takes " + syntaxOf(row);
        return false;
    }
    // A remainder starts with ':' or '@' when it is not empty, so just the ':' has to go:
    // ":erase@3" becomes "erase@3", while "@3" stays whole and counts every operation.
    return parseOperationTarget(rest.empty() || rest[0] == '@' ? rest : rest.substr(1), fault.target, error);
}

bool parseErrorStatus(const std::string& rest, Fault& fault, std::string& error)
{
    const bool hasArgument = !rest.empty() && rest[0] == ':';
    // WHEN is split off first, so that it may follow either the status or the OP.
    // ":errWRITE:block@5" gives the argument "errWRITE:block" and "@5"; ":errWRITE@5" gives
    // "errWRITE" and "@5".
    const auto [argument, when] = splitWhen(hasArgument ? rest.substr(1) : "");
    const auto colon = argument.find(':');
    const std::string statusText = argument.substr(0, colon);
    const auto status = DfuProtocol::parseStatus(statusText);
    // OK is a known status but no error, so it is refused along with unknown ones.
    if (!hasArgument || !status || *status == DfuProtocol::OK)
    {
        error = "unknown DFU error status '" + statusText
                + "' (expected errTARGET ... errSTALLEDPKT or 1 to 255)";
        return false;
    }
    fault.value = *status;
    const std::string operation = colon == std::string::npos ? "" : argument.substr(colon + 1);
    // Tells error:errWRITE: from error:errWRITE. The second has no OP and means every operation;
    // the first is taken for an unfinished text.
    if (colon != std::string::npos && operation.empty())
    {
        error = "an empty OP after the status";
        return false;
    }
    // Puts OP and WHEN together again for the common parser: "block" and "@5" become "block@5".
    // Without an OP, "@5" alone is the fifth operation of any kind.
    return parseOperationTarget(operation + when, fault.target, error);
}

bool parseStartState(const std::string& rest, Fault& fault, std::string& error)
{
    // An '@' anywhere makes the argument count as missing, since a start state is no event to be
    // counted. The message then quotes an empty state name.
    const bool hasArgument = !rest.empty() && rest[0] == ':' && rest.find('@') == std::string::npos;
    const std::string argument = hasArgument ? rest.substr(1) : "";
    const auto colon = argument.find(':');
    const std::string stateText = argument.substr(0, colon);
    const auto state = DfuProtocol::parseState(stateText);
    if (!hasArgument || !state || *state > DfuProtocol::dfuERROR)
    {
        error =
            "unknown DFU state '" + stateText + "' (expected appIDLE ... dfuERROR or 0 to 10, and no '@')";
        return false;
    }
    fault.value = *state;
    // startStatus stays 0, which stands for the default status in dfuERROR.
    if (colon == std::string::npos)
        return true;
    // Only dfuERROR carries a status other than OK.
    const auto status = DfuProtocol::parseStatus(argument.substr(colon + 1));
    // As 0 (OK) is refused, a startStatus of 0 keeps its one meaning, no status given.
    // start:dfuERROR:errFIRMWARE passes; start:dfuIDLE:errFIRMWARE does not, because of its state.
    if (*state != DfuProtocol::dfuERROR || !status || *status == DfuProtocol::OK)
    {
        error =
            "a start status goes with dfuERROR only and is an error status (errTARGET ... errSTALLEDPKT or "
            "1 to 255)";
        return false;
    }
    fault.startStatus = *status;
    return true;
}

// Picks the parser by the row's form. The plain and target forms are checked here, the others in
// their own functions.
bool parseRest(const KindRow& row, const std::string& rest, Fault& fault, std::string& error)
{
    switch (row.form)
    {
    case Form::plain:
        if (!rest.empty())
            error = "'" + std::string(row.name) + "' takes no argument and no '@'";
        return rest.empty();
    case Form::milliseconds:
        return parseMilliseconds(row, rest, fault, error);
    case Form::target:
        // The size test catches both "stall" and "stall:", and keeps rest[0] from being read in an
        // empty text; the second test catches "stall@2".
        if (rest.size() < 2 || rest[0] != ':')
        {
            error = "'" + std::string(row.name) + "' takes a TARGET: " + syntaxOf(row);
            return false;
        }
        return parseTarget(rest.substr(1), fault.target, error);
    case Form::statusRequest:
        return parseStatusRequest(rest, fault, error);
    case Form::operation:
        return parseOperationForm(row, rest, fault, error);
    case Form::errorStatus:
        return parseErrorStatus(rest, fault, error);
    case Form::startState:
        return parseStartState(rest, fault, error);
    case Form::atOpen:
        // True whenever it is reached through Fault::parse, as findKind returns an atOpen row for
        // this remainder only.
        return rest == ":open";
    }
    return false;
}

// --- Help --------------------------------------------------------------------------------------

std::vector<std::string> wordsOf(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// LEAD, then UNITS separated by blanks from column `indent` on, in lines no wider than the help
// that go on from column `hanging`. LEAD takes a line of its own when it reaches into `indent`.
std::string wrap(const std::string& lead, std::size_t indent, const std::vector<std::string>& units,
                 std::size_t hanging)
{
    std::string text;
    std::string line = lead;
    // Decides where the first unit goes: beside the lead when it fits, else on a new line that
    // starts with `indent` blanks. The lead's padding is cut off before it is printed alone.
    if (lead.size() > indent)
    {
        text += lead.substr(0, lead.find_last_not_of(' ') + 1) + "\n";
        line.clear();
    }
    line.resize(indent, ' ');
    // Tells whether the line holds a unit yet; a lead or indentation does not count.
    bool lineEmpty = true;
    for (const auto& unit : units)
    {
        // The 1 is the blank between units. The first unit of a line is placed whatever its
        // length, so one wider than the help sticks out and is not split.
        if (!lineEmpty && line.size() + 1 + unit.size() > helpWidth)
        {
            text += line + "\n";
            line.assign(hanging, ' ');
            lineEmpty = true;
        }
        line += (lineEmpty ? "" : " ") + unit;
        lineEmpty = false;
    }
    return text + line + "\n";
}

// The same for a text after a lead of its own, with at least one blank between them.
std::string column(const std::string& lead, std::size_t indent, const std::string& text)
{
    // The added blank counts towards the lead's width: 31 characters still fit before column 32,
    // while 32 take their own line. An empty lead stays empty, so its text starts right at
    // `indent`.
    return wrap(lead.empty() ? lead : lead + " ", indent, wordsOf(text), indent);
}

// "  LABEL  = " of a list of alternatives; an alternative's "| " goes under the "=".
std::string listLead(const std::string& label)
{
    // Labels may have up to 7 characters; a longer one would make the unsigned subtraction wrap
    // around. "OP" gets 5 blanks and "STATUS" one.
    return "  " + label + std::string(7 - label.size(), ' ') + "= ";
}
// Both columns follow from listLead: 2 blanks, 7 for the padded label and "= " make 11, with the
// '=' at 9. They have to change together with it.
constexpr std::size_t listIndent = 11;
constexpr std::size_t alternativeIndent = 9;

// The names without a meaning run on from the "="; those with one each take a line.
template <typename Rows> std::string alternatives(const std::string& label, const Rows& rows)
{
    std::vector<std::string> plainNames;
    std::size_t width = 0;
    for (const auto& row : rows)
    {
        // The bar is part of the unit, so wrap cannot break a line between a bar and its name.
        if (row.meaning == nullptr)
            plainNames.push_back((plainNames.empty() ? "" : "| ") + std::string(row.name));
        else
            width = std::max(width, std::string(row.name).size());
    }
    // Stays empty when every row has a meaning, as in operationRows; the first row below then gets
    // the label and the "=".
    std::string text =
        plainNames.empty() ? "" : wrap(listLead(label), listIndent, plainNames, alternativeIndent);
    for (const auto& row : rows)
        if (row.meaning != nullptr)
        {
            const std::string lead =
                text.empty() ? listLead(label) : std::string(alternativeIndent, ' ') + "| ";
            // Two columns after the widest name with a meaning, so that the meanings line up. In
            // REQ that is get-descriptor with 14 characters: 11 + 14 + 2 is column 27.
            text += column(lead + row.name, listIndent + width + 2, "(" + std::string(row.meaning) + ")");
        }
    return text;
}

// Lists the names of the values `first` to `last`, both included, then `numbers` as the last
// alternative. For STATUS and STATE the names come from DfuProtocol, not from a table here.
std::string numberedNames(const std::string& label, unsigned first, unsigned last,
                          std::string (*nameOf)(std::uint8_t), const std::string& numbers)
{
    std::vector<std::string> names;
    // Counts in unsigned rather than in the 8 bits nameOf takes, so the loop would end even with a
    // `last` of 255.
    for (unsigned value = first; value <= last; ++value)
        names.push_back((names.empty() ? "" : "| ") + nameOf(static_cast<std::uint8_t>(value)));
    names.push_back("| " + numbers);
    return wrap(listLead(label), listIndent, names, alternativeIndent);
}
} // namespace

std::optional<Fault> Fault::parse(const std::string& text, std::string& error)
{
    Fault fault;
    std::string body = text;

    // Tests the beginning of the text only. Whatever begins with "dev" is read as a prefix, so no
    // fault kind may have a name that starts so.
    if (body.rfind("dev", 0) == 0)
    {
        const auto dot = body.find('.');
        // value_or rather than a test and *: g++ 12 at -Os (the Windows build) takes the
        // dereference for a read of an empty optional and warns.
        const auto number =
            dot == std::string::npos ? std::nullopt : DfuProtocol::parseDecimal(body.substr(3, dot - 3), 127);
        const auto device = number.value_or(0);
        // Zero stands for a missing dot, an unusable number and a written dev0 alike. It has to be
        // refused, since a device of 0 in a Fault means every Korvel.
        if (device == 0)
        {
            error = "a device prefix is written devK. with K from 1";
            return std::nullopt;
        }
        fault.device = static_cast<int>(device);
        // For dev2.plug-at:1500 the dot is at 4, the number is "2" and "plug-at:1500" is left to
        // parse.
        body = body.substr(dot + 1);
    }

    // Cuts at whichever comes first and keeps the mark in the remainder, where the form parsers
    // look for it. unplug-after:getstatus-after:block@36 gives the name "unplug-after", so its own
    // "-after:" does not reach parseTarget.
    const auto end = body.find_first_of(":@");
    const std::string name = body.substr(0, end);
    const std::string rest = end == std::string::npos ? "" : body.substr(end);
    const KindRow* row = findKind(name, rest);
    if (row == nullptr)
    {
        error = "unknown fault '" + name + "' (expected one of " + namesOf(kindRows) + ")";
        return std::nullopt;
    }
    fault.kind = row->kind;
    if (!parseRest(*row, rest, fault, error))
        return std::nullopt;
    return fault;
}

// The rules for FAULT, WHEN and TARGET are written out here and have to follow the parsers by
// hand; kinds, names and examples come from the tables.
std::string Fault::grammar()
{
    std::string text = "Fault grammar (--fault is repeatable; each FAULT is one fault):\n\n";
    text += column("  FAULT  = [devK.]KIND", meaningColumn,
                   "devK. applies it to Korvel K only (1-based); without it, to every Korvel");
    text += column("  WHEN   = @N | @N+", meaningColumn,
                   "the Nth one, counted from 1, or the Nth and every later one; without WHEN: @1");
    text += column("  TARGET = REQ[WHEN]", meaningColumn, "that request, counted from the Korvel's plugging");
    text += column("         | OP[WHEN]", meaningColumn,
                   "the download that carries that operation, counted from the Korvel's plugging");
    text +=
        column("         | REQ[WHEN]-after:OP[@N]", meaningColumn,
               "that request, counted from the download of the Nth OP on: getstatus@2-after:erase@1 is the "
               "second status request after the first page erase");
    text += column("", 2,
                   "Counts start again at each plugging; a fault added while a Korvel runs counts from its "
                   "plugging too.");

    text += "\n  KIND:\n";
    for (const auto& row : kindRows)
        text += column(std::string(syntaxColumn, ' ') + syntaxOf(row), meaningColumn, row.meaning);

    text += "\n";
    text += alternatives("REQ", requestRows);
    text += alternatives("OP", operationRows);
    text += numberedNames("STATUS", DfuProtocol::errTARGET, DfuProtocol::errSTALLEDPKT,
                          DfuProtocol::statusName, "a number 1 to 255");
    text += numberedNames("STATE", DfuProtocol::appIDLE, DfuProtocol::dfuERROR, DfuProtocol::stateName,
                          "a number 0 to 10");

    text += "\n  Examples:\n";
    for (const auto& example : exampleRows)
        text += column(std::string(syntaxColumn, ' ') + example.text, exampleMeaningColumn, example.meaning);
    return text;
}

// Built from the rows that the help prints and in the same order, so the two lists cannot drift
// apart.
std::vector<std::string> Fault::examples()
{
    std::vector<std::string> texts;
    for (const auto& example : exampleRows)
        texts.emplace_back(example.text);
    return texts;
}
