/*
 * Generates the program's entry point, which default-constructs the application object.
 */
#include "DFUFirmwareUpdaterApplication.h"

START_JUCE_APPLICATION(DFUFirmwareUpdaterApplication)
