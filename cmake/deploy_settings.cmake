# A deployable build (-DZORVIK_DEPLOY=ON, the `deploy` preset) takes every
# address and key that ties it to a cloud from the configure command line:
# a build without them would reach no cloud (`*.invalid` hosts), verify no
# release and run no signed execution. Every one missing is named at once.
option(ZORVIK_DEPLOY "A release for a real cloud: the addresses and keys below are required" OFF)
if(ZORVIK_DEPLOY)
  if(ZORVIK_BUILD_TESTS)
    message(FATAL_ERROR "ZORVIK_DEPLOY builds no tests: configure with -DZORVIK_BUILD_TESTS=OFF")
  endif()
  set(zorvik_deploy_settings
    "ZORVIK_LUMBRA_CLOUD_BASE_URL|the helper's cloud, https://<host>"
    "ZORVIK_LUMBRA_EARLIER_CLOUD_BASE_URL|the earlier cloud address the helper still accepts, https://<host>"
    "ZORVIK_LUMBRA_RELEASE_HOST|the host of the release feed and archives"
    "ZORVIK_LUMBRA_RELEASE_ALTERNATE_HOST|the alternate host serving the same release files"
    "ZORVIK_LUMBRA_RELEASE_PUBLIC_KEY|the release feed's Ed25519 public key, 44 characters of Base64"
    "ZORVIK_EXECUTION_KEY|the Ed25519 public key of signed execution authorizations, 43 base64url characters"
    "ZORVIK_UPDATE_BASE_URL|the release-manifest service `version --check` asks")
  set(zorvik_missing "")
  foreach(entry ${zorvik_deploy_settings})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 what)
    if(NOT DEFINED CACHE{${name}} OR "$CACHE{${name}}" STREQUAL "" OR "$CACHE{${name}}" MATCHES "\\.invalid([:/]|$)")
      string(APPEND zorvik_missing "\n  -D${name}=...  (${what})")
    endif()
  endforeach()
  if(zorvik_missing)
    message(FATAL_ERROR "A deploy build needs these settings:${zorvik_missing}")
  endif()
endif()
