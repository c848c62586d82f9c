# The firmware version a build carries: the one CMakeLists.txt declares, or the one a build that
# needs another asks for with KORVEL_FIRMWARE_VERSION_OVERRIDE (a release check, say).
#
# The declaration is a plain variable, so a build folder follows it as soon as it changes; a
# cached version would keep naming the old release beside the new image. The override lives in
# the cache and stays until it is removed (-UKORVEL_FIRMWARE_VERSION_OVERRIDE, or an empty
# value). Each configure says so while the override is in effect, and a change between
# declaration and override, either way, is a warning: the version the window and the packages
# name never changes without a word.
#
#   korvel_choose_firmware_version(DECLARED)   sets KORVEL_FIRMWARE_VERSION in the caller's scope

set(KORVEL_FIRMWARE_VERSION_OVERRIDE "" CACHE STRING
    "Firmware version to build with instead of the one CMakeLists.txt declares (empty: the declared one)")

# Build folders configured while the version was a cache entry of its own still hold it, with
# the default of that time unless it was given by hand.
set(KORVEL_OLD_CACHED_FIRMWARE_VERSION 2.0.2)
set(KORVEL_OLD_CACHED_FIRMWARE_VERSION_HELP "Version of the firmware image, as the window names it")

function(korvel_drop_old_cached_firmware_version declared)
  if(NOT DEFINED CACHE{KORVEL_FIRMWARE_VERSION})
    return()
  endif()
  set(cached "$CACHE{KORVEL_FIRMWARE_VERSION}")
  get_property(help CACHE KORVEL_FIRMWARE_VERSION PROPERTY HELPSTRING)
  if(cached STREQUAL KORVEL_OLD_CACHED_FIRMWARE_VERSION AND help STREQUAL KORVEL_OLD_CACHED_FIRMWARE_VERSION_HELP)
    # Nobody chose it: it is what this folder was first configured with.
    unset(KORVEL_FIRMWARE_VERSION CACHE)
    set(KORVEL_PREVIOUS_FIRMWARE_VERSION "declared;${cached}" PARENT_SCOPE)
    message(STATUS "Dropped the firmware version ${cached} that this build folder kept in its cache "
                   "from an older configuration: the version is now the one CMakeLists.txt declares")
    return()
  endif()
  message(FATAL_ERROR
    "This build folder's cache sets KORVEL_FIRMWARE_VERSION to ${cached}, but the firmware version "
    "is no longer a cache option: CMakeLists.txt declares it (${declared}), and a build that needs "
    "another one says so with KORVEL_FIRMWARE_VERSION_OVERRIDE.\n"
    "To build with ${cached} all the same, configure again with\n"
    "  -UKORVEL_FIRMWARE_VERSION -DKORVEL_FIRMWARE_VERSION_OVERRIDE=${cached}\n"
    "and for the declared version with\n"
    "  -UKORVEL_FIRMWARE_VERSION")
endfunction()

# "by KORVEL_FIRMWARE_VERSION_OVERRIDE" or "as CMakeLists.txt declares", for KIND override or
# declared.
function(korvel_version_origin kind out)
  if(kind STREQUAL "override")
    set(${out} "by KORVEL_FIRMWARE_VERSION_OVERRIDE" PARENT_SCOPE)
  else()
    set(${out} "as CMakeLists.txt declares" PARENT_SCOPE)
  endif()
endfunction()

function(korvel_choose_firmware_version declared)
  set(KORVEL_PREVIOUS_FIRMWARE_VERSION "$CACHE{KORVEL_FIRMWARE_VERSION_IN_EFFECT}")
  korvel_drop_old_cached_firmware_version("${declared}")

  if(KORVEL_FIRMWARE_VERSION_OVERRIDE STREQUAL "")
    set(kind declared)
    set(version "${declared}")
  else()
    set(kind override)
    set(version "${KORVEL_FIRMWARE_VERSION_OVERRIDE}")
  endif()

  korvel_version_origin(${kind} origin)
  # It ends up in C++ string literals, the desktop entry and XML: only the characters a version
  # is written with.
  if(NOT version MATCHES "^[0-9A-Za-z][0-9A-Za-z.+~-]*$")
    message(FATAL_ERROR "The firmware version \"${version}\" ${origin} is not a version "
                        "(digits, letters and . + ~ - only)")
  endif()
  if(kind STREQUAL "override")
    if(version STREQUAL declared)
      set(note "the same as CMakeLists.txt declares; the override can go")
    else()
      set(note "CMakeLists.txt declares ${declared}")
    endif()
    message(STATUS "Firmware version ${version} by KORVEL_FIRMWARE_VERSION_OVERRIDE (${note}; "
                   "remove the override with -UKORVEL_FIRMWARE_VERSION_OVERRIDE)")
  endif()

  if(KORVEL_PREVIOUS_FIRMWARE_VERSION)
    list(GET KORVEL_PREVIOUS_FIRMWARE_VERSION 0 previous_kind)
    list(GET KORVEL_PREVIOUS_FIRMWARE_VERSION 1 previous_version)
    korvel_version_origin(${previous_kind} previous_origin)
    if(NOT previous_kind STREQUAL kind)
      message(WARNING "The firmware version of this build is now ${version} ${origin}; until this "
                      "configuration it was ${previous_version} ${previous_origin}.")
    elseif(NOT previous_version STREQUAL version)
      message(STATUS "Firmware version now ${version} ${origin} (it was ${previous_version})")
    endif()
  endif()

  set(KORVEL_FIRMWARE_VERSION_IN_EFFECT "${kind};${version}" CACHE INTERNAL
      "Where the firmware version came from at the last configuration, and what it was")
  set(KORVEL_FIRMWARE_VERSION "${version}" PARENT_SCOPE)
endfunction()
