# The `deploy` preset refuses a configure that lacks any of its settings and
# names every one missing (a placeholder `*.invalid` host counts as missing).
# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P run.cmake
cmake_minimum_required(VERSION 3.25)
set(all ZORVIK_LUMBRA_CLOUD_BASE_URL ZORVIK_LUMBRA_EARLIER_CLOUD_BASE_URL ZORVIK_LUMBRA_RELEASE_HOST
        ZORVIK_LUMBRA_RELEASE_ALTERNATE_HOST ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY ZORVIK_EXECUTION_KEY
        ZORVIK_UPDATE_BASE_URL)
set(errors "")

# Configures the preset with `given` (NAME=VALUE each) and expects it to fail
# naming exactly `missing`.
function(expect_missing label given missing)
  file(REMOVE_RECURSE ${WORK_DIR})
  set(defines "")
  foreach(g ${given})
    list(APPEND defines "-D${g}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} --preset deploy -B ${WORK_DIR} ${defines}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    string(APPEND errors "${label}: the configure succeeded\n")
  endif()
  foreach(name ${all})
    string(FIND "${err}" "-D${name}=" at)
    if(name IN_LIST missing AND at EQUAL -1)
      string(APPEND errors "${label}: ${name} is not named\n")
    elseif(NOT name IN_LIST missing AND NOT at EQUAL -1)
      string(APPEND errors "${label}: ${name} is named though given\n")
    endif()
  endforeach()
  string(FIND "${err}" "A deploy build needs these settings:" at)
  if(at EQUAL -1)
    string(APPEND errors "${label}: no list of what is missing:\n${err}\n")
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

expect_missing("nothing given" "" "${all}")
expect_missing("two given, one a placeholder"
  "ZORVIK_LUMBRA_CLOUD_BASE_URL=https://cloud.example.test;ZORVIK_LUMBRA_RELEASE_HOST=releases.zorvik.invalid"
  "ZORVIK_LUMBRA_EARLIER_CLOUD_BASE_URL;ZORVIK_LUMBRA_RELEASE_HOST;ZORVIK_LUMBRA_RELEASE_ALTERNATE_HOST;ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY;ZORVIK_EXECUTION_KEY;ZORVIK_UPDATE_BASE_URL")
expect_missing("all but the execution key, one empty"
  "ZORVIK_LUMBRA_CLOUD_BASE_URL=https://cloud.example.test;ZORVIK_LUMBRA_EARLIER_CLOUD_BASE_URL=https://old.example.test;ZORVIK_LUMBRA_RELEASE_HOST=releases.example.test;ZORVIK_LUMBRA_RELEASE_ALTERNATE_HOST=mirror.example.test;ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY=MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=;ZORVIK_UPDATE_BASE_URL=;ZORVIK_EXECUTION_KEY="
  "ZORVIK_EXECUTION_KEY;ZORVIK_UPDATE_BASE_URL")
file(REMOVE_RECURSE ${WORK_DIR})
if(errors)
  message(FATAL_ERROR "${errors}")
endif()
