# zorvik_add_tests(<component library> <folder>)
# Every *_test.cpp in <folder> becomes its own test program, so one
# behaviour's tests build and run apart from the others.
function(zorvik_add_tests lib dir)
  if(NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} zorvik_testing GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "ZORVIK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endforeach()
endfunction()
