# Firmware files for the configuration tests, written byte for byte by coreutils (printf,
# truncate, head, tr): CMake alone cannot write a zero byte. Include after ScriptHelpers.cmake.

# Stops the script unless the command (ARGN) succeeds; its standard output goes to FILE.
function(run_into file what)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

# write_bytes(FILE HEX): FILE holds the bytes that HEX spells, two hexadecimal digits each.
function(write_bytes file hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" format "${hex}")
  run_into("${file}" "writing ${file}" printf "${format}")
endfunction()

# words_hex(OUT WORD...): the bytes of 32-bit words (0x and up to eight digits, or 0) as the
# Cortex-M0 stores them, least significant first.
function(words_hex out)
  set(hex "")
  foreach(word IN LISTS ARGN)
    string(REGEX REPLACE "^0x" "" digits "${word}")
    string(LENGTH "${digits}" length)
    math(EXPR missing "8 - ${length}")
    string(REPEAT "0" ${missing} zeros)
    string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" bytes "${zeros}${digits}")
    string(APPEND hex "${bytes}")
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# core_vectors(OUT STACK_POINTER RESET HANDLER): the 16 words of a Cortex-M0's own vector
# table: HANDLER for NMI, HardFault, SVCall, PendSV and SysTick, the reserved words zero.
function(core_vectors out stack_pointer reset handler)
  set(${out} ${stack_pointer} ${reset} ${handler} ${handler} 0 0 0 0 0 0 0 ${handler} 0 0 ${handler}
             ${handler} PARENT_SCOPE)
endfunction()

# write_image(FILE SIZE WORD...): a raw image of SIZE bytes that starts with the words given
# (its vector table) and is zero after them.
function(write_image file size)
  words_hex(hex ${ARGN})
  write_bytes("${file}" "${hex}")
  run_or_fail("truncate ${file}" truncate -s ${size} "${file}")
endfunction()

# write_sound_image(FILE SIZE): a raw image of SIZE bytes (at least 0x100) for 0x08000000 whose
# vector table the firmware check accepts.
function(write_sound_image file size)
  core_vectors(vectors 0x20004000 0x080000C1 0x080000D1)
  write_image("${file}" ${size} ${vectors})
endfunction()
