include(${CMAKE_CURRENT_LIST_DIR}/ed25519_key.cmake)

# The keys the code-signing stand-ins trust: the trust file
# ZORVIK_CODESIGN_TRUST_FILE names, compiled into them (format in
# platform-standins/common/code_signature.hpp). A release build names the
# maker's key there. Without one, a test build makes four Ed25519 keys once
# in the build tree (never in the source tree) and writes the trust file
# beside them:
#   team-private.pem              Developer ID Application of the test team
#   team-development-private.pem  an "Apple Development" key of the same team
#   foreign-private.pem           Developer ID Application of a foreign team
#   assistant-private.pem         Developer ID Application of the coding tool's
#                                 maker, organisation "Anthropic PBC"
# Any other build without one trusts no key, and nothing verifies.
# Set before the folders so that every test can name them:
#   ZORVIK_CODESIGN_KEY_DIR, ZORVIK_CODESIGN_TEAM_ID,
#   ZORVIK_CODESIGN_FOREIGN_TEAM_ID, ZORVIK_CODESIGN_ASSISTANT_TEAM_ID (test
#   builds only) and
#   zorvik_codesign_test_definitions(<target>), which also gives the signing
#   tool's path as ZORVIK_CODESIGN_SIGN_TOOL.
set(ZORVIK_CODESIGN_TRUST_FILE "" CACHE FILEPATH
    "Trust file of the code-signing stand-ins; empty: test builds generate keys in the build tree, others trust none")

set(zorvik_codesign_trust_text "")
if(NOT ZORVIK_CODESIGN_TRUST_FILE STREQUAL "")
  file(READ "${ZORVIK_CODESIGN_TRUST_FILE}" zorvik_codesign_trust_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZORVIK_CODESIGN_TRUST_FILE}")
  # A line that does not parse would leave the stand-ins trusting nothing:
  # refuse it here, where the maker sees it.
  string(REPLACE "\n" ";" trust_lines "${zorvik_codesign_trust_text}")
  foreach(line IN LISTS trust_lines)
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#" AND NOT line MATCHES "^[A-Za-z0-9+/]+=\t[A-Z0-9]+\t[^\t]+(\t[^\t]+)?$")
      message(FATAL_ERROR "${ZORVIK_CODESIGN_TRUST_FILE}: want <base64 Ed25519 key><tab><team identifier><tab><authority>[<tab><organisation>]: ${line}")
    endif()
  endforeach()
  message(STATUS "Code-signing trust: ${ZORVIK_CODESIGN_TRUST_FILE}")
elseif(ZORVIK_BUILD_TESTS)
  set(ZORVIK_CODESIGN_KEY_DIR ${CMAKE_BINARY_DIR}/codesign-keys)
  set(ZORVIK_CODESIGN_TEAM_ID "ZRVKTEST01")
  set(ZORVIK_CODESIGN_FOREIGN_TEAM_ID "FRGNTEAM02")
  set(ZORVIK_CODESIGN_ASSISTANT_TEAM_ID "ASSTMAKR03")
  foreach(entry "team|${ZORVIK_CODESIGN_TEAM_ID}|Developer ID Application: Zorvik Labs (${ZORVIK_CODESIGN_TEAM_ID})|Zorvik Labs"
                "team-development|${ZORVIK_CODESIGN_TEAM_ID}|Apple Development: Zorvik Labs (${ZORVIK_CODESIGN_TEAM_ID})|Zorvik Labs"
                "foreign|${ZORVIK_CODESIGN_FOREIGN_TEAM_ID}|Developer ID Application: Foreign Maker (${ZORVIK_CODESIGN_FOREIGN_TEAM_ID})|Foreign Maker"
                "assistant|${ZORVIK_CODESIGN_ASSISTANT_TEAM_ID}|Developer ID Application: Anthropic PBC (${ZORVIK_CODESIGN_ASSISTANT_TEAM_ID})|Anthropic PBC")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 team)
    list(GET fields 2 authority)
    list(GET fields 3 organisation)
    zorvik_ed25519_key(${ZORVIK_CODESIGN_KEY_DIR}/${name}-private.pem public)
    string(APPEND zorvik_codesign_trust_text "${public}\t${team}\t${authority}\t${organisation}\n")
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
    ZORVIK_CODESIGN_ASSISTANT_TEAM_ID="${ZORVIK_CODESIGN_ASSISTANT_TEAM_ID}"
    ZORVIK_CODESIGN_SIGN_TOOL="$<TARGET_FILE:zorvik-codesign-sign>")
  add_dependencies(${target} zorvik-codesign-sign codesign spctl)
endfunction()
