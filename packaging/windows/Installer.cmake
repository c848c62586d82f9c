# The settings of the Windows installer, for packaging/windows/make-installer: one makensis
# definition a line (NAME=value), written at configure time.
#
#   korvel_installer_settings(FILE file TEST_BUILD bool INSTALLER_NAME var DISPLAY_NAME var)
# A test build's installer is a test package, which says so in its file name (INSTALLER_NAME,
# the file name without its folder) and in the names it shows (DISPLAY_NAME).
# Uses KORVEL_PRODUCT_NAME, KORVEL_VERSION, KORVEL_VERSION_NUMBERS (x,y,z,0), KORVEL_COMPANY_NAME,
# KORVEL_PACKAGE_NAME, KORVEL_ICO_FILE and KORVEL_NOTICES_DIR.
function(korvel_installer_settings)
  cmake_parse_arguments(ARG "" "FILE;TEST_BUILD;INSTALLER_NAME;DISPLAY_NAME" "" ${ARGN})
  set(name "${KORVEL_PACKAGE_NAME}-${KORVEL_VERSION}")
  set(display_name "${KORVEL_PRODUCT_NAME}")
  if(ARG_TEST_BUILD)
    string(APPEND name "-TEST-PACKAGE")
    string(APPEND display_name " (test build)")
  endif()
  string(REPLACE "," "." version_numbers "${KORVEL_VERSION_NUMBERS}")
  file(WRITE "${ARG_FILE}"
       "PRODUCT_NAME=${KORVEL_PRODUCT_NAME}\n"
       "DISPLAY_NAME=${display_name}\n"
       "VERSION=${KORVEL_VERSION}\n"
       "VERSION_NUMBERS=${version_numbers}\n"
       "COMPANY_NAME=${KORVEL_COMPANY_NAME}\n"
       "ICON=${KORVEL_ICO_FILE}\n"
       "LICENSE_FILE=${KORVEL_NOTICES_DIR}/${KORVEL_PRODUCT_NAME}/LICENSE.txt\n"
       "NOTICES=${KORVEL_NOTICES_DIR}\n")
  set(${ARG_INSTALLER_NAME} "${name}-setup.exe" PARENT_SCOPE)
  set(${ARG_DISPLAY_NAME} "${display_name}" PARENT_SCOPE)
endfunction()
