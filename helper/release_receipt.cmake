# Writes the app bundle's release receipt for the agent and launcher copied
# beside it, signed with the build's private release key:
#   cmake -DAGENT=<file> -DLAUNCHER=<file> -DOUTPUT=<receipt> -DPRIVATE_KEY=<pem>
#         -DKEY_ID=<id> -DOPENSSL=<program> -DHOST=<release host>
#         -DVERSION=<runtime version> -DMIN_HELPER=<helper version> -P release_receipt.cmake
# Each record carries the file's size, SHA-256 and the architecture its ELF
# header names. The receipt is valid from the build for ten years.
foreach(v AGENT LAUNCHER OUTPUT PRIVATE_KEY KEY_ID OPENSSL HOST VERSION MIN_HELPER)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "release_receipt.cmake needs -D${v}")
  endif()
endforeach()

# "amd64" or "arm64" from a 64-bit little-endian ELF header's machine field.
function(elf_architecture file out)
  file(READ "${file}" header LIMIT 20 HEX)
  string(SUBSTRING "${header}" 0 12 ident)
  string(SUBSTRING "${header}" 36 4 machine)
  if(NOT ident STREQUAL "7f454c460201")
    message(FATAL_ERROR "${file} is not a 64-bit little-endian ELF file")
  elseif(machine STREQUAL "3e00")
    set(${out} "amd64" PARENT_SCOPE)
  elseif(machine STREQUAL "b700")
    set(${out} "arm64" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${file} is built for an architecture the helper does not know (ELF machine ${machine})")
  endif()
endfunction()

function(artifact_record component file out)
  elf_architecture("${file}" arch)
  file(SIZE "${file}" size)
  file(SHA256 "${file}" digest)
  set(${out}
      "{\"arch\":\"${arch}\",\"component\":\"${component}\",\"minHelperVersion\":\"${MIN_HELPER}\",\"platform\":\"macos\",\"sha256\":\"${digest}\",\"size\":${size},\"url\":\"https://${HOST}/releases/${VERSION}/macos-${arch}/${component}\",\"version\":\"${VERSION}\"}"
      PARENT_SCOPE)
endfunction()

function(base64_of file out)
  execute_process(COMMAND "${OPENSSL}" base64 -A -in "${file}" OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not encode ${file}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

artifact_record(zorvik-agent "${AGENT}" agent)
artifact_record(zorvik-launcher "${LAUNCHER}" launcher)
string(TIMESTAMP issued "%s" UTC)
math(EXPR expires "${issued} + 315360000")
set(payload
    "{\"artifacts\":[${agent},${launcher}],\"channel\":\"alpha\",\"expiresAt\":${expires},\"issuedAt\":${issued},\"schema\":1,\"sequence\":1}")

set(work "${OUTPUT}.work")
file(WRITE "${work}.payload" "${payload}")
execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${PRIVATE_KEY}" -in "${work}.payload"
                        -out "${work}.signature"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not sign the release receipt: ${err}")
endif()
base64_of("${work}.payload" payload64)
base64_of("${work}.signature" signature64)
file(WRITE "${work}" "{\"keyId\":\"${KEY_ID}\",\"payload\":\"${payload64}\",\"signature\":\"${signature64}\"}")
file(REMOVE "${work}.payload" "${work}.signature")
file(RENAME "${work}" "${OUTPUT}")
