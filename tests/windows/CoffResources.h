#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The resources and imported DLLs of a Windows executable, as llvm-readobj --coff-resources
// --coff-imports prints them: one resource entry per type, name and language, with the entry's
// bytes, and the names of the DLLs the executable imports from (delay-loaded ones too).
class CoffResources
{
public:
    struct Entry
    {
        int typeId = -1; // -1 where the type is a name
        std::string typeName;
        int nameId = -1; // -1 where the resource is named
        std::string name;
        int language = -1;
        std::vector<std::uint8_t> data;
    };

    // Reads the tool's printed tree.
    static CoffResources parse(const std::string& dump);

    const std::vector<Entry>& entries() const { return all; }
    const std::vector<std::string>& importedDlls() const { return dlls; }
    std::vector<int> typeIds() const;
    const Entry* find(int typeId, int nameId) const;
    const Entry* find(int typeId, const std::string& name) const;

private:
    std::vector<Entry> all;
    std::vector<std::string> dlls;
};
