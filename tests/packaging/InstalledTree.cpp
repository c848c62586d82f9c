/*
 * Walks a folder tree once, at construction, and keeps each file's mode keyed by its path relative
 * to the root.
 */
#include "InstalledTree.h"

#include <sys/stat.h>

InstalledTree::InstalledTree(const juce::File& rootFolder) : root(rootFolder)
{
    for (const auto& entry : juce::RangedDirectoryIterator(root, true, "*", juce::File::findFiles,
                                                           juce::File::FollowSymlinks::no))
    {
        struct stat status
        {
        };
        const auto path = entry.getFile().getFullPathName();
        // A link counts with its own mode, not its target's.
        if (::lstat(path.toRawUTF8(), &status) == 0)
            modes[entry.getFile().getRelativePathFrom(root).toStdString()] = int(status.st_mode & 07777);
    }
}
