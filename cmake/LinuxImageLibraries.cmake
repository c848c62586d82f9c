# JUCE's image formats bring libjpeg along with libpng, though the program shows no JPEG. The
# shared libjpeg is packaged under names that differ between the distributions (Debian's
# libjpeg62-turbo gives libjpeg.so.62, Ubuntu's libjpeg-turbo8 libjpeg.so.8), so a package that
# needs it installs on one family only: the program carries libjpeg's code instead, from the
# build system's static library (Debian's libjpeg62-turbo-dev). libpng stays shared: every
# current Debian and Ubuntu release has libpng16-16, by that name or as a Provides.
find_library(KORVEL_STATIC_LIBJPEG NAMES libjpeg.a REQUIRED)
get_target_property(image_libraries pkgconfig_JUCE_IMG_LINUX_DEPS INTERFACE_LINK_LIBRARIES)
list(FILTER image_libraries EXCLUDE REGEX "(^|/)(lib)?jpeg(\\.so)?$")
list(APPEND image_libraries "${KORVEL_STATIC_LIBJPEG}")
set_property(TARGET pkgconfig_JUCE_IMG_LINUX_DEPS PROPERTY INTERFACE_LINK_LIBRARIES ${image_libraries})
