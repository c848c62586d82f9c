#pragma once

// What kind of build this is. A build without the real firmware image carries a stand-in of
// the same size, which must never be written to a real Korvel: that is a test build (the
// build system defines KORVEL_TEST_BUILD). It says so in its window title and updates
// emulated Korvels only.
namespace BuildKind
{
#if defined(KORVEL_TEST_BUILD) && KORVEL_TEST_BUILD
inline constexpr bool testBuild = true;
#else
inline constexpr bool testBuild = false;
#endif
} // namespace BuildKind
