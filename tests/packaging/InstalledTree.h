#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>

// The files below a scratch root, by their path relative to it ("usr/bin/..."), with their
// permission bits.
class InstalledTree
{
public:
    explicit InstalledTree(const juce::File& root);

    const std::map<std::string, int>& files() const { return modes; }
    juce::File file(const std::string& path) const { return root.getChildFile(path); }

private:
    juce::File root;
    std::map<std::string, int> modes;
};
