# Namespaces follow folders. Included by check_layering.cmake, which calls
# check_namespace(<file>) for every file of a library when the table sets
# ZL_NS_ROOTS (a build with the tests).
#
# ZL_NS_ROOTS lists "<folder>=<namespace>" (the namespace may be empty): the
# root namespace of that folder. A file's folder namespace is the root of
# the deepest such folder holding it, followed by the folders below that one
# ("-" read as "_"; a folder named in ZL_NS_BACKENDS, a platform's backend
# of the interface beside it, adds nothing). What a file declares must lie
#  - in its folder namespace or one nested in it (detail, an anonymous one, a
#    namespace of the file's own), or
#  - in the namespace of a folder around it (a sub-folder sharing its
#    feature's namespace), but not in one nested there;
#  - or at global scope, or in a namespace that is no project's (a
#    specialisation for YAML, fmt, std, boost...): ZL_NS_FOREIGN.
# Forward declarations (class, struct, union, enum, a class template) may
# reopen any namespace. ZL_NS_EXCEPTIONS lists "<file, file stem or
# folder>=<namespace>": a file there may use that namespace and those nested
# in it besides.

set(_ns_nl "\n")
# Comments, string and character literals (raw ones too) and preprocessor
# lines, which may hold braces or the word namespace.
set(_ns_noise
  "//[^${_ns_nl}]*"
  "/[*]([^*]|[*]+[^*/])*[*]+/"
  "R\"[(]([^)]|[)]+[^)\"])*[)]+\""
  "R\"[A-Za-z_]+[(]([^)]|[)]+[^)A-Za-z_]|[)]+[A-Za-z_]+[^\"A-Za-z_)])*[)]+[A-Za-z_]+\""
  "\"([^\"\\\\${_ns_nl}]|\\\\.)*\""
  "'[^'\\\\${_ns_nl}]'"
  "'\\\\[^'${_ns_nl}]*'"
  "(^|${_ns_nl})[ \t]*#([^${_ns_nl}]*\\\\${_ns_nl})*[^${_ns_nl}]*")
list(JOIN _ns_noise "|" _ns_noise)
set(_ns_ws "[ \t${_ns_nl}]")
# Forward declarations, which may name any namespace's classes.
set(_ns_forward
  "(^|[;{}$])${_ns_ws}*(template${_ns_ws}*<[^;{}]*>${_ns_ws}*)?(class|struct|union|enum(${_ns_ws}+(class|struct))?)${_ns_ws}+[A-Za-z_][A-Za-z_0-9]*(${_ns_ws}*:${_ns_ws}*[A-Za-z_0-9: ]+)?${_ns_ws}*;")

# The namespaces `file` declares anything but forward declarations in, as
# "::"-joined paths ("" for global scope, anonymous namespaces left out).
function(namespaces_of file out)
  file(READ "${file}" text)
  set(${out} "" PARENT_SCOPE)
  if(NOT text MATCHES "namespace")
    # Everything at global scope, which is no namespace of the project's.
    return()
  endif()
  string(REGEX REPLACE "${_ns_noise}" " " text "${text}")
  # "$" is no character of the code once literals are gone: it marks a
  # namespace's opening brace, with the namespace's name.
  string(REPLACE "$" " " text "${text}")
  string(REGEX REPLACE "(inline${_ns_ws}+)?namespace${_ns_ws}+([A-Za-z_][A-Za-z_0-9:]*)${_ns_ws}*{" "$\\2$" text "${text}")
  string(REGEX REPLACE "(inline${_ns_ws}+)?namespace${_ns_ws}*{" "$$" text "${text}")
  string(REGEX REPLACE "${_ns_forward}" "\\1" text "${text}")
  # Every brace pair that is no namespace, innermost first, becomes content.
  string(REPLACE ";" " " text "${text}")
  while(TRUE)
    string(REGEX REPLACE "{[^{}$]*}" "@" shorter "${text}")
    if(shorter STREQUAL text)
      break()
    endif()
    set(text "${shorter}")
  endwhile()
  string(REGEX MATCHALL "[$][A-Za-z_0-9:]*[$]|}|[^$}]+" tokens "${text}")
  set(stack "")
  set(found "")
  foreach(t IN LISTS tokens)
    if(t MATCHES "^[$]([A-Za-z_0-9:]*)[$]$")
      set(name "${CMAKE_MATCH_1}")
      if(name STREQUAL "")
        set(name "-")
      endif()
      list(APPEND stack "${name}")
    elseif(t STREQUAL "}")
      if(stack)
        list(POP_BACK stack)
      endif()
    elseif(t MATCHES "[^ \t${_ns_nl}]")
      set(path "${stack}")
      list(REMOVE_ITEM path "-")
      list(JOIN path "::" path)
      list(APPEND found "${path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The folder namespace of `file` and the namespaces of the folders around
# it, from the root down ("" when the root has none). `rooted` is false when
# no root holds the file.
function(folder_namespace file out_ns out_around out_rooted)
  get_filename_component(dir "${file}" DIRECTORY)
  set(best "")
  set(best_len -1)
  foreach(entry IN LISTS ZL_NS_ROOTS)
    string(REGEX MATCH "^([^=]*)=(.*)$" m "${entry}")
    set(folder "${CMAKE_MATCH_1}")
    set(ns "${CMAKE_MATCH_2}")
    string(LENGTH "${folder}" len)
    string(FIND "${dir}/" "${folder}/" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best_len ${len})
      set(best "${folder}")
      set(best_ns "${ns}")
    endif()
  endforeach()
  if(best_len LESS 0)
    set(${out_rooted} FALSE PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${dir}/" ${best_len} -1 rest)
  string(REPLACE "/" ";" rest "${rest}")
  string(REPLACE "-" "_" rest "${rest}")
  set(ns "${best_ns}")
  set(around "${ns}")
  foreach(part IN LISTS rest)
    if(part STREQUAL "" OR part IN_LIST ZL_NS_BACKENDS)
      continue()
    endif()
    list(APPEND around "${ns}")
    if(ns STREQUAL "")
      set(ns "${part}")
    else()
      set(ns "${ns}::${part}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES around)
  set(${out_ns} "${ns}" PARENT_SCOPE)
  set(${out_around} "${around}" PARENT_SCOPE)
  set(${out_rooted} TRUE PARENT_SCOPE)
endfunction()

# Appends to `failures` the namespaces `file` declares in that its folder
# does not give it.
function(check_namespace file)
  folder_namespace("${file}" expected around rooted)
  if(NOT rooted)
    return()
  endif()
  namespaces_of("${file}" used)
  set(allowed "")
  foreach(entry IN LISTS ZL_NS_EXCEPTIONS)
    string(REGEX MATCH "^([^=]*)=(.*)$" m "${entry}")
    set(path "${CMAKE_MATCH_1}")
    set(ns "${CMAKE_MATCH_2}")
    # A folder, a file, or a file's stem (its .hpp and .cpp).
    string(FIND "${file}" "${path}/" in_folder)
    string(FIND "${file}" "${path}." in_stem)
    if(file STREQUAL path OR in_folder EQUAL 0 OR in_stem EQUAL 0)
      list(APPEND allowed "${ns}")
    endif()
  endforeach()
  set(text "")
  foreach(ns IN LISTS used)
    if(ns STREQUAL "" OR ns IN_LIST around)
      continue()
    endif()
    set(excepted FALSE)
    foreach(a IN LISTS allowed)
      string(FIND "${ns}::" "${a}::" at)
      if(at EQUAL 0)
        set(excepted TRUE)
      endif()
    endforeach()
    if(excepted)
      continue()
    endif()
    string(REGEX REPLACE "::.*" "" first "${ns}")
    if(first IN_LIST ZL_NS_FOREIGN)
      continue()
    endif()
    if(ns STREQUAL expected)
      continue()
    endif()
    if(NOT expected STREQUAL "")
      string(FIND "${ns}" "${expected}::" at)
      if(at EQUAL 0)
        continue()
      endif()
    endif()
    if(expected STREQUAL "")
      set(shown "none")
    else()
      set(shown "${expected}")
    endif()
    string(APPEND text "  ${file}: declares in namespace ${ns}; its folder's is ${shown}\n")
  endforeach()
  set(failures "${failures}${text}" PARENT_SCOPE)
endfunction()
