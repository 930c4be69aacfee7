# Builds the fixture project in src/ with the static runtime and runs the
# runtime check the way zorvik_add_runtime_check adds it: a SHARED_RUNTIME
# program runs on the shared libstdc++ and the check passes beside it; a
# static-runtime program that records libstdc++ still fails the check.
# cmake -DWORK_DIR=<scratch folder> -DGENERATOR=<generator> -DCXX=<C++ compiler>
#       -DCTEST=<ctest> -DREADELF=<readelf> -P run.cmake
cmake_minimum_required(VERSION 3.25)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${build})
set(errors "")

# Configures (with the given options) and builds the fixture, then runs its tests.
function(build_and_check name)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/src -B ${build} -G ${GENERATOR}
                          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the fixture did not build:\n${out}")
  endif()
  execute_process(COMMAND ${CTEST} --test-dir ${build} --output-on-failure
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${name}_rc ${rc} PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/../expect.cmake)

build_and_check(shared -DRECORDED_RUNTIME=OFF)
expect(shared "the check passing" shared_rc EQUAL 0)
string(FIND "${shared_out}" "zorvik_programs_carry_runtime" at)
expect(shared "the check to run" at GREATER -1)
execute_process(COMMAND ${build}/shared_runtime RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "shared_runtime runs\n")
  string(APPEND errors "the SHARED_RUNTIME program did not run (exit ${rc}): ${out}\n")
endif()
# It is on the shared runtime, and the plain one is not.
foreach(program shared_runtime static_runtime)
  execute_process(COMMAND ${READELF} -d ${build}/${program} OUTPUT_VARIABLE dynamic)
  string(FIND "${dynamic}" "[libstdc++.so" ${program}_records)
endforeach()
if(shared_runtime_records EQUAL -1)
  string(APPEND errors "the SHARED_RUNTIME program does not record libstdc++\n")
endif()
if(NOT static_runtime_records EQUAL -1)
  string(APPEND errors "the static-runtime program records libstdc++\n")
endif()

build_and_check(recorded -DRECORDED_RUNTIME=ON)
expect(recorded "the check failing" NOT recorded_rc EQUAL 0)
# CMake wraps a long message line anywhere between words.
string(REGEX MATCH "/recorded_runtime[ \t\r\n]+records[ \t\r\n]+libstdc[+][+]" named "${recorded_out}")
expect(recorded "the recording program named" named)
string(REGEX MATCH "/shared_runtime[ \t\r\n]+(records|loads)" named "${recorded_out}")
expect(recorded "nothing said of the SHARED_RUNTIME program" NOT named)

if(errors)
  message(FATAL_ERROR "${errors}")
endif()
