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
  zorvik_ed25519_key(${private_key} zorvik_lumbra_release_key)
  message(STATUS "Helper release key: generated in ${ZORVIK_LUMBRA_RELEASE_KEY_DIR}")
else()
  set(zorvik_lumbra_release_key "${ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY}")
endif()
