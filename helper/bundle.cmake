# The app bundle in the build tree, laid out as it ships:
#   build/Zorvik Lumbra.app/Contents/MacOS      the desktop app
#   build/Zorvik Lumbra.app/Contents/Helpers    the helper (and the screen host)
#   build/Zorvik Lumbra.app/Contents/Resources  what the app carries: the
#       workers and croc, the agent and launcher and their release receipt
#   build/Zorvik Lumbra.app/Contents/libexec/zorvik  the platform stand-ins,
# where host_tools looks from Helpers/ and MacOS/ (<bin>/../libexec/zorvik)
# as it looks in build/bin from the programs there. Programs are copied, not
# linked: the helper names the bundle from its own path as the kernel has it.
set(zorvik_lumbra_contents "${ZORVIK_LUMBRA_BUNDLE_DIR}/Contents")

add_custom_command(TARGET zorvik-lumbra-helper POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${zorvik_lumbra_contents}/MacOS" "${zorvik_lumbra_contents}/Helpers"
          "${zorvik_lumbra_contents}/Resources"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvik-lumbra-helper> "${zorvik_lumbra_contents}/Helpers/"
  VERBATIM)

# Resources carries the three worker programs the plug-ins start and the croc
# the share worker runs: in test builds the croc stand-in whose digest the
# share worker pins, in other builds the file ZORVIK_LUMBRA_CROC names, whose
# digest must be ZORVIK_CROC_SHA256 (none named: the bundle has no croc).
set(ZORVIK_LUMBRA_CROC "" CACHE FILEPATH "The croc executable the app bundle carries (empty: none)")
set(zorvik_lumbra_resources "${zorvik_lumbra_contents}/Resources")
set(resource_commands COMMAND ${CMAKE_COMMAND} -E make_directory "${zorvik_lumbra_resources}")
foreach(worker lumbra-shell-worker lumbra-agents-worker lumbra-share-worker)
  list(APPEND resource_commands
       COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${worker}> "${zorvik_lumbra_resources}/")
endforeach()
set(resource_depends lumbra-shell-worker lumbra-agents-worker lumbra-share-worker)
if(ZORVIK_BUILD_TESTS)
  list(APPEND resource_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
       $<TARGET_FILE:lumbra-share-croc-standin> "${zorvik_lumbra_resources}/croc")
  list(APPEND resource_depends lumbra-share-croc-standin)
elseif(ZORVIK_LUMBRA_CROC)
  file(SHA256 "${ZORVIK_LUMBRA_CROC}" croc_digest)
  string(TOLOWER "${ZORVIK_CROC_SHA256}" croc_pin)
  if(NOT croc_digest STREQUAL croc_pin)
    message(FATAL_ERROR "ZORVIK_LUMBRA_CROC does not have the digest ZORVIK_CROC_SHA256 pins: ${croc_digest}")
  endif()
  list(APPEND resource_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ZORVIK_LUMBRA_CROC}"
       "${zorvik_lumbra_resources}/croc")
endif()
add_custom_target(zorvik_lumbra_bundle_resources ALL ${resource_commands} DEPENDS ${resource_depends} VERBATIM)
add_dependencies(zorvik-lumbra-helper zorvik_lumbra_bundle_resources)

# Resources also carries the agent and launcher the helper places into the
# install's slots and, in test builds, the release receipt that vouches for
# them, signed here with the build's test release key. A build pinning a real
# release key makes no receipt: the release pipeline signs and supplies it,
# and until then the helper finds no bundled runtime to place.
set(runtime_commands COMMAND ${CMAKE_COMMAND} -E make_directory "${zorvik_lumbra_resources}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvik-agent> "${zorvik_lumbra_resources}/"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvik-launcher> "${zorvik_lumbra_resources}/")
set(runtime_outputs "${zorvik_lumbra_resources}/zorvik-agent" "${zorvik_lumbra_resources}/zorvik-launcher")
if(ZORVIK_LUMBRA_RELEASE_KEY_DIR)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/support/src/support/version.hpp helper_version_line
       REGEX "kHelperVersion = \"[^\"]+\"")
  string(REGEX REPLACE ".*kHelperVersion = \"([^\"]+)\".*" "\\1" helper_version "${helper_version_line}")
  list(APPEND runtime_commands COMMAND ${CMAKE_COMMAND} "-DAGENT=${zorvik_lumbra_resources}/zorvik-agent"
       "-DLAUNCHER=${zorvik_lumbra_resources}/zorvik-launcher" "-DOUTPUT=${zorvik_lumbra_resources}/initial-release.json"
       "-DPRIVATE_KEY=${ZORVIK_LUMBRA_RELEASE_KEY_DIR}/release-private.pem" "-DKEY_ID=${ZORVIK_LUMBRA_RELEASE_KEY_ID}"
       "-DOPENSSL=${ZORVIK_OPENSSL_PROGRAM}" "-DHOST=${ZORVIK_LUMBRA_RELEASE_HOST}" "-DVERSION=${PROJECT_VERSION}"
       "-DMIN_HELPER=${helper_version}" -P ${CMAKE_CURRENT_SOURCE_DIR}/release_receipt.cmake)
  list(APPEND runtime_outputs "${zorvik_lumbra_resources}/initial-release.json")
endif()
add_custom_command(OUTPUT ${runtime_outputs} ${runtime_commands}
  DEPENDS zorvik-agent zorvik-launcher ${CMAKE_CURRENT_SOURCE_DIR}/release_receipt.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/support/src/support/version.hpp VERBATIM)
add_custom_target(zorvik_lumbra_bundle_runtime ALL DEPENDS ${runtime_outputs})
add_dependencies(zorvik-lumbra-helper zorvik_lumbra_bundle_runtime)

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

# Installed as a whole under <prefix>/lib/zorvik/, the place a Linux package
# gives a program's private tree of architecture-dependent files: the bundle
# keeps its layout (the helper finds the bundle, its resources and the
# stand-ins from its own path), and bin/zorvik-lumbra-helper is a link into
# it, which the helper resolves to the bundle's copy when it starts.
install(DIRECTORY "${ZORVIK_LUMBRA_BUNDLE_DIR}" DESTINATION ${ZORVIK_INSTALL_BUNDLEDIR} USE_SOURCE_PERMISSIONS)
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZORVIK_INSTALL_BINDIR}/zorvik-lumbra-helper\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZORVIK_INSTALL_BINDIR}\")
  file(REMOVE \"\${link}\")
  file(CREATE_LINK \"../${ZORVIK_INSTALL_BUNDLEDIR}/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper\"
       \"\${link}\" SYMBOLIC)
  message(STATUS \"Installing: \${link}\")
")
