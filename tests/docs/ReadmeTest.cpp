// The README is the user's manual: every failure text the program can show must have a row in
// its table of what went wrong and what to do, and every build option must be in its table of
// options. Both are read from the code as text, so that a text or an option added later is
// caught without anyone having to list it here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

const fs::path sourceDir = KORVEL_SOURCE_DIR;

// The heading of the README's failure table, and the texts of UserTexts.h that are not failure
// texts: the panel's status line, button captions, box titles and the window title's test-build
// mark. (The fixed line and the success text are made from the declared firmware version, not
// constants.)
const std::string failureSectionHeading = "## When an update fails";
const std::set<std::string> panelTexts = {
    "lookingForKorvel", "korvelDetected", "initialising", "erasing",      "programming",
    "tidyingUp",        "finished",       "updateButton", "pleaseWait",   "updateComplete",
    "updateFailed",     "pressOkToExit",  "okButton",     "testBuildMark"};

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs of white space (line breaks included) as one blank, none at the ends: a Markdown table
// cell holds a text on one line.
std::string normalised(const std::string& text)
{
    std::string result;
    for (const char c : text)
    {
        if (std::isspace(static_cast<unsigned char>(c)))
        {
            if (!result.empty() && result.back() != ' ')
                result += ' ';
        }
        else
        {
            result += c;
        }
    }
    if (!result.empty() && result.back() == ' ')
        result.pop_back();
    return result;
}

// C++ source as the few tokens that matter here: identifiers, string literals (adjacent ones
// joined, escapes decoded) and single punctuation characters. Comments are skipped.
struct Token
{
    enum Kind
    {
        identifier,
        string,
        punctuation
    } kind;
    std::string text;
};

char decodedEscape(char c)
{
    switch (c)
    {
    case 'n':
        return '\n';
    case 't':
        return '\t';
    case 'r':
        return '\r';
    case '0':
        return '\0';
    default:
        return c; // \" \\ \' and the like stand for themselves
    }
}

std::vector<Token> tokenise(const std::string& code)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < code.size())
    {
        const char c = code[i];
        if (code.compare(i, 2, "//") == 0)
        {
            i = code.find('\n', i);
        }
        else if (code.compare(i, 2, "/*") == 0)
        {
            i = code.find("*/", i);
            i = i == std::string::npos ? i : i + 2;
        }
        else if (c == '"')
        {
            std::string literal;
            for (++i; i < code.size() && code[i] != '"'; ++i)
                literal += code[i] == '\\' && i + 1 < code.size() ? decodedEscape(code[++i]) : code[i];
            ++i;
            if (!tokens.empty() && tokens.back().kind == Token::string)
                tokens.back().text += literal;
            else
                tokens.push_back({Token::string, literal});
        }
        else if (c == '\'')
        {
            // A character literal; an escaped quote inside is skipped.
            const std::size_t close = code.find('\'', i + (code.compare(i, 3, "'\\'") == 0 ? 3 : 2));
            i = close == std::string::npos ? code.size() : close + 1;
        }
        else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
        {
            const std::size_t start = i;
            while (i < code.size() && (std::isalnum(static_cast<unsigned char>(code[i])) || code[i] == '_'))
                ++i;
            tokens.push_back({Token::identifier, code.substr(start, i - start)});
        }
        else
        {
            if (!std::isspace(static_cast<unsigned char>(c)))
                tokens.push_back({Token::punctuation, std::string(1, c)});
            ++i;
        }
    }
    return tokens;
}

// NAME = "text"...; whatever NAME's type.
std::map<std::string, std::string> stringConstants(const std::string& code)
{
    std::map<std::string, std::string> constants;
    const auto tokens = tokenise(code);
    for (std::size_t i = 0; i + 3 < tokens.size(); ++i)
    {
        if (tokens[i].kind == Token::identifier && tokens[i + 1].text == "="
            && tokens[i + 2].kind == Token::string && tokens[i + 3].text == ";")
            constants[tokens[i].text] = tokens[i + 2].text;
    }
    return constants;
}

std::vector<fs::path> projectFiles(const std::function<bool(const fs::path&)>& wanted)
{
    std::vector<fs::path> files;
    for (auto entry = fs::recursive_directory_iterator(sourceDir);
         entry != fs::recursive_directory_iterator(); ++entry)
    {
        const std::string name = entry->path().filename().string();
        // Build trees and hidden folders (.git) hold no source of the project's own.
        if (entry->is_directory() && (name.rfind("build", 0) == 0 || name.rfind(".", 0) == 0))
            entry.disable_recursion_pending();
        else if (entry->is_regular_file() && wanted(entry->path()))
            files.push_back(entry->path());
    }
    return files;
}

// Every text of the program that can end up in the "Update Failed" box, with where it stands:
// the constants of UserTexts.h that are not the panel's own, and every "Guru meditation" text
// anywhere in the program's source, wherever it is written.
std::map<std::string, std::string> failureTexts()
{
    std::map<std::string, std::string> texts;
    for (const auto& [name, text] : stringConstants(readText(sourceDir / "source/updater/UserTexts.h")))
    {
        if (panelTexts.count(name) == 0)
            texts.emplace(text, "UserTexts::" + name);
    }

    const auto sources = projectFiles(
        [](const fs::path& path)
        {
            const auto relative = path.lexically_relative(sourceDir).string();
            return relative.rfind("source/", 0) == 0
                   && (path.extension() == ".h" || path.extension() == ".cpp");
        });
    for (const auto& file : sources)
    {
        for (const auto& token : tokenise(readText(file)))
        {
            if (token.kind == Token::string && token.text.rfind("Guru meditation", 0) == 0)
                texts.emplace(token.text, file.lexically_relative(sourceDir).string());
        }
    }
    return texts;
}

std::vector<std::string> cells(const std::string& row)
{
    std::vector<std::string> result;
    std::stringstream in(row.substr(1));
    for (std::string cell; std::getline(in, cell, '|');)
        result.push_back(normalised(cell));
    return result;
}

// The rows of the README's failure table, by their first cell without its quotes.
std::map<std::string, std::vector<std::string>> failureTableRows()
{
    std::map<std::string, std::vector<std::string>> rows;
    std::stringstream readme(readText(sourceDir / "README.md"));
    bool inSection = false;
    for (std::string line; std::getline(readme, line);)
    {
        if (line.rfind("## ", 0) == 0)
            inSection = line == failureSectionHeading;
        else if (inSection && line.rfind("|", 0) == 0)
        {
            auto row = cells(line);
            std::string text = row.empty() ? "" : row.front();
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
                rows[text.substr(1, text.size() - 2)] = row;
        }
    }
    return rows;
}
} // namespace

TEST(Readme, HasARowForEveryFailureText)
{
    const auto constants = stringConstants(readText(sourceDir / "source/updater/UserTexts.h"));
    for (const auto& name : panelTexts)
        EXPECT_EQ(constants.count(name), 1u)
            << "UserTexts.h has no text " << name << " any more: take it off this test's list of panel texts";

    const auto texts = failureTexts();
    const auto rows = failureTableRows();
    ASSERT_FALSE(rows.empty()) << "README.md has no table of quoted texts under \"" << failureSectionHeading
                               << "\"";
    for (const auto& [text, where] : texts)
    {
        const auto row = rows.find(normalised(text));
        if (row == rows.end())
        {
            ADD_FAILURE() << where << " (\"" << text << "\") has no row in README.md's table under \""
                          << failureSectionHeading << "\". If it is not a failure text but one of the "
                          << "panel's, add its name to this test's panelTexts.";
            continue;
        }
        const auto& cellsOfRow = row->second;
        EXPECT_TRUE(cellsOfRow.size() >= 3 && !cellsOfRow[1].empty() && !cellsOfRow[2].empty())
            << "the README's row for \"" << text << "\" does not say what went wrong and what to do";
    }
}

TEST(Readme, ListsEveryBuildOption)
{
    const std::regex optionPattern(R"(\b(?:cmake_dependent_)?option\s*\(\s*(\w+))");
    const std::regex cacheEntryPattern(R"(\bset\s*\(\s*(\w+)[^)]*?\sCACHE\s+(\w+))");
    std::set<std::string> options;
    const auto cmakeFiles =
        projectFiles([](const fs::path& path)
                     { return path.filename() == "CMakeLists.txt" || path.extension() == ".cmake"; });
    for (const auto& file : cmakeFiles)
    {
        const std::string code = readText(file);
        for (std::sregex_iterator match(code.begin(), code.end(), optionPattern), end; match != end; ++match)
            options.insert((*match)[1]);
        for (std::sregex_iterator match(code.begin(), code.end(), cacheEntryPattern), end; match != end;
             ++match)
        {
            // CMake's own variables (CMAKE_BUILD_TYPE) are documented by CMake.
            if ((*match)[2] != "INTERNAL" && (*match)[1].str().rfind("CMAKE_", 0) != 0)
                options.insert((*match)[1]);
        }
    }
    ASSERT_GE(options.size(), 2u) << "found hardly any option(): is the pattern still right?";

    const std::string readme = readText(sourceDir / "README.md");
    for (const auto& option : options)
        EXPECT_NE(readme.find("| `" + option + "` |"), std::string::npos)
            << "the build option " << option << " has no row in README.md's table of build options";
}
