# The keys the code-signing stand-ins trust: the trust file
# ZORVIK_CODESIGN_TRUST_FILE names, compiled into them (format in
# platform-standins/common/code_signature.hpp). A release build names the
# maker's key there. Without one, a test build makes three Ed25519 keys once
# in the build tree (never in the source tree) and writes the trust file
# beside them:
#   team-private.pem              Developer ID Application of the test team
#   team-development-private.pem  an "Apple Development" key of the same team
#   foreign-private.pem           Developer ID Application of a foreign team
# Any other build without one trusts no key, and nothing verifies.
# Set before the folders so that every test can name them:
#   ZORVIK_CODESIGN_KEY_DIR, ZORVIK_CODESIGN_TEAM_ID,
#   ZORVIK_CODESIGN_FOREIGN_TEAM_ID (test builds only) and
#   zorvik_codesign_test_definitions(<target>), which also gives the signing
#   tool's path as ZORVIK_CODESIGN_SIGN_TOOL.
set(ZORVIK_CODESIGN_TRUST_FILE "" CACHE FILEPATH
    "Trust file of the code-signing stand-ins; empty: test builds generate keys in the build tree, others trust none")

set(zorvik_codesign_trust_text "")
if(NOT ZORVIK_CODESIGN_TRUST_FILE STREQUAL "")
  file(READ "${ZORVIK_CODESIGN_TRUST_FILE}" zorvik_codesign_trust_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZORVIK_CODESIGN_TRUST_FILE}")
  message(STATUS "Code-signing trust: ${ZORVIK_CODESIGN_TRUST_FILE}")
elseif(ZORVIK_BUILD_TESTS)
  set(ZORVIK_CODESIGN_KEY_DIR ${CMAKE_BINARY_DIR}/codesign-keys)
  set(ZORVIK_CODESIGN_TEAM_ID "ZRVKTEST01")
  set(ZORVIK_CODESIGN_FOREIGN_TEAM_ID "FRGNTEAM02")
  find_program(ZORVIK_OPENSSL_PROGRAM openssl REQUIRED)
  file(MAKE_DIRECTORY ${ZORVIK_CODESIGN_KEY_DIR})
  foreach(entry "team|${ZORVIK_CODESIGN_TEAM_ID}|Developer ID Application: Zorvik Labs (${ZORVIK_CODESIGN_TEAM_ID})"
                "team-development|${ZORVIK_CODESIGN_TEAM_ID}|Apple Development: Zorvik Labs (${ZORVIK_CODESIGN_TEAM_ID})"
                "foreign|${ZORVIK_CODESIGN_FOREIGN_TEAM_ID}|Developer ID Application: Foreign Maker (${ZORVIK_CODESIGN_FOREIGN_TEAM_ID})")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 team)
    list(GET fields 2 authority)
    set(key ${ZORVIK_CODESIGN_KEY_DIR}/${name}-private.pem)
    if(NOT EXISTS ${key})
      execute_process(COMMAND ${ZORVIK_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${key}
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not generate the code-signing key ${key}")
      endif()
    endif()
    # The raw key is the last 32 bytes of its DER SubjectPublicKeyInfo.
    execute_process(COMMAND sh -c "'${ZORVIK_OPENSSL_PROGRAM}' pkey -in '${key}' -pubout -outform DER | tail -c 32 | base64"
                    OUTPUT_VARIABLE public RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(LENGTH "${public}" public_length)
    if(NOT rc EQUAL 0 OR NOT public_length EQUAL 44)
      message(FATAL_ERROR "could not read the code-signing key ${key}")
    endif()
    string(APPEND zorvik_codesign_trust_text "${public}\t${team}\t${authority}\n")
  endforeach()
  file(WRITE ${ZORVIK_CODESIGN_KEY_DIR}/trust.tsv "${zorvik_codesign_trust_text}")
  message(STATUS "Code-signing trust: test keys generated in ${ZORVIK_CODESIGN_KEY_DIR}")
else()
  message(STATUS "Code-signing trust: none given; the codesign stand-in verifies nothing")
endif()

function(zorvik_codesign_test_definitions target)
  if(NOT ZORVIK_CODESIGN_KEY_DIR)
    return()
  endif()
  target_compile_definitions(${target} PRIVATE ZORVIK_CODESIGN_KEY_DIR="${ZORVIK_CODESIGN_KEY_DIR}"
    ZORVIK_CODESIGN_TEAM_ID="${ZORVIK_CODESIGN_TEAM_ID}" ZORVIK_CODESIGN_FOREIGN_TEAM_ID="${ZORVIK_CODESIGN_FOREIGN_TEAM_ID}"
    ZORVIK_CODESIGN_SIGN_TOOL="$<TARGET_FILE:zorvik-codesign-sign>")
  add_dependencies(${target} zorvik-codesign-sign codesign spctl)
endfunction()
