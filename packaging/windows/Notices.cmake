# The licence and copyright notices that the Windows installer carries, made at configure time
# from the list of what the program links (KORVEL_LINKED_PARTS, cmake/WindowsLibraries.cmake):
#
#   DIR/README.txt              what is linked into the program, its versions and licences, and
#                               where the source is
#   DIR/PART/NAME.txt           each notice file of each part, with Windows line ends
#
# and, for the tests, MANIFEST: one line per installed notice, its path below DIR and the file
# it was made from; and PARTS: one line per pattern of a part's link inputs, the part's name
# and the pattern. Fields are separated by a tab.
#
#   korvel_write_notices(DIR dir MANIFEST file PARTS file SOURCE_LINE text)

# A text file with Windows line ends, which every Windows text viewer shows as lines.
function(korvel_write_with_crlf file content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE "${file}" "${content}")
endfunction()

# Notices keep their file names, with ".txt" added where Windows would not know the file as
# text ("copyright", "COPYING", "LICENSE.md").
function(korvel_notice_name var file)
  get_filename_component(name "${file}" NAME)
  if(NOT name MATCHES "\\.txt$")
    string(APPEND name ".txt")
  endif()
  set(${var} "${name}" PARENT_SCOPE)
endfunction()

function(korvel_write_notices)
  cmake_parse_arguments(ARG "" "DIR;MANIFEST;PARTS;SOURCE_LINE" "" ${ARGN})
  file(REMOVE_RECURSE "${ARG_DIR}")
  file(MAKE_DIRECTORY "${ARG_DIR}")

  set(manifest "")
  set(parts "")
  set(index "")
  foreach(part IN LISTS KORVEL_LINKED_PARTS)
    string(APPEND index "- ${part}: ${KORVEL_LINKED_PART_SUMMARY_${part}}.\n")
    foreach(pattern IN LISTS "KORVEL_LINKED_PART_INPUTS_${part}")
      string(APPEND parts "${part}\t${pattern}\n")
    endforeach()
    foreach(file IN LISTS "KORVEL_LINKED_PART_NOTICES_${part}")
      korvel_notice_name(name "${file}")
      file(READ "${file}" content)
      korvel_write_with_crlf("${ARG_DIR}/${part}/${name}" "${content}")
      string(APPEND manifest "${part}/${name}\t${file}\n")
      # A changed notice (a newer package) makes a new configuration.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endforeach()
  endforeach()

  string(CONCAT text
      "${KORVEL_PRODUCT_NAME} ${KORVEL_VERSION} for Windows: licences and copyright notices\n"
      "\n"
      "${KORVEL_PRODUCT_NAME} is free software: you can redistribute it and/or modify it under the "
      "terms of the GNU General Public License as published by the Free Software Foundation, "
      "either version 3 of the License, or (at your option) any later version. It is "
      "distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY. See the "
      "licence (${KORVEL_PRODUCT_NAME}/LICENSE.txt in this folder) for details.\n"
      "\n"
      "${ARG_SOURCE_LINE}\n"
      "\n"
      "The program is one file, into which the following are linked. The folder of each, beside "
      "this file, holds its copyright and licence notices as the sources the program was built "
      "from carry them:\n"
      "\n"
      "${index}"
      "\n"
      "The files named \"copyright\" come from the Debian 12 packages of these sources. Where "
      "they refer to a licence text in /usr/share/common-licenses (on Debian systems), the texts "
      "of the licences of what is linked are here: GPL-3 in the folders of JUCE and of the GCC "
      "runtime, LGPL-2.1 as libusb's COPYING.\n")
  korvel_write_with_crlf("${ARG_DIR}/README.txt" "${text}")
  file(WRITE "${ARG_MANIFEST}" "${manifest}")
  file(WRITE "${ARG_PARTS}" "${parts}")
endfunction()
