# zorvik_ed25519_key(<private PEM path> <variable>): makes the Ed25519 key
# pair at the path once (kept across configures) and sets <variable> to its
# raw public key in Base64 (44 characters). Build-tree keys only: the test
# release key and the code-signing test keys.
function(zorvik_ed25519_key private_key variable)
  find_program(ZORVIK_OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS ${private_key})
    get_filename_component(dir ${private_key} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${ZORVIK_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${private_key}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the key ${private_key}")
    endif()
  endif()
  # The raw key is the last 32 bytes of its DER SubjectPublicKeyInfo.
  execute_process(COMMAND sh -c "'${ZORVIK_OPENSSL_PROGRAM}' pkey -in '${private_key}' -pubout -outform DER | tail -c 32 | base64"
                  OUTPUT_VARIABLE public RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(LENGTH "${public}" public_length)
  if(NOT rc EQUAL 0 OR NOT public_length EQUAL 44)
    message(FATAL_ERROR "could not read the key ${private_key}")
  endif()
  set(${variable} "${public}" PARENT_SCOPE)
endfunction()
