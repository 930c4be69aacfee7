# Reads the ELF headers of each of FILES and fails unless it carries the
# hardening the build asks for: position-independent, relocations bound at
# load (BIND_NOW) and read-only after (GNU_RELRO), the stack protector,
# control-flow protection (IBT landing pads at function entries) and, with
# FORTIFY=ON, the checked variants of the C library's calls.
#
#   cmake -DFILES="a;b" [-DLINK_ONLY="c"] -DFORTIFY=ON -P cmake/hardening_check.cmake
#
# LINK_ONLY files get the checks of how they were linked alone: a program
# whose code lives in shared libraries (checked through FILES) holds too
# little of its own to show how it was compiled.
cmake_policy(SET CMP0057 NEW)
find_program(READELF readelf REQUIRED)
find_program(OBJDUMP objdump REQUIRED)
find_program(GREP grep REQUIRED)

set(failures "")
foreach(file IN LISTS FILES LINK_ONLY)
  get_filename_component(name ${file} NAME)
  set(link_only OFF)
  if(file IN_LIST LINK_ONLY)
    set(link_only ON)
  endif()
  execute_process(COMMAND ${READELF} -W --file-header --program-headers --dynamic --dyn-syms ${file}
                  OUTPUT_VARIABLE elf RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf ${file}: ${err}")
  endif()
  if(NOT elf MATCHES "Type:[ ]+DYN ")
    list(APPEND failures "${name}: not position-independent (ELF type is not DYN)")
  endif()
  if(NOT elf MATCHES "GNU_RELRO")
    list(APPEND failures "${name}: no GNU_RELRO segment (-z relro)")
  endif()
  if(NOT elf MATCHES "\\(FLAGS\\)[ ]+BIND_NOW" AND NOT elf MATCHES "Flags:[^\n]* NOW")
    list(APPEND failures "${name}: relocations are bound lazily (-z now)")
  endif()
  if(link_only)
    continue()
  endif()
  if(NOT elf MATCHES "__stack_chk_fail")
    list(APPEND failures "${name}: no stack protector (__stack_chk_fail is never called)")
  endif()
  if(FORTIFY AND NOT elf MATCHES "__[a-z_]+_chk@")
    list(APPEND failures "${name}: not fortified (no checked C library call such as __memcpy_chk)")
  endif()
  # The program headers of Debian's own start files carry no IBT note, so the
  # linker drops the note from the output: count the landing pads at the
  # start of the code instead (a disassembly of the whole would take minutes).
  execute_process(COMMAND ${READELF} -SW ${file} OUTPUT_VARIABLE sections)
  if(NOT sections MATCHES "\\.text[ ]+PROGBITS[ ]+([0-9a-f]+)[ ]+[0-9a-f]+[ ]+([0-9a-f]+)")
    message(FATAL_ERROR "${file}: no .text section")
  endif()
  math(EXPR text_start "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR text_size "0x${CMAKE_MATCH_2}")
  if(text_size GREATER 262144)
    set(text_size 262144)
  endif()
  math(EXPR text_stop "${text_start} + ${text_size}" OUTPUT_FORMAT HEXADECIMAL)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn --start-address=${text_start} --stop-address=${text_stop}
                          ${file}
                  COMMAND ${GREP} -c -w endbr64
                  OUTPUT_VARIABLE pad_count OUTPUT_STRIP_TRAILING_WHITESPACE RESULTS_VARIABLE rcs ERROR_VARIABLE err)
  list(GET rcs 0 rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump ${file}: ${err}")
  endif()
  if(NOT pad_count MATCHES "^[0-9]+$")
    set(pad_count 0)
  endif()
  if(pad_count LESS 20)
    list(APPEND failures "${name}: no control-flow protection (${pad_count} endbr64 landing pads)")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "hardening missing:\n  ${text}")
endif()
list(JOIN FILES ", " checked)
if(LINK_ONLY)
  list(JOIN LINK_ONLY ", " linked)
  string(APPEND checked " (linking alone: ${linked})")
endif()
message(STATUS "hardened (fortify ${FORTIFY}): ${checked}")
