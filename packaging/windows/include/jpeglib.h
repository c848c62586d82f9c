// Stands in front of libjpeg's jpeglib.h in the Windows build. libjpeg-turbo's Windows
// jconfig.h leaves out its "typedef unsigned char boolean" once windows.h has defined a
// boolean of its own; JUCE includes jpeglib.h inside a namespace of its own, where that name
// is then missing. The typedef is the same as windows.h's, so declaring it again is harmless.
#pragma once
#include_next <jpeglib.h>
typedef unsigned char boolean;
