# Installs the build into a fresh prefix and checks the layout and that the
# installed agent runs. Run by ctest as `cmake -P` with BUILD_DIR, PREFIX and
# VERSION_LINE set, BUNDLE_DIR the build's app bundle and DOCS the user pages
# (comma-separated).
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()

# Exactly the agent and its launcher, the user pages, the stand-ins, the
# plug-ins and their workers, and the app bundle as the build laid it out
# with the link to its helper: no test programs or test plug-ins.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected bin/zorvik-agent bin/zorvik-launcher bin/zorvik-lumbra-helper)
string(REPLACE "," ";" pages "${DOCS}")
foreach(page ${pages})
  list(APPEND expected share/doc/zorvik/${page})
endforeach()
file(GLOB_RECURSE bundle LIST_DIRECTORIES false RELATIVE ${BUNDLE_DIR} ${BUNDLE_DIR}/*)
foreach(file ${bundle})
  list(APPEND expected "lib/zorvik/Zorvik Lumbra.app/${file}")
endforeach()
if(NOT "lib/zorvik/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper" IN_LIST expected)
  message(FATAL_ERROR "the build's app bundle has no helper: ${BUNDLE_DIR}")
endif()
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
# The link resolves to the bundle's helper, which names the bundle from it.
file(READ_SYMLINK ${PREFIX}/bin/zorvik-lumbra-helper target)
if(NOT target STREQUAL "../lib/zorvik/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper")
  message(FATAL_ERROR "bin/zorvik-lumbra-helper links to \"${target}\"")
endif()
file(REMOVE_RECURSE ${PREFIX})
