// libFuzzer target for the memory-layout parser. Each input is given as a NUL-terminated text
// in a buffer of exactly its size, so AddressSanitizer catches any read past the NUL; where
// sscanf's own result is well defined, the parser must agree with it.
#include "MemoryLayoutParser.h"
#include "ScanfLayoutReference.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';

    const MemoryLayoutParser::Result parsed = MemoryLayoutParser::parse(text.get());
    if (!parsed.hasPrefix && (parsed.succeeded || !parsed.regions.empty()))
        std::abort();

    MemoryLayoutParser::Result expected;
    if (ScanfLayoutReference::parse(text.get(), expected)
        && (parsed.hasPrefix != expected.hasPrefix || parsed.succeeded != expected.succeeded
            || !(parsed.regions == expected.regions)))
    {
        std::fprintf(stderr, "parser and sscanf disagree on [%s]\n", text.get());
        std::abort();
    }
    return 0;
}
