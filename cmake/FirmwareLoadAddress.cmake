# The address the firmware is linked to run from: the one CMakeLists.txt declares beside the
# firmware's version, or the one a build asks for with KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE (a
# maker's later firmware may be linked elsewhere).
#
# As with the version, the declaration is a plain variable, so a build folder follows it; the
# override lives in the cache until it is removed (-UKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE, or an
# empty value), and each configuration says so while it is in effect: an image written at the
# wrong address never starts, so the address never changes without a word.
#
#   korvel_choose_firmware_load_address(DECLARED)   sets KORVEL_FIRMWARE_LOAD_ADDRESS in the caller's scope

set(KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE "" CACHE STRING
    "Address the firmware is linked to run from, instead of the one CMakeLists.txt declares (empty: the declared one)")

function(korvel_choose_firmware_load_address declared)
  # KORVEL_FIRMWARE_LOAD_ADDRESS is what this function sets, not an option: given by hand, it
  # would be overwritten without a word, and the firmware written where it was not asked to go.
  if(DEFINED CACHE{KORVEL_FIRMWARE_LOAD_ADDRESS})
    set(given "$CACHE{KORVEL_FIRMWARE_LOAD_ADDRESS}")
    message(FATAL_ERROR
      "This build folder's cache sets KORVEL_FIRMWARE_LOAD_ADDRESS to ${given}, but that is not an "
      "option: CMakeLists.txt declares the firmware load address (${declared}), and a build that "
      "needs another one says so with KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE.\n"
      "To build with ${given}, configure again with\n"
      "  -UKORVEL_FIRMWARE_LOAD_ADDRESS -DKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE=${given}\n"
      "and for the declared address with\n"
      "  -UKORVEL_FIRMWARE_LOAD_ADDRESS")
  endif()

  if(KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE STREQUAL "")
    set(address "${declared}")
    set(origin "as CMakeLists.txt declares")
  else()
    set(address "${KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE}")
    set(origin "by KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE")
  endif()

  # It becomes a 32-bit constant of the program: hexadecimal, at most eight digits.
  if(NOT address MATCHES "^0x[0-9A-Fa-f]+$")
    message(FATAL_ERROR "The firmware load address \"${address}\" ${origin} is not an address "
                        "(0x and hexadecimal digits, e.g. 0x08000000)")
  endif()
  string(REGEX REPLACE "^0x0*" "" digits "${address}")
  string(LENGTH "${digits}" length)
  if(length GREATER 8)
    message(FATAL_ERROR "The firmware load address ${address} ${origin} does not fit 32 bits")
  endif()

  if(NOT KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE STREQUAL "")
    message(STATUS "Firmware load address ${address} ${origin} (CMakeLists.txt declares ${declared}; "
                   "remove the override with -UKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE)")
  endif()
  set(KORVEL_FIRMWARE_LOAD_ADDRESS "${address}" PARENT_SCOPE)
endfunction()
