# Runs the namespace part of check_layering.cmake on the fixture trees in
# src/, with tables written here the way zorvik_add_layering_check writes
# them. src/good and src/bad both have the root namespace fx.
# cmake -DWORK_DIR=<scratch folder> -P run.cmake
cmake_minimum_required(VERSION 3.25)
set(src ${CMAKE_CURRENT_LIST_DIR}/src)
set(check ${CMAKE_CURRENT_LIST_DIR}/../../check_layering.cmake)
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../expect.cmake)

# One library owning `tree`, the namespace roots, and `exceptions`
# ("<path under src>=<namespace>"); leaves the exit code and output in
# <name>_rc and <name>_out.
function(run_check name tree)
  set(exceptions "")
  foreach(e ${ARGN})
    list(APPEND exceptions "${src}/${e}")
  endforeach()
  file(WRITE ${WORK_DIR}/${name}.cmake
    "set(ZL_ROOTS \"${src}\")\nset(ZL_LIBS \"fx\")\n"
    "set(ZL_fx_OWNS \"${src}/${tree}\")\nset(ZL_fx_ALLOWED \"fx\")\n"
    "set(ZL_NS_ROOTS \"${src}/good=fx;${src}/bad=fx\")\nset(ZL_NS_BACKENDS \"linux\")\n"
    "set(ZL_NS_FOREIGN \"std;YAML\")\nset(ZL_NS_EXCEPTIONS \"${exceptions}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${WORK_DIR}/${name}.cmake -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${name}_rc ${rc} PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
endfunction()

function(count_of text needle out)
  string(REGEX MATCHALL "${needle}" found "${text}")
  list(LENGTH found n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

set(errors "")

# The folder's namespace and nested ones, an enclosing folder's, a backend
# folder's parent's, forward declarations and a foreign specialisation
# elsewhere, global code, and namespace words in comments and literals.
run_check(good good)
expect(good "success" good_rc EQUAL 0)

run_check(bad bad)
expect(bad "failure" NOT bad_rc EQUAL 0)
foreach(said "/bad/feature/wrong.hpp: declares in namespace fx::feature_flat; its folder's is fx::feature"
             "/bad/feature/wrong.hpp: declares in namespace fx::other; its folder's is fx::feature"
             "/bad/feature/wrong.hpp: declares in namespace loose; its folder's is fx::feature")
  string(FIND "${bad_out}" "${said}" at)
  expect(bad "\"${said}\"" at GREATER -1)
endforeach()
count_of("${bad_out}" "declares in namespace" n)
expect(bad "three refusals, none for clean.hpp" n EQUAL 3)

# Exceptions for a file, a file's stem and a folder; one names the
# namespaces nested in it as well.
run_check(excepted bad bad/feature/wrong.hpp=fx::feature_flat)
expect(excepted "failure" NOT excepted_rc EQUAL 0)
count_of("${excepted_out}" "declares in namespace" n)
expect(excepted "only the two namespaces no exception names" n EQUAL 2)
string(FIND "${excepted_out}" "fx::feature_flat;" at)
expect(excepted "nothing said of fx::feature_flat" at EQUAL -1)
run_check(all_excepted bad bad/feature/wrong=fx::feature_flat bad/feature/wrong.hpp=fx::other bad=loose)
expect(all_excepted "success" all_excepted_rc EQUAL 0)
run_check(nested_excepted bad bad/feature=fx bad=loose)
expect(nested_excepted "success" nested_excepted_rc EQUAL 0)

if(errors)
  message(FATAL_ERROR "${errors}")
endif()
