#pragma once

#include "ReleaseInfo.h"

#include <juce_core/juce_core.h>

// Texts the user sees in the final message box. The codes name the stage that failed
// (2 initialise, 3 erase, 4 program) and the failure site within it.
namespace UserTexts
{
inline juce::String success()
{
    return juce::String("Korvel firmware successfully updated to version ") + ReleaseInfo::firmwareVersion
           + ".\nSwitch the Korvel off and on again to complete the Update.";
}

inline constexpr const char* multipleDevices =
    "Multiple Korvels detected. \nOnly one can be updated. Please remove all but one\n"
    "Korvel and re-run the updater.";
inline constexpr const char* cannotOpen =
    "Cannot communicate with the Korvel. Please check you have the correct driver installed.";
inline constexpr const char* korvelDisconnected =
    "The Korvel was disconnected before the update could start. Nothing was changed.\n"
    "Connect the Korvel again in its boot loader mode, then start the updater again.";
inline constexpr const char* testBuildRefusesRealKorvel =
    "This test build of the updater updates only emulated Korvels, so it has left your Korvel "
    "untouched.\nTo update your Korvel, use an updater built with the real Korvel firmware.";
inline constexpr const char* claimFailed = "Guru meditation 0x212.";
inline constexpr const char* setAltSettingFailed = "Guru meditation 0x213.";
inline constexpr const char* statusReadFailed = "Guru meditation 0x220.";
inline constexpr const char* deviceInAppMode = "Guru meditation 0x221.";
inline constexpr const char* abortFailed = "Guru meditation 0x222.";
inline constexpr const char* clearStatusFailed = "Guru meditation 0x223.";
inline constexpr const char* unexpectedState = "Guru meditation 0x224.";
inline constexpr const char* layoutUnreadable = "Guru meditation 0x231.";
inline constexpr const char* layoutUnparsable = "Guru meditation 0x232.";
inline constexpr const char* layoutUnusable = "Guru meditation 0x233.";
inline constexpr const char* imageDoesNotFit = "Guru meditation 0x234.";
inline constexpr const char* flashNotWritableWhereImageRuns = "Guru meditation 0x235.";
inline constexpr const char* initStageInvalid = "Guru meditation 0x240.";
inline constexpr const char* eraseFailed = "Guru meditation 0x300.";
inline constexpr const char* eraseNoRegion = "Guru meditation 0x301.";
inline constexpr const char* blockStatusFailed = "Guru meditation 0x400.";
inline constexpr const char* programNoRegion = "Guru meditation 0x401.";
inline constexpr const char* setAddressFailed = "Guru meditation 0x410.";
inline constexpr const char* blockDownloadFailed = "Guru meditation 0x420.";
} // namespace UserTexts

// Texts of the updater panel: the status line, the Update button and the final box.
namespace UserTexts
{
inline constexpr const char* lookingForKorvel = "Looking for Korvel ... ";
inline constexpr const char* korvelDetected = "Korvel detected - click Update to start...";
inline constexpr const char* initialising = "Initialising ...";
inline constexpr const char* erasing = "Erasing ...";
inline constexpr const char* programming = "Programming ...";
inline constexpr const char* tidyingUp = "Tidying up ...";
inline constexpr const char* finished = "Finished";

// The one text that goes through juce::translate.
inline constexpr const char* updateButton = "Update";
inline constexpr const char* pleaseWait = "Please wait";

// Follows the application's name in the window title of a test build (BuildKind.h).
inline constexpr const char* testBuildMark = " (test build)";

// Names the version on its own, independently of the updater's success text.
inline juce::String fixedLine()
{
    return juce::String("This will update the Korvel firmware to version ") + ReleaseInfo::firmwareVersion;
}

inline constexpr const char* updateComplete = "Update Complete";
inline constexpr const char* updateFailed = "Update Failed";
inline constexpr const char* pressOkToExit = "\n\n\n\tPress OK to exit";
inline constexpr const char* okButton = "OK";
} // namespace UserTexts
