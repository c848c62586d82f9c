# The check of the firmware file (cmake/FirmwareImageCheck.cmake), run alone on a table of
# files: what a toolchain or a DFU tool writes instead of a raw image, images whose vector table
# does not fit the Korvel or the load address, and files the flash cannot hold each stop it
# with a message that names the problem; the stand-in, the made-up release file and sound
# images pass.
#
#   cmake -DCHECK=.../FirmwareImageCheck.cmake -DWORK=dir -DGENERATOR=make-standin-firmware
#         -DSTANDIN_SIZE=bytes -DOBJCOPY=... -DDFU_SUFFIX=... -DDFUSE_PACK=...
#         -DFLASH_START=... -DFLASH_SIZE=... -DSRAM_START=... -DSRAM_SIZE=...
#         -P FirmwareImageCheckTest.cmake
#
# The Korvel's memory comes from the project's declaration; the messages are expected with its
# literal addresses (128 KB of flash from 0x08000000, 16 KB of SRAM from 0x20000000).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../packaging/ScriptHelpers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/FirmwareFixtures.cmake")
require_variables(FirmwareImageCheckTest.cmake CHECK WORK GENERATOR STANDIN_SIZE OBJCOPY DFU_SUFFIX
                  DFUSE_PACK FLASH_START FLASH_SIZE SRAM_START SRAM_SIZE)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# The check of FILE as the configuration runs it, for LOAD_ADDRESS (default: the declared one).
function(check_command out file)
  cmake_parse_arguments(ARG "" "LOAD_ADDRESS" "" ${ARGN})
  if(NOT ARG_LOAD_ADDRESS)
    set(ARG_LOAD_ADDRESS 0x08000000)
  endif()
  string(REPLACE ";" "\\;" file "${file}") # one item of the command, whatever the name holds
  set(${out} "${CMAKE_COMMAND}" "-DIMAGE=${file}" "-DLOAD_ADDRESS=${ARG_LOAD_ADDRESS}"
             "-DFLASH_START=${FLASH_START}" "-DFLASH_SIZE=${FLASH_SIZE}" "-DSRAM_START=${SRAM_START}"
             "-DSRAM_SIZE=${SRAM_SIZE}" -P "${CHECK}" PARENT_SCOPE)
endfunction()

# passes(WHAT FILE [LOAD_ADDRESS address])
function(passes what file)
  check_command(command "${file}" ${ARGN})
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: refused, but should pass:\n${output}")
  endif()
  message(STATUS "${what}: passes")
endfunction()

# stops(WHAT FILE [LOAD_ADDRESS address] SAYS text...)
function(stops what file)
  cmake_parse_arguments(ARG "" "" "SAYS" ${ARGN})
  check_command(command "${file}" ${ARG_UNPARSED_ARGUMENTS})
  require_stop("${what}" COMMAND ${command} SAYS ${ARG_SAYS})
endfunction()

# image_with_word(FILE WORD VALUE): a 4096-byte image for 0x08000000 whose vector table is sound
# but for WORD.
core_vectors(sound_vectors 0x20004000 0x080000C1 0x080000D1)
function(image_with_word file word value)
  set(vectors ${sound_vectors})
  list(REMOVE_AT vectors ${word})
  list(INSERT vectors ${word} ${value})
  write_image("${file}" 4096 ${vectors})
endfunction()

# --- The files ----------------------------------------------------------------------------
set(good "${WORK}/good.bin") # a sound image of the real firmware's size, for the other formats
write_sound_image("${good}" 71868)

run_or_fail("the stand-in" "${GENERATOR}" "${WORK}/standin.bin" ${STANDIN_SIZE} 2.0.2)
# As scripts/test makes the release check's.
run_or_fail("the made-up release" "${GENERATOR}" "${WORK}/made-up.bin" 65536 2.0.3 --made-up-release)
# As an STM32F072's CMSIS start-up file lays the table out: the stack at the top of SRAM, the
# core's handlers, zero in the reserved words, and the 32 interrupts' vectors.
string(REPEAT "0x08000D77;" 32 interrupts)
write_image("${WORK}/cmsis.bin" 23460 0x20004000 0x08000D1D 0x08000D6D 0x08000D6F 0 0 0 0 0 0 0
            0x08000D71 0 0 0x08000D73 0x08000D75 ${interrupts})
write_image("${WORK}/reset-only.bin" 1024 0x20002000 0x08000041)
# The reserved words 4 to 10, 12 and 13 hold a checksum (word 7) and what would fail as a
# handler: 0xFFFFFFFF, even addresses, addresses outside the image.
write_image("${WORK}/reserved-junk.bin" 4096 0x20004000 0x080000C1 0x080000D1 0x080000D1 0xFFFFFFFF
            0x080000D0 0x0800F001 0xEFFFF4B1 0x20004000 0x12345678 0x00000001 0x080000D1 0xDEADBEEF
            0x00000002 0x080000D1 0x080000D1)
write_sound_image("${WORK}/fills-flash.bin" 131072)
write_sound_image("${WORK}/linked-at-08000000.bin" 4096)
core_vectors(vectors 0x20004000 0x080040C1 0x080040D1)
write_image("${WORK}/linked-at-08004000.bin" 4096 ${vectors})
write_image("${WORK}/linked-at-08004000-too-large.bin" 114689 ${vectors})
core_vectors(vectors 0x20004000 0x080200C1 0x080200D1)
write_image("${WORK}/linked-at-08020000.bin" 4096 ${vectors})

file(WRITE "${WORK}/empty.bin" "")
run_or_fail("ELF" "${OBJCOPY}" -I binary -O elf32-little --strip-all "${good}" "${WORK}/good.elf")
run_or_fail("HEX" "${OBJCOPY}" -I binary -O ihex --change-addresses 0x08000000 "${good}" "${WORK}/good.hex")
write_bytes("${WORK}/bom" "efbbbf") # the UTF-8 byte order mark an editor may write
run_into("${WORK}/good-bom.hex" "HEX with a byte order mark" cat "${WORK}/bom" "${WORK}/good.hex")
run_or_fail("S-record" "${OBJCOPY}" -I binary -O srec --change-addresses 0x08000000 "${good}" "${WORK}/good.srec")
run_or_fail("DfuSe" "${DFUSE_PACK}" -b "0x08000000:${good}" "${WORK}/good.dfu")
file(COPY_FILE "${good}" "${WORK}/suffixed.bin")
run_or_fail("DFU suffix" "${DFU_SUFFIX}" -v 0483 -p df11 -a "${WORK}/suffixed.bin")
# One UF2 block for an STM32F0 (family 0x647824B6): its header, 476 bytes of data, its end.
words_hex(header 0x0A324655 0x9E5D5157 0x00002000 0x08000000 0x100 0 1 0x647824B6)
words_hex(end 0x0AB16F30)
string(REPEAT "00" 476 data)
write_bytes("${WORK}/good.uf2" "${header}${data}${end}")
# Release notes in ASCII; in UTF-8 (an em dash), without and with a byte order mark; in UTF-16
# with one, as Windows editors save "Unicode".
set(notes "Korvel firmware 2.0.2\n\nWhat is new: the arpeggiator follows the clock.\n")
file(WRITE "${WORK}/notes.txt" "${notes}")
string(HEX "Korvel firmware 2.0.2 " title)
string(HEX " what is new: the arpeggiator follows the clock.\n" news)
write_bytes("${WORK}/notes-utf8.txt" "${title}e28094${news}")
write_bytes("${WORK}/notes-utf8-bom.txt" "efbbbf${title}e28094${news}")
string(HEX "${notes}" ascii)
string(REGEX REPLACE "(..)" "\\100" utf16 "${ascii}")
write_bytes("${WORK}/notes-utf16.txt" "fffe${utf16}")
run_or_fail("zeros" truncate -s 71868 "${WORK}/zeros.bin")
run_into("${WORK}/erased.bin" "0xFF bytes" head -c 71868 /dev/zero COMMAND tr "\\000" "\\377")
image_with_word("${WORK}/stack-above-sram.bin" 0 0x20004004)
image_with_word("${WORK}/stack-at-sram-start.bin" 0 0x20000000)
image_with_word("${WORK}/stack-in-flash.bin" 0 0x08001000)
image_with_word("${WORK}/stack-unaligned.bin" 0 0x20003FFE)
image_with_word("${WORK}/reset-past-image.bin" 1 0x08001001)
image_with_word("${WORK}/reset-even.bin" 1 0x080000C0)
write_sound_image("${WORK}/one-byte-over.bin" 131073)
write_image("${WORK}/short.bin" 32 0x20004000 0x08000011)

# A folder and file names with spaces and a ';', CMake's list separator.
set(awkward "${WORK}/maker's release; 2.0.2")
file(MAKE_DIRECTORY "${awkward}")
file(COPY_FILE "${good}" "${awkward}/korvel firmware;2.0.2.bin")
file(COPY_FILE "${WORK}/good.hex" "${awkward}/korvel firmware;2.0.2.hex")
file(COPY_FILE "${WORK}/reset-even.bin" "${awkward}/korvel firmware;even reset.bin")

# --- Files that pass ----------------------------------------------------------------------
passes("the stand-in" "${WORK}/standin.bin")
passes("the made-up release file" "${WORK}/made-up.bin")
passes("an image laid out by a CMSIS start-up file" "${WORK}/cmsis.bin")
passes("only the reset vector set, no other core handler" "${WORK}/reset-only.bin")
passes("reserved words holding a checksum and junk" "${WORK}/reserved-junk.bin")
passes("an image that fills the flash" "${WORK}/fills-flash.bin")
passes("an image linked at 0x08004000, placed there" "${WORK}/linked-at-08004000.bin" LOAD_ADDRESS 0x08004000)
passes("a sound image whose name holds spaces and a ';'" "${awkward}/korvel firmware;2.0.2.bin")

# --- Files that stop the configuration ----------------------------------------------------
set(not_raw "not a raw flash image")
set(from_elf "arm-none-eabi-objcopy -O binary firmware.elf firmware.bin")
set(vector_table "does not start with a vector table for the Korvel")
stops("an empty file" "${WORK}/empty.bin" SAYS "KORVEL_FIRMWARE_IMAGE is empty")
stops("an ELF file" "${WORK}/good.elf" SAYS "is an ELF file, ${not_raw}" "${from_elf}")
foreach(name IN ITEMS good good-bom)
  stops("an Intel HEX file (${name}.hex)" "${WORK}/${name}.hex"
        SAYS "is an Intel HEX file, ${not_raw}" "arm-none-eabi-objcopy -I ihex -O binary firmware.hex firmware.bin")
endforeach()
stops("a Motorola S-record file" "${WORK}/good.srec"
      SAYS "is a Motorola S-record file, ${not_raw}" "arm-none-eabi-objcopy -I srec -O binary firmware.srec firmware.bin")
stops("a DfuSe file" "${WORK}/good.dfu" SAYS "is a DfuSe file" "${not_raw}" "${from_elf}")
stops("a raw image with a DFU suffix" "${WORK}/suffixed.bin"
      SAYS "is a file with a DFU suffix" "${not_raw}" "dfu-suffix -D firmware.bin" "${from_elf}")
stops("a UF2 file" "${WORK}/good.uf2" SAYS "is a UF2 file, ${not_raw}" "${from_elf}")
foreach(row IN ITEMS "ASCII;notes;is text (its first bytes" "UTF-8;notes-utf8;is text (its first bytes"
                     "UTF-8 with a byte order mark;notes-utf8-bom;is text (its first bytes"
                     "UTF-16;notes-utf16;is text in UTF-16")
  list(GET row 0 encoding)
  list(GET row 1 name)
  list(GET row 2 says)
  stops("text in ${encoding}" "${WORK}/${name}.txt" SAYS "${says}" "${not_raw}" "${from_elf}")
endforeach()
stops("all zeros" "${WORK}/zeros.bin"
      SAYS "${vector_table}" "Word 0 of the file (the initial stack pointer) is 0x00000000, outside the Korvel's SRAM")
stops("all 0xFF, as erased flash reads" "${WORK}/erased.bin"
      SAYS "${vector_table}" "Word 0 of the file (the initial stack pointer) is 0xFFFFFFFF, outside the Korvel's SRAM")
foreach(row IN ITEMS "above the SRAM's top;stack-above-sram;0x20004004" "at the SRAM's first byte;stack-at-sram-start;0x20000000"
                     "in flash;stack-in-flash;0x08001000")
  list(GET row 0 where)
  list(GET row 1 name)
  list(GET row 2 value)
  stops("the stack pointer ${where}" "${WORK}/${name}.bin"
        SAYS "Word 0 of the file (the initial stack pointer) is ${value}, outside the Korvel's SRAM"
             "above 0x20000000 and at most at the SRAM's top, 0x20004000")
endforeach()
stops("a stack pointer that is not word-aligned" "${WORK}/stack-unaligned.bin"
      SAYS "Word 0 of the file (the initial stack pointer) is 0x20003FFE, which is not word-aligned")
stops("the reset vector past the image's end" "${WORK}/reset-past-image.bin"
      SAYS "Word 1 of the file (the reset vector) is 0x08001001, which points outside the image"
           "placed at 0x08000000, it lies at 0x08000000 to 0x08000FFF")
stops("an even reset vector" "${WORK}/reset-even.bin"
      SAYS "Word 1 of the file (the reset vector) is 0x080000C0, an even address")
# Each core handler, even and outside the image.
foreach(row IN ITEMS "2;NMI" "3;HardFault" "11;SVCall" "14;PendSV" "15;SysTick")
  list(GET row 0 word)
  list(GET row 1 handler)
  image_with_word("${WORK}/${handler}-even.bin" ${word} 0x080000D0)
  stops("an even address for the ${handler} handler" "${WORK}/${handler}-even.bin"
        SAYS "Word ${word} of the file (the ${handler} handler) is 0x080000D0, an even address")
  image_with_word("${WORK}/${handler}-outside.bin" ${word} 0x0800F001)
  stops("an address outside the image for the ${handler} handler" "${WORK}/${handler}-outside.bin"
        SAYS "Word ${word} of the file (the ${handler} handler) is 0x0800F001, which points outside the image")
endforeach()
stops("an image linked at 0x08020000" "${WORK}/linked-at-08020000.bin"
      SAYS "${vector_table}" "Word 1 of the file (the reset vector) is 0x080200C1, which points outside the image"
           "-DKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE=ADDRESS")
stops("an image linked at 0x08004000, placed at 0x08000000" "${WORK}/linked-at-08004000.bin"
      SAYS "Word 1 of the file (the reset vector) is 0x080040C1, which points outside the image")
stops("an image linked at 0x08000000, placed at 0x08004000" "${WORK}/linked-at-08000000.bin"
      LOAD_ADDRESS 0x08004000
      SAYS "Word 1 of the file (the reset vector) is 0x080000C1, which points outside the image"
           "placed at 0x08004000, it lies at 0x08004000 to 0x08004FFF")
stops("one byte over 128 KB" "${WORK}/one-byte-over.bin"
      SAYS "KORVEL_FIRMWARE_IMAGE is too large for the Korvel"
           "Its 131073 bytes, placed at 0x08000000, would end at 0x08020001, past the end of the Korvel's flash (128 KB, 0x08000000 up to 0x08020000)")
stops("an image at 0x08004000 that runs past the flash's end" "${WORK}/linked-at-08004000-too-large.bin"
      LOAD_ADDRESS 0x08004000 SAYS "Its 114689 bytes, placed at 0x08004000, would end at 0x08020001")
stops("a load address outside the flash" "${WORK}/linked-at-08004000.bin" LOAD_ADDRESS 0x20000000
      SAYS "The firmware load address 0x20000000 is outside the Korvel's flash")
stops("a file too short for the vector table" "${WORK}/short.bin"
      SAYS "KORVEL_FIRMWARE_IMAGE is 32 bytes, too short for the vector table")
# The whole name, ';' and all, in the message: the file was read, not a part of its name.
stops("an Intel HEX file whose name holds spaces and a ';'" "${awkward}/korvel firmware;2.0.2.hex"
      SAYS "is an Intel HEX file, ${not_raw}: ${awkward}/korvel firmware;2.0.2.hex")
stops("an even reset vector in a file whose name holds spaces and a ';'" "${awkward}/korvel firmware;even reset.bin"
      SAYS "${vector_table}: ${awkward}/korvel firmware;even reset.bin"
           "Word 1 of the file (the reset vector) is 0x080000C0, an even address")
stops("a missing file whose name holds spaces and a ';'" "${awkward}/korvel firmware;2.0.3.bin"
      SAYS "no such file: ${awkward}/korvel firmware;2.0.3.bin")
