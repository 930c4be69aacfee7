# Fails when a program or plug-in built with the static runtime records a
# shared C++ library: the shared libstdc++ would then be loaded beside its own.
# Libraries they load in turn count too: a C++ library among the linked ones
# brings the shared runtime just the same.
# -DREADELF=<readelf> [-DLDD=<ldd>] -DPROGRAMS=<program and plug-in files, ;-separated>
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${program} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
  foreach(entry ${needed})
    if(entry MATCHES "\\[(libstdc\\+\\+|libgcc_s|libyaml-cpp|libfmt|libsqlite3|libre2)[.]so")
      message(FATAL_ERROR "${program} records ${CMAKE_MATCH_1}: ${entry}")
    endif()
  endforeach()
  if(LDD)
    execute_process(COMMAND ${LDD} ${program} OUTPUT_VARIABLE loaded RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${LDD} ${program} failed")
    endif()
    if(loaded MATCHES "(libstdc\\+\\+|libgcc_s)[.]so[^\n]*")
      message(FATAL_ERROR "${program} loads ${CMAKE_MATCH_0} through one of its libraries")
    endif()
  endif()
endforeach()
