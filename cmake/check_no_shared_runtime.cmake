# Fails when a program built with the static runtime records a shared C++
# library: the shared libstdc++ would then be loaded beside the program's own.
# -DREADELF=<readelf> -DPROGRAMS=<program files, ;-separated>
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${program} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
  foreach(entry ${needed})
    if(entry MATCHES "\\[(libstdc\\+\\+|libgcc_s|libyaml-cpp|libfmt|libsqlite3)[.]so")
      message(FATAL_ERROR "${program} records ${CMAKE_MATCH_1}: ${entry}")
    endif()
  endforeach()
endforeach()
