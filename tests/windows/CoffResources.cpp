/*
 * Turns the printed tree of resources and imports into a flat list of entries and a list of DLL
 * names in one pass over the lines. Type, name and language nest in the dump, so parsing keeps one
 * working entry: a type or name line overwrites its part, and a language line stores a copy. Hex
 * lines go to the entry stored last. The lookups scan the finished list in dump order.
 */
#include "CoffResources.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace
{
// "ICON (ID 3)", "(ID 1)" or "IDI_ICON1": the number where there is one, else the name.
void readLabel(const std::string& label, int& id, std::string& name)
{
    static const std::regex withId(R"(^(.*?)\s*\(ID (\d+)\)$)");
    std::smatch match;
    if (std::regex_match(label, match, withId))
    {
        id = std::stoi(match[2]);
        name = match[1];
    }
    else
    {
        id = -1;
        name = label;
    }
}

// "0010: 00000000 00040000 ...  |....|": the bytes in the order they stand.
void appendHexBytes(const std::string& line, std::vector<std::uint8_t>& out)
{
    // The first bar ends the hex part, since the text column after it may hold bars too. The
    // caller's pattern ensures that both marks are present.
    const auto colon = line.find(':');
    const auto bar = line.find('|');
    std::istringstream groups(line.substr(colon + 1, bar - colon - 1));
    std::string group;
    while (groups >> group)
        for (std::size_t i = 0; i + 1 < group.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(group.substr(i, 2), nullptr, 16)));
}
} // namespace

CoffResources CoffResources::parse(const std::string& dump)
{
    static const std::regex typeLine(R"(^\s*Type: (.*) \[$)");
    static const std::regex nameLine(R"(^\s*Name: (.*) \[$)");
    static const std::regex languageLine(R"(^\s*Language: \(ID (\d+)\) \[$)");
    static const std::regex bytesLine(R"(^\s*[0-9A-F]{4,}: [0-9A-F ]+\|.*$)");
    static const std::regex importStart(R"(^(Delay)?Import \{$)");
    static const std::regex importName(R"(^  Name: (.+)$)");

    CoffResources result;
    Entry current;
    std::istringstream lines(dump);
    std::string line;
    std::smatch match;
    bool inImport = false;
    while (std::getline(lines, line))
    {
        // Inside an import block a name line is a DLL, so this state is tested before the resource
        // patterns.
        if (std::regex_match(line, importStart))
            inImport = true;
        else if (line == "}")
            inImport = false;
        else if (inImport && std::regex_match(line, match, importName))
            result.dlls.push_back(match[1]);
        else if (std::regex_match(line, match, typeLine))
            readLabel(match[1], current.typeId, current.typeName);
        else if (std::regex_match(line, match, nameLine))
            readLabel(match[1], current.nameId, current.name);
        else if (std::regex_match(line, match, languageLine))
        {
            // Type and name stay in the working entry, so a second language below the same name
            // inherits both.
            current.language = std::stoi(match[1]);
            current.data.clear();
            result.all.push_back(current);
        }
        else if (std::regex_match(line, bytesLine) && !result.all.empty())
            appendHexBytes(line, result.all.back().data);
    }
    return result;
}

std::vector<int> CoffResources::typeIds() const
{
    std::vector<int> ids;
    // Named types share the id -1, which therefore appears at most once.
    for (const auto& entry : all)
        if (std::find(ids.begin(), ids.end(), entry.typeId) == ids.end())
            ids.push_back(entry.typeId);
    std::sort(ids.begin(), ids.end());
    return ids;
}

const CoffResources::Entry* CoffResources::find(int typeId, int nameId) const
{
    // With several languages for one resource, the first in the dump wins. The pointer leads into
    // this object's own list.
    for (const auto& entry : all)
        if (entry.typeId == typeId && entry.nameId == nameId)
            return &entry;
    return nullptr;
}

const CoffResources::Entry* CoffResources::find(int typeId, const std::string& name) const
{
    // The -1 test keeps out numbered resources whose label also carried a text.
    for (const auto& entry : all)
        if (entry.typeId == typeId && entry.nameId == -1 && entry.name == name)
            return &entry;
    return nullptr;
}
