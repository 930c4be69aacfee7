# Build helpers shared by every component.
#
# Libraries are declared with zorvik_add_library, which records the source
# folders each one owns and the project libraries it links. From that graph a
# build step (check_layering.cmake) refuses any #include of a header owned by
# a library that the including library does not link, directly or through
# its dependencies: a lower layer cannot reach a higher one. Within one
# library it refuses folders that include each other in a loop.

# The folder of this file and the checks beside it, also when another
# project (a test's fixture) includes it.
set(ZORVIK_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Warnings for every library, program, plug-in and test.
add_library(zorvik_warnings INTERFACE)
target_compile_options(zorvik_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wpedantic $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(ZORVIK_WERROR)
  target_compile_options(zorvik_warnings INTERFACE -Werror)
endif()

# zorvik_add_library(<name> ROOT <include root> OWNS <paths under root>...
#   SOURCES <files>... [DEPENDS <project libraries>...]
#   [PUBLIC_LIBS <external>...] [PRIVATE_LIBS <external>...] [STATIC])
# OWNS names the folders (or file stems; "." for the whole root) whose files
# belong to the library; the longest match decides between nested paths.
# With ZORVIK_SHARED_LIBS the library is a shared object that must resolve
# every symbol it uses from what it links; STATIC keeps it an archive (test
# support that carries GoogleTest, whose state must exist once per program).
function(zorvik_add_library name)
  cmake_parse_arguments(A "STATIC" "ROOT" "OWNS;SOURCES;DEPENDS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ZORVIK_SHARED_LIBS AND NOT A_STATIC)
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZORVIK_SHARED_LIB_DIR})
    target_link_options(${name} PRIVATE LINKER:--no-undefined)
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${A_ROOT})
  target_link_libraries(${name} PUBLIC ${A_DEPENDS} ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS} zorvik_warnings)
  set(owned "")
  foreach(p ${A_OWNS})
    if(p STREQUAL ".")
      list(APPEND owned "${A_ROOT}")
    else()
      list(APPEND owned "${A_ROOT}/${p}")
    endif()
  endforeach()
  set_property(TARGET ${name} PROPERTY ZORVIK_OWNS "${owned}")
  set_property(TARGET ${name} PROPERTY ZORVIK_DEPENDS "${A_DEPENDS}")
  set_property(GLOBAL APPEND PROPERTY ZORVIK_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY ZORVIK_INCLUDE_ROOTS ${A_ROOT})
endfunction()

# zorvik_add_program(<name> SOURCES <files>... [LIBS <libraries>...] [SHARED_RUNTIME])
# With ZORVIK_STATIC_RUNTIME the program carries libstdc++ and libgcc: the
# dynamic loader then has only the C libraries left to map and bind at each
# start. Such a program must load no shared library that uses libstdc++.
# SHARED_RUNTIME: a program that needs a C++ library which exists only as a
# shared object (the desktop app's web view) links the shared runtime
# instead, and the runtime check leaves it out.
function(zorvik_add_program name)
  cmake_parse_arguments(A "SHARED_RUNTIME" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zorvik_warnings)
  if(ZORVIK_STATIC_RUNTIME AND NOT A_SHARED_RUNTIME)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
    set_property(GLOBAL APPEND PROPERTY ZORVIK_PROGRAMS ${name})
  endif()
endfunction()

# zorvik_add_plugin(<name> SOURCES <files>... [LIBS <libraries>...] [SHARED_RUNTIME])
# A node plug-in: lib<name>.so in build/lib that exports only the entry points
# its sources mark visible. The static libraries it links keep their symbols
# to themselves, and every symbol it uses must resolve when it is linked (the
# host binds lazily: a missing one would surface only at its first call).
# With ZORVIK_STATIC_RUNTIME it also carries libstdc++ and libgcc, so a
# static-runtime node child that loads it keeps its own runtime; unless
# SHARED_RUNTIME: a plug-in that needs a C++ library which exists only as a
# shared object (or as an archive that cannot go into one) uses the shared
# runtime throughout, rather than two runtimes inside the plug-in.
function(zorvik_add_plugin name)
  cmake_parse_arguments(A "SHARED_RUNTIME" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zorvik_warnings)
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Sections nothing reaches are dropped, and a release plug-in carries no
  # symbol table beyond its exports: the node host hashes the whole file
  # before every load.
  target_link_options(${name} PRIVATE LINKER:--exclude-libs,ALL LINKER:--no-undefined LINKER:--gc-sections
    $<$<CONFIG:Release>:LINKER:--strip-all>)
  if(ZORVIK_STATIC_RUNTIME AND NOT A_SHARED_RUNTIME)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
    set_property(GLOBAL APPEND PROPERTY ZORVIK_PLUGINS ${name})
  endif()
endfunction()

# With the static runtime, a test that no program or plug-in records a shared
# C++ library. Call once, after every program and plug-in is declared.
function(zorvik_add_runtime_check)
  if(NOT ZORVIK_STATIC_RUNTIME OR NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  find_program(ZORVIK_LDD ldd)
  get_property(programs GLOBAL PROPERTY ZORVIK_PROGRAMS)
  set(files "")
  foreach(p ${programs})
    list(APPEND files $<TARGET_FILE:${p}>)
  endforeach()
  add_test(NAME zorvik_programs_carry_runtime
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DLDD=${ZORVIK_LDD} "-DPROGRAMS=${files}"
            -P ${ZORVIK_CMAKE_DIR}/check_no_shared_runtime.cmake)
  get_property(plugins GLOBAL PROPERTY ZORVIK_PLUGINS)
  set(files "")
  foreach(p ${plugins})
    list(APPEND files $<TARGET_FILE:${p}>)
  endforeach()
  if(files)
    add_test(NAME zorvik_plugins_carry_runtime
      COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DLDD=${ZORVIK_LDD} "-DPROGRAMS=${files}"
              -P ${ZORVIK_CMAKE_DIR}/check_no_shared_runtime.cmake)
  endif()
endfunction()

function(_zorvik_closure lib out)
  set(seen ${lib})
  set(todo ${lib})
  while(todo)
    list(POP_FRONT todo cur)
    get_property(deps TARGET ${cur} PROPERTY ZORVIK_DEPENDS)
    foreach(d ${deps})
      if(TARGET ${d} AND NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# zorvik_layering_rule(ONLY <header folders>... FROM <folders>...)
#   headers in the first folders may be included only by files in them or
#   in the FROM folders;
# zorvik_layering_rule(NEVER <folders>... INCLUDE <header folders>...)
#   files in the first folders may include no header of the others;
# zorvik_layering_rule(CALLS <what> MATCHING <regex> ONLY_IN <files or folders>...)
#   no file of a library outside the given ones has a line matching <regex>
#   (a CMake regular expression; <what> names the call in the refusal): a
#   small tool written once stays the only place that does its job.
# Folders are given from the project's root.
function(zorvik_layering_rule kind)
  set(extra "")
  if(kind STREQUAL "CALLS")
    cmake_parse_arguments(A "" "MATCHING" "ONLY_IN" ${ARGN})
    list(LENGTH A_UNPARSED_ARGUMENTS n)
    if(NOT n EQUAL 1 OR NOT A_MATCHING OR NOT A_ONLY_IN)
      message(FATAL_ERROR "zorvik_layering_rule(CALLS <what> MATCHING <regex> ONLY_IN <paths>...)")
    endif()
    set(headers "")
    set(files ${A_ONLY_IN})
  elseif(kind STREQUAL "ONLY")
    cmake_parse_arguments(A "" "" "FROM" ${ARGN})
    set(headers ${A_UNPARSED_ARGUMENTS})
    set(files ${A_UNPARSED_ARGUMENTS} ${A_FROM})
  elseif(kind STREQUAL "NEVER")
    cmake_parse_arguments(A "" "" "INCLUDE" ${ARGN})
    set(files ${A_UNPARSED_ARGUMENTS})
    set(headers ${A_INCLUDE})
  else()
    message(FATAL_ERROR "zorvik_layering_rule: ONLY, NEVER or CALLS, not ${kind}")
  endif()
  list(TRANSFORM headers PREPEND ${PROJECT_SOURCE_DIR}/)
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
  get_property(n GLOBAL PROPERTY ZORVIK_LAYERING_RULES)
  list(LENGTH n i)
  if(kind STREQUAL "CALLS")
    # Bracket arguments: the pattern reaches the check as written.
    set(extra "set(ZL_RULE_${i}_WHAT [==[${A_UNPARSED_ARGUMENTS}]==])\nset(ZL_RULE_${i}_PATTERN [==[${A_MATCHING}]==])\n")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZORVIK_LAYERING_RULES ${i})
  set_property(GLOBAL PROPERTY ZORVIK_LAYERING_RULE_${i}
    "set(ZL_RULE_${i}_KIND ${kind})\nset(ZL_RULE_${i}_HEADERS \"${headers}\")\nset(ZL_RULE_${i}_FILES \"${files}\")\n${extra}")
endfunction()

# zorvik_namespace_root(<folder> <namespace>)
#   files under <folder> (from the project's root) take <namespace>, "" for
#   none, followed by their folders below it: namespaces follow folders
#   (see check_namespaces.cmake). The deepest folder named decides.
# zorvik_namespace_root(BACKEND <folder name>...)
#   folders of that name hold a platform's backend of the interface beside
#   them and add nothing to the namespace.
# zorvik_namespace_root(FOREIGN <namespace>...)
#   namespaces of other projects, which a file may reopen (specialisations).
# zorvik_namespace_root(EXCEPTION <file or folder> <namespace>)
#   a namespace a file there may use besides its folder's.
function(zorvik_namespace_root what)
  if(what STREQUAL "BACKEND")
    set_property(GLOBAL APPEND PROPERTY ZORVIK_NS_BACKENDS ${ARGN})
  elseif(what STREQUAL "FOREIGN")
    set_property(GLOBAL APPEND PROPERTY ZORVIK_NS_FOREIGN ${ARGN})
  elseif(what STREQUAL "EXCEPTION")
    list(GET ARGN 0 path)
    list(GET ARGN 1 ns)
    set_property(GLOBAL APPEND PROPERTY ZORVIK_NS_EXCEPTIONS "${PROJECT_SOURCE_DIR}/${path}=${ns}")
  else()
    set(ns "${ARGV1}")
    set_property(GLOBAL APPEND PROPERTY ZORVIK_NS_ROOTS "${PROJECT_SOURCE_DIR}/${what}=${ns}")
  endif()
endfunction()

# Writes the layering table and adds the build step that checks it. Call once,
# after every library is declared.
function(zorvik_add_layering_check)
  get_property(libs GLOBAL PROPERTY ZORVIK_LIBRARIES)
  get_property(roots GLOBAL PROPERTY ZORVIK_INCLUDE_ROOTS)
  list(REMOVE_DUPLICATES roots)
  set(table "set(ZL_ROOTS \"${roots}\")\nset(ZL_LIBS \"${libs}\")\n")
  # The floor plan names every library, test support included: it is checked
  # where every library is declared, in a build with the tests.
  if(ZORVIK_BUILD_TESTS)
    string(APPEND table "set(ZL_PROJECT \"${PROJECT_SOURCE_DIR}\")\nset(ZL_DOC \"${PROJECT_SOURCE_DIR}/docs/layering.md\")\n")
    # And so are namespaces: a check of every file, no need at every build
    # of a program.
    foreach(p ROOTS BACKENDS FOREIGN EXCEPTIONS)
      get_property(v GLOBAL PROPERTY ZORVIK_NS_${p})
      string(APPEND table "set(ZL_NS_${p} \"${v}\")\n")
    endforeach()
  endif()
  foreach(lib ${libs})
    get_property(owns TARGET ${lib} PROPERTY ZORVIK_OWNS)
    _zorvik_closure(${lib} allowed)
    string(APPEND table "set(ZL_${lib}_OWNS \"${owns}\")\nset(ZL_${lib}_ALLOWED \"${allowed}\")\n")
  endforeach()
  get_property(rules GLOBAL PROPERTY ZORVIK_LAYERING_RULES)
  string(APPEND table "set(ZL_RULES \"${rules}\")\n")
  foreach(i ${rules})
    get_property(rule GLOBAL PROPERTY ZORVIK_LAYERING_RULE_${i})
    string(APPEND table "${rule}")
  endforeach()
  set(table_file ${CMAKE_BINARY_DIR}/zorvik_layering_table.cmake)
  file(WRITE ${table_file} "${table}")
  add_custom_target(zorvik_layering ALL
    COMMAND ${CMAKE_COMMAND} -DTABLE=${table_file} -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    COMMENT "Checking that no library includes a header of a library it does not link, nor folders of one library each other in a loop, nor a folder what the rules keep from it, nor makes a call the rules keep to one place, nor (with the tests) declares in a namespace its folder does not give it"
    VERBATIM)
endfunction()

# zorvik_add_tests(<library> <folder> [extra libraries]...)
# Every *_test.cpp in <folder> becomes its own test program, so one
# behaviour's tests build and run apart from the others. Each test may take
# 300 s, or ZORVIK_TEST_TIMEOUT_<file name without .cpp> seconds where the
# caller sets that (for the few whole-agent runs that take long under the
# sanitizers).
function(zorvik_add_tests lib dir)
  if(NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} zorvik_testing zorvik_warnings GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # The test's own folder, for data files beside it (not __FILE__, which
    # compiler launchers may rewrite to a relative path). Only in the tests
    # that read one: an absolute path compiled in keeps the compile cache from
    # serving another clone of the tree.
    file(STRINGS ${src} uses_source_dir REGEX "ZORVIK_TEST_SOURCE_DIR" LIMIT_COUNT 1)
    if(uses_source_dir)
      target_compile_definitions(${target} PRIVATE ZORVIK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    endif()
    # No test asks a public STUN server for the public address: the tests
    # that need one point ZORVIK_PUBLIC_IP_STUN at a responder of their own.
    set(timeout 300)
    if(DEFINED ZORVIK_TEST_TIMEOUT_${name})
      set(timeout ${ZORVIK_TEST_TIMEOUT_${name}})
    endif()
    # Tests sharing a fixed resource (a well-known port) name it in
    # ZORVIK_TEST_LOCK_<name>, so that parallel runs take turns.
    set(lock)
    if(DEFINED ZORVIK_TEST_LOCK_${name})
      set(lock RESOURCE_LOCK ${ZORVIK_TEST_LOCK_${name}})
    endif()
    # A program whose cases share one costly fixture (a display server, a
    # bus) sets ZORVIK_TEST_ONE_PROCESS_<name>: it then runs as one test,
    # every case in one process, rather than one process per case.
    if(ZORVIK_TEST_ONE_PROCESS_${name})
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES TIMEOUT ${timeout} ${lock}
        ENVIRONMENT "ZORVIK_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ENVIRONMENT_MODIFICATION "ZORVIK_PUBLIC_IP_STUN=set:off")
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${timeout} ${lock} ENVIRONMENT "ZORVIK_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
        ENVIRONMENT_MODIFICATION "ZORVIK_PUBLIC_IP_STUN=set:off")
    endif()
  endforeach()
endfunction()
