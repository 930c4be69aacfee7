# The shared libraries the programs load on first use instead of linking them
# (libcurl, libarchive, ICU, the QUIC stack). The name each is loaded by is
# the SONAME of the development package's link file (lib<name>.so), read here
# at configure time, so a build against another release of a package loads
# the release it was built against. Configure stops when a package is missing.
#
# Each name becomes a compile definition ZORVIK_<KEY>_SONAME="<soname>", given
# only to the sources that load the library (and the test that loads them
# all), so that the rest of the tree compiles the same wherever it is built.

find_program(ZORVIK_READELF NAMES ${CMAKE_READELF} readelf)
if(NOT ZORVIK_READELF)
  message(FATAL_ERROR "readelf not found: install binutils (configure reads the names of the libraries loaded at run time)")
endif()

# The dynamic section or symbols (`what`: -d or --dyn-syms) of `file`, in the C locale.
function(_zorvik_readelf out what file)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${ZORVIK_READELF} -W ${what} ${file}
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf ${what} ${file}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# zorvik_runtime_library(<KEY> <link file> <package>)
# Sets ZORVIK_<KEY>_SONAME and ZORVIK_<KEY>_LINK_FILE (the link file found).
function(zorvik_runtime_library key link package)
  unset(file)
  find_library(file NAMES ${link} NO_CACHE)
  if(NOT file)
    message(FATAL_ERROR "${link} not found: install ${package}; the build loads that library at run time by "
                        "the name its link file gives")
  endif()
  _zorvik_readelf(dynamic -d ${file})
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*Library soname: \\[([^\n]*)\\]")
    message(FATAL_ERROR "${file} (from ${package}) names no SONAME")
  endif()
  set(soname ${CMAKE_MATCH_1})
  # A package upgrade that changes the name configures again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(ZORVIK_${key}_SONAME ${soname} PARENT_SCOPE)
  set(ZORVIK_${key}_LINK_FILE ${file} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY ZORVIK_RUNTIME_LIBRARY_KEYS ${key})
endfunction()

zorvik_runtime_library(LIBCURL libcurl.so libcurl4-openssl-dev)
zorvik_runtime_library(LIBARCHIVE libarchive.so libarchive-dev)
zorvik_runtime_library(ICUUC libicuuc.so libicu-dev)
zorvik_runtime_library(NGTCP2 libngtcp2.so libngtcp2-dev)
zorvik_runtime_library(NGTCP2_CRYPTO_GNUTLS libngtcp2_crypto_gnutls.so libngtcp2-crypto-gnutls-dev)
zorvik_runtime_library(GNUTLS libgnutls.so libgnutls28-dev)
zorvik_runtime_library(GSTREAMER libgstreamer-1.0.so libgstreamer1.0-dev)
zorvik_runtime_library(GSTAPP libgstapp-1.0.so libgstreamer-plugins-base1.0-dev)
zorvik_runtime_library(GLIB libglib-2.0.so libglib2.0-dev)
zorvik_runtime_library(GOBJECT libgobject-2.0.so libglib2.0-dev)
zorvik_runtime_library(GSTWEBRTC libgstwebrtc-1.0.so libgstreamer-plugins-bad1.0-dev)
zorvik_runtime_library(GSTSDP libgstsdp-1.0.so libgstreamer-plugins-base1.0-dev)
zorvik_runtime_library(GSTRTP libgstrtp-1.0.so libgstreamer-plugins-base1.0-dev)
zorvik_runtime_library(X11 libX11.so libx11-dev)

# ICU's C functions carry a version suffix (u_strToLower_72) unless the
# library was built without one: the suffix the library exports, for the
# names the code looks up.
_zorvik_readelf(icu_symbols --dyn-syms ${ZORVIK_ICUUC_LINK_FILE})
if(NOT "${icu_symbols}\n" MATCHES " u_strToLower(_[0-9]+)?[@\n]")
  message(FATAL_ERROR "${ZORVIK_ICUUC_LINK_FILE} exports no u_strToLower")
endif()
set(ZORVIK_ICU_SYMBOL_SUFFIX "${CMAKE_MATCH_1}")
message(STATUS "Libraries loaded at run time: ${ZORVIK_LIBCURL_SONAME} ${ZORVIK_LIBARCHIVE_SONAME} "
               "${ZORVIK_ICUUC_SONAME} (symbols *${ZORVIK_ICU_SYMBOL_SUFFIX}) ${ZORVIK_NGTCP2_SONAME} "
               "${ZORVIK_NGTCP2_CRYPTO_GNUTLS_SONAME} ${ZORVIK_GNUTLS_SONAME}")

# zorvik_runtime_library_definitions(<out> <KEY>...): the compile definitions
# for the given libraries (all of them when no KEY is given); ICUUC brings
# ZORVIK_ICU_SYMBOL_SUFFIX.
function(zorvik_runtime_library_definitions out)
  set(keys ${ARGN})
  if(NOT keys)
    get_property(keys GLOBAL PROPERTY ZORVIK_RUNTIME_LIBRARY_KEYS)
  endif()
  set(defs "")
  foreach(key ${keys})
    list(APPEND defs "ZORVIK_${key}_SONAME=\"${ZORVIK_${key}_SONAME}\"")
    if(key STREQUAL "ICUUC")
      list(APPEND defs "ZORVIK_ICU_SYMBOL_SUFFIX=\"${ZORVIK_ICU_SYMBOL_SUFFIX}\"")
    endif()
  endforeach()
  set(${out} ${defs} PARENT_SCOPE)
endfunction()
