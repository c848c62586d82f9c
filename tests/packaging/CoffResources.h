#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The resources of a compiled Windows object or executable, as llvm-readobj --coff-resources
// prints them: one entry per type, name and language, with the entry's bytes.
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

    // Runs the tool on the file; an empty list when the tool fails or finds no resources.
    static CoffResources read(const std::string& readobj, const std::string& file);
    // Reads the tool's printed tree.
    static CoffResources parse(const std::string& dump);

    const std::vector<Entry>& entries() const { return all; }
    std::vector<int> typeIds() const;
    const Entry* find(int typeId, int nameId) const;
    const Entry* find(int typeId, const std::string& name) const;

private:
    std::vector<Entry> all;
};
