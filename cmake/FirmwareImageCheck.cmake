# The firmware file is checked before it is built in. The program writes it byte for byte into
# the Korvel's flash from the load address, and the Korvel then starts from its first two words,
# so a file that is not the raw image of a program for that address (the toolchain's ELF or HEX
# output, an image linked elsewhere, a file for another product) would reach every Korvel owner
# as firmware that never starts, after an update that reports success. The check stops the
# configuration instead, saying what is wrong and how to make the right file:
#
# - the file is not empty, and not one of the formats a toolchain or a DFU tool writes instead
#   of a raw image (ELF, Intel HEX, Motorola S-record, DfuSe, a DFU suffix, UF2, or any text);
# - placed at the load address, it lies inside the Korvel's flash (128 KB on a Korvel);
# - it starts with a Cortex-M0 vector table that fits that address: the initial stack pointer
#   word-aligned in the Korvel's SRAM, above its first byte (the stack grows down from it) and
#   at most its top; the reset vector and the other core exception vectors that are not zero
#   (NMI, HardFault, SVCall, PendSV, SysTick) odd (Thumb code) and inside the image as placed.
#   The reserved words between them are not looked at: an ARMv6-M core never reads them, and
#   toolchains fill them with zeros, a default handler or a checksum.
#   An image linked for another address stops here only when its vectors point outside the
#   image as placed, as for one linked past the flash or past its own end; one linked a little
#   above the load address and larger than that offset cannot be told from a raw file.
#
#   korvel_check_firmware_image(IMAGE file LOAD_ADDRESS address FLASH_START address
#                               FLASH_SIZE bytes SRAM_START address SRAM_SIZE bytes
#                               [VERSION version])
#
# VERSION, the firmware's, only makes the message for a missing file name it.
#
# The same check of one file alone, as the tests run it (the values are those CMakeLists.txt
# declares):
#
#   cmake -DIMAGE=file -DLOAD_ADDRESS=0x08000000 -DFLASH_START=0x08000000 -DFLASH_SIZE=131072
#         -DSRAM_START=0x20000000 -DSRAM_SIZE=16384 -P cmake/FirmwareImageCheck.cmake

set(KORVEL_RAW_IMAGE_FROM_ELF "arm-none-eabi-objcopy -O binary firmware.elf firmware.bin")
# Enough of the file's start to tell a text from a raw image, whose first word (an SRAM address)
# always holds a zero byte. Text holds no control byte but tabs and line ends, and above ASCII
# only the bytes UTF-8 uses (0x80 to 0xF4): a file of 0xFF bytes, as erased flash reads, is no
# text.
set(KORVEL_IMAGE_HEAD_BYTES 512)
set(KORVEL_VECTOR_TABLE_BYTES 64) # the 16 words of the core's own exceptions
set(KORVEL_DFU_SUFFIX_BYTES 16)

# "0x" and the value's eight hexadecimal digits, for the messages.
function(korvel_hex32 value out)
  math(EXPR hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${hex}" 2 -1 digits)
  string(TOUPPER "${digits}" digits)
  string(LENGTH "${digits}" length)
  if(length LESS 8)
    math(EXPR missing "8 - ${length}")
    string(REPEAT "0" ${missing} zeros)
    string(PREPEND digits "${zeros}")
  endif()
  set(${out} "0x${digits}" PARENT_SCOPE)
endfunction()

# Stops the configuration: the file is FORMAT, not a raw image; HOW says how to make one.
function(korvel_refuse_format file format how)
  message(FATAL_ERROR
    "KORVEL_FIRMWARE_IMAGE is ${format}, not a raw flash image: ${file}\n"
    "The updater writes the firmware file byte for byte into the Korvel's flash, so it must be "
    "the raw binary image (.bin) of the firmware, the bytes of the flash from its load address. "
    "${how}")
endfunction()

# The format of a file that is not a raw image, read from its first bytes (HEAD, hexadecimal)
# and its last (TAIL): sets FORMAT (empty for none) and HOW in the caller's scope.
function(korvel_recognise_format file head tail)
  set(from_elf "from the ELF file the firmware was linked into:\n  ${KORVEL_RAW_IMAGE_FROM_ELF}")
  set(format "")
  set(how "Make it ${from_elf}")
  if(head MATCHES "^7f454c46")
    set(format "an ELF file")
    set(how "Make it with\n  ${KORVEL_RAW_IMAGE_FROM_ELF}")
  elseif(head MATCHES "^4466755365")
    set(format "a DfuSe file (it starts with \"DfuSe\")")
  elseif(head MATCHES "^5546320a57515d9e")
    set(format "a UF2 file")
  elseif(tail MATCHES "^................55464410")
    set(format "a file with a DFU suffix (it ends in \"UFD\", a length and a CRC)")
    string(CONCAT how "If the rest of it is the raw image, copy the file and remove the suffix "
                      "from the copy with dfu-suffix (from dfu-util):\n"
                      "  cp firmware.dfu firmware.bin && dfu-suffix -D firmware.bin\n"
                      "or make it ${from_elf}")
  elseif(head MATCHES "^(fffe|feff)") # as a stack pointer odd or not word-aligned
    set(format "text in UTF-16 (it starts with a byte order mark)")
  elseif(head MATCHES "^(0[9acd]|[2-6][0-9a-f]|7[0-9a-e]|[89a-e][0-9a-f]|f[0-4])+$")
    # An editor may have put a UTF-8 byte order mark before the first record.
    set(text_start 0)
    if(head MATCHES "^efbbbf")
      set(text_start 3)
    endif()
    file(READ "${file}" text OFFSET ${text_start} LIMIT ${KORVEL_IMAGE_HEAD_BYTES})
    if(text MATCHES "^:[0-9A-Fa-f]+(\r|\n|$)")
      set(format "an Intel HEX file")
      string(CONCAT how "Make it with\n  arm-none-eabi-objcopy -I ihex -O binary firmware.hex "
                        "firmware.bin\nor ${from_elf}")
    elseif(text MATCHES "^S[0-9][0-9A-Fa-f]+(\r|\n|$)")
      set(format "a Motorola S-record file")
      string(CONCAT how "Make it with\n  arm-none-eabi-objcopy -I srec -O binary firmware.srec "
                        "firmware.bin\nor ${from_elf}")
    else()
      string(CONCAT format "text (its first bytes are letters, digits, punctuation, spaces and "
                           "line ends, in ASCII or UTF-8)")
    endif()
  endif()
  set(format "${format}" PARENT_SCOPE)
  set(how "${how}" PARENT_SCOPE)
endfunction()

function(korvel_check_image_format file size)
  file(READ "${file}" head LIMIT ${KORVEL_IMAGE_HEAD_BYTES} HEX)
  set(tail "")
  if(size GREATER_EQUAL KORVEL_DFU_SUFFIX_BYTES)
    math(EXPR suffix_start "${size} - ${KORVEL_DFU_SUFFIX_BYTES}")
    file(READ "${file}" tail OFFSET ${suffix_start} HEX)
  endif()
  korvel_recognise_format("${file}" "${head}" "${tail}")
  if(format)
    korvel_refuse_format("${file}" "${format}" "${how}")
  endif()
endfunction()

# The image as placed at LOAD (decimal) lies inside the flash from FLASH_START, FLASH_SIZE bytes.
function(korvel_check_image_placement file size load flash_start flash_size)
  math(EXPR flash_end "${flash_start} + ${flash_size}")
  math(EXPR image_end "${load} + ${size}")
  math(EXPR flash_kb "${flash_size} / 1024")
  korvel_hex32(${load} load_hex)
  korvel_hex32(${flash_start} flash_start_hex)
  korvel_hex32(${flash_end} flash_end_hex)
  korvel_hex32(${image_end} image_end_hex)
  set(flash "the Korvel's flash (${flash_kb} KB, ${flash_start_hex} up to ${flash_end_hex})")
  if(load LESS flash_start OR load GREATER_EQUAL flash_end)
    message(FATAL_ERROR "The firmware load address ${load_hex} is outside ${flash}.")
  endif()
  if(image_end GREATER flash_end)
    message(FATAL_ERROR
      "KORVEL_FIRMWARE_IMAGE is too large for the Korvel: ${file}\n"
      "Its ${size} bytes, placed at ${load_hex}, would end at ${image_end_hex}, past the end of "
      "${flash}. Is it the raw image of the Korvel's firmware?")
  endif()
endfunction()

# Sets OUT to the little-endian word INDEX of the hexadecimal bytes TABLE, as a number.
function(korvel_vector table index out)
  math(EXPR at "${index} * 8")
  string(SUBSTRING "${table}" ${at} 8 bytes)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "0x\\4\\3\\2\\1" word "${bytes}")
  math(EXPR value "${word}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Stops the configuration: vector WORD, WHAT it is, is wrong; the further arguments say how.
function(korvel_refuse_vector file load word what)
  list(JOIN ARGN "" problem)
  korvel_hex32(${load} load_hex)
  message(FATAL_ERROR
    "KORVEL_FIRMWARE_IMAGE does not start with a vector table for the Korvel: ${file}\n"
    "Word ${word} of the file (${what}) ${problem}\n"
    "The firmware file must be the raw image of a Cortex-M0 program linked to run from "
    "${load_hex}: it starts with the initial stack pointer and the addresses of the handlers "
    "in the image. An image linked for another address, or a file that is not such an image, "
    "stops here; firmware that is really linked to run from another address says so with "
    "-DKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE=ADDRESS.")
endfunction()

function(korvel_check_stack_pointer file load table sram_start sram_size)
  korvel_vector("${table}" 0 stack_pointer)
  math(EXPR sram_top "${sram_start} + ${sram_size}")
  math(EXPR misalignment "${stack_pointer} % 4")
  korvel_hex32(${stack_pointer} value)
  korvel_hex32(${sram_start} sram_start_hex)
  korvel_hex32(${sram_top} sram_top_hex)
  if(stack_pointer LESS_EQUAL sram_start OR stack_pointer GREATER sram_top)
    korvel_refuse_vector("${file}" ${load} 0 "the initial stack pointer"
      "is ${value}, outside the Korvel's SRAM: the stack grows down from it, so it must lie above "
      "${sram_start_hex} and at most at the SRAM's top, ${sram_top_hex}.")
  elseif(NOT misalignment EQUAL 0)
    korvel_refuse_vector("${file}" ${load} 0 "the initial stack pointer"
      "is ${value}, which is not word-aligned (a multiple of 4).")
  endif()
endfunction()

function(korvel_check_handlers file size load table)
  math(EXPR image_last "${load} + ${size} - 1")
  korvel_hex32(${load} load_hex)
  korvel_hex32(${image_last} image_last_hex)
  # word;name;whether zero means "no handler"
  foreach(vector IN ITEMS "1;the reset vector;no" "2;the NMI handler;yes" "3;the HardFault handler;yes"
                          "11;the SVCall handler;yes" "14;the PendSV handler;yes" "15;the SysTick handler;yes")
    list(GET vector 0 word)
    list(GET vector 1 what)
    list(GET vector 2 may_be_zero)
    korvel_vector("${table}" ${word} address)
    if(address EQUAL 0 AND may_be_zero)
      continue()
    endif()
    korvel_hex32(${address} value)
    math(EXPR thumb_bit "${address} % 2")
    math(EXPR code "${address} - 1")
    if(thumb_bit EQUAL 0)
      korvel_refuse_vector("${file}" ${load} ${word} "${what}"
        "is ${value}, an even address: a Cortex-M0 runs Thumb code only, whose handler addresses "
        "are odd.")
    elseif(code LESS load OR code GREATER image_last)
      korvel_refuse_vector("${file}" ${load} ${word} "${what}"
        "is ${value}, which points outside the image: placed at ${load_hex}, it lies at "
        "${load_hex} to ${image_last_hex}.")
    endif()
  endforeach()
endfunction()

# A file name may hold a ';', which CMake otherwise takes for its list separator. Given with
# -DKORVEL_FIRMWARE_IMAGE=... (no type), the cache entry would be split there when CMakeLists.txt
# declares it a FILEPATH, each part made a path of its own: the declaration is told the type
# first, so that the name stays whole. CMake makes a relative name absolute against the folder
# it was started in, which a script cannot know, so such a name must be absolute.
function(korvel_keep_firmware_image_path_whole)
  if(NOT DEFINED CACHE{KORVEL_FIRMWARE_IMAGE})
    return()
  endif()
  set(file "$CACHE{KORVEL_FIRMWARE_IMAGE}")
  get_property(type CACHE KORVEL_FIRMWARE_IMAGE PROPERTY TYPE)
  if(NOT type STREQUAL "UNINITIALIZED" OR NOT file MATCHES ";")
    return()
  endif()
  cmake_path(IS_ABSOLUTE file absolute)
  if(NOT absolute)
    unset(KORVEL_FIRMWARE_IMAGE CACHE)
    message(FATAL_ERROR
      "KORVEL_FIRMWARE_IMAGE is a relative file name with a ';' in it: ${file}\n"
      "CMake would split it at the ';'. Give the firmware file's absolute name.")
  endif()
  set_property(CACHE KORVEL_FIRMWARE_IMAGE PROPERTY TYPE FILEPATH)
endfunction()

# Sets OUT to whether this configuration was asked to check the firmware file only
# (-DKORVEL_FIRMWARE_CHECK_ONLY=ON), and removes the request from the cache, where -D put it:
# the next configuration of the folder is whole again without being told. A check-only
# configuration without a firmware file stops: it would check nothing.
function(korvel_take_firmware_check_only out)
  set(check_only OFF)
  if(KORVEL_FIRMWARE_CHECK_ONLY)
    set(check_only ON)
  endif()
  unset(KORVEL_FIRMWARE_CHECK_ONLY CACHE)
  if(check_only AND NOT KORVEL_FIRMWARE_IMAGE)
    message(FATAL_ERROR "KORVEL_FIRMWARE_CHECK_ONLY=ON checks the firmware file, but "
                        "KORVEL_FIRMWARE_IMAGE names none: there is nothing to check.")
  endif()
  set(${out} ${check_only} PARENT_SCOPE)
endfunction()

function(korvel_check_firmware_image)
  # PARSE_ARGV keeps a ';' (CMake's list separator, but a valid character in a file name) inside
  # IMAGE; expanding ARGN would split the file name there.
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "IMAGE;LOAD_ADDRESS;FLASH_START;FLASH_SIZE;SRAM_START;SRAM_SIZE;VERSION" "")
  set(file "${ARG_IMAGE}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(firmware "firmware")
    if(ARG_VERSION)
      set(firmware "firmware ${ARG_VERSION}")
    endif()
    message(FATAL_ERROR "KORVEL_FIRMWARE_IMAGE: no such file: ${file}\n"
                        "Point it at the ${firmware} image, or leave it empty to build the stand-in.")
  endif()
  file(SIZE "${file}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "KORVEL_FIRMWARE_IMAGE is empty: ${file}")
  endif()
  korvel_check_image_format("${file}" ${size})

  math(EXPR load "${ARG_LOAD_ADDRESS}")
  math(EXPR flash_start "${ARG_FLASH_START}")
  math(EXPR sram_start "${ARG_SRAM_START}")
  korvel_check_image_placement("${file}" ${size} ${load} ${flash_start} ${ARG_FLASH_SIZE})

  if(size LESS KORVEL_VECTOR_TABLE_BYTES)
    message(FATAL_ERROR "KORVEL_FIRMWARE_IMAGE is ${size} bytes, too short for the vector table "
                        "a firmware image starts with (${KORVEL_VECTOR_TABLE_BYTES} bytes): ${file}")
  endif()
  file(READ "${file}" table LIMIT ${KORVEL_VECTOR_TABLE_BYTES} HEX)
  korvel_check_stack_pointer("${file}" ${load} "${table}" ${sram_start} ${ARG_SRAM_SIZE})
  korvel_check_handlers("${file}" ${size} ${load} "${table}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(var IN ITEMS IMAGE LOAD_ADDRESS FLASH_START FLASH_SIZE SRAM_START SRAM_SIZE)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "FirmwareImageCheck.cmake: ${var} is not set (see the file's head)")
    endif()
  endforeach()
  korvel_check_firmware_image(IMAGE "${IMAGE}" LOAD_ADDRESS ${LOAD_ADDRESS}
    FLASH_START ${FLASH_START} FLASH_SIZE ${FLASH_SIZE} SRAM_START ${SRAM_START} SRAM_SIZE ${SRAM_SIZE})
  message(STATUS "${IMAGE}: a raw firmware image for ${LOAD_ADDRESS}")
endif()
