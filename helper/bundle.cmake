# The app bundle in the build tree, laid out as it ships:
#   build/Zorvik Lumbra.app/Contents/MacOS      the desktop app
#   build/Zorvik Lumbra.app/Contents/Helpers    the helper (and the screen host)
#   build/Zorvik Lumbra.app/Contents/Resources  what the app carries
#   build/Zorvik Lumbra.app/Contents/libexec/zorvik  the platform stand-ins,
# where host_tools looks from Helpers/ and MacOS/ (<bin>/../libexec/zorvik)
# as it looks in build/bin from the programs there. Programs are copied, not
# linked: the helper names the bundle from its own path as the kernel has it.
set(ZORVIK_LUMBRA_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Zorvik Lumbra.app" CACHE INTERNAL "")
set(zorvik_lumbra_contents "${ZORVIK_LUMBRA_BUNDLE_DIR}/Contents")

add_custom_command(TARGET zorvik-lumbra-helper POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${zorvik_lumbra_contents}/MacOS" "${zorvik_lumbra_contents}/Helpers"
          "${zorvik_lumbra_contents}/Resources"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvik-lumbra-helper> "${zorvik_lumbra_contents}/Helpers/"
  VERBATIM)

# The stand-ins are declared after this folder; their copies are set up once
# every folder has been read.
function(zorvik_lumbra_bundle_standins)
  get_property(tools GLOBAL PROPERTY ZORVIK_STANDIN_TOOLS)
  set(dir "${ZORVIK_LUMBRA_BUNDLE_DIR}/Contents/libexec/zorvik")
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}")
  foreach(t ${tools})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${t}> "${dir}/")
  endforeach()
  add_custom_target(zorvik_lumbra_bundle_standins ALL ${commands} DEPENDS ${tools} VERBATIM)
  add_dependencies(zorvik-lumbra-helper zorvik_lumbra_bundle_standins)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zorvik_lumbra_bundle_standins)
