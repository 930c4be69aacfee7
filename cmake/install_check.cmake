# Installs the build into a fresh prefix and checks the layout and that the
# installed agent runs. Run by ctest as `cmake -P` with BUILD_DIR, PREFIX and
# VERSION_LINE set.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()

# Exactly the agent, its usage page, the stand-ins, the plug-ins and their
# workers: no test programs or test plug-ins.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected bin/zorvik-agent share/doc/zorvik/usage.md)
foreach(tool csrutil defaults dsconfigad fdesetup install-firmware kmutil launchctl nettop networksetup open osascript pkgutil pmset
    profiles pwpolicy scutil shutdown socketfilterfw softwareupdate spctl sw_vers switch-boot-slot codesign sysadminctl sysctl system_profiler systemextensionsctl)
  list(APPEND expected libexec/zorvik/${tool})
endforeach()
foreach(node agents browser files gui rtc share shell)
  list(APPEND expected lib/zorvik/nodes/liblumbra_${node}.so)
endforeach()
foreach(worker agents share shell)
  list(APPEND expected libexec/zorvik/lumbra-${worker}-worker)
endforeach()
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

execute_process(COMMAND ${PREFIX}/bin/zorvik-agent --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "${VERSION_LINE}\n")
  message(FATAL_ERROR "installed zorvik-agent --version: exit ${rc}, output \"${out}\", errors \"${err}\"")
endif()
file(REMOVE_RECURSE ${PREFIX})
