# The pinned release key. Without one given, a test build makes a key pair
# once in the build tree (never in the source tree): tests sign release feeds
# with its private half, lumbra-release-keys/release-private.pem. Any other
# build without one pins no key, and its helper refuses every signed feed
# and receipt as signed with an unusable key.
if(ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY STREQUAL "" AND NOT ZORVIK_BUILD_TESTS)
  set(zorvik_lumbra_release_key "")
  message(STATUS "Helper release key: none given; every signed release document will be refused")
elseif(ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY STREQUAL "")
  set(ZORVIK_LUMBRA_RELEASE_KEY_DIR ${CMAKE_BINARY_DIR}/lumbra-release-keys)
  set(private_key ${ZORVIK_LUMBRA_RELEASE_KEY_DIR}/release-private.pem)
  find_program(ZORVIK_OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS ${private_key})
    file(MAKE_DIRECTORY ${ZORVIK_LUMBRA_RELEASE_KEY_DIR})
    execute_process(COMMAND ${ZORVIK_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${private_key}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the build's release key")
    endif()
  endif()
  # The raw key is the last 32 bytes of its DER SubjectPublicKeyInfo.
  execute_process(COMMAND sh -c "'${ZORVIK_OPENSSL_PROGRAM}' pkey -in '${private_key}' -pubout -outform DER | tail -c 32 | base64"
                  OUTPUT_VARIABLE zorvik_lumbra_release_key RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(LENGTH "${zorvik_lumbra_release_key}" key_length)
  if(NOT rc EQUAL 0 OR NOT key_length EQUAL 44)
    message(FATAL_ERROR "could not read the build's release key")
  endif()
  message(STATUS "Helper release key: generated in ${ZORVIK_LUMBRA_RELEASE_KEY_DIR}")
else()
  set(zorvik_lumbra_release_key "${ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY}")
endif()
