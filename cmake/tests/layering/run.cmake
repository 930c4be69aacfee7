# Runs check_layering.cmake on the fixture tree in src/ with tables written
# here, the way zorvik_add_layering_check writes them.
# cmake -DWORK_DIR=<scratch folder> -P run.cmake
cmake_minimum_required(VERSION 3.25)
set(src ${CMAKE_CURRENT_LIST_DIR}/src)
set(check ${CMAKE_CURRENT_LIST_DIR}/../../check_layering.cmake)
file(MAKE_DIRECTORY ${WORK_DIR})

# Owned paths and allowed libraries (itself and what it links, transitively).
set(fx_base_OWNS base)
set(fx_base_ALLOWED fx_base)
set(fx_clean_OWNS clean)
set(fx_clean_ALLOWED fx_clean fx_base)
# clean/gamma and its sub-folder clean/gamma/linux include each other: a
# folder and the folders inside it are no loop.
# Files among fx_clean's: clean/alpha/tool_api.hpp includes
# clean/beta/tool.hpp, which includes fx_clean's clean/alpha/alpha.hpp. That
# last include is no edge of fx_clean_tool, so neither library has a loop.
set(fx_clean_tool_OWNS clean/beta/tool clean/alpha/tool_api)
set(fx_clean_tool_ALLOWED fx_clean_tool fx_clean fx_base)
# one -> two -> three -> one, and two -> one as well.
set(fx_loop_OWNS loop)
set(fx_loop_ALLOWED fx_loop)
# Includes a header of fx_clean without linking it.
set(fx_leak_OWNS leak)
set(fx_leak_ALLOWED fx_leak fx_base)

set(errors "")
set(rules "")

# Writes a table of `libs`, runs the check, and leaves its exit code and
# output in <name>_rc and <name>_out.
# `rules` (set by the caller) is appended to the table as it stands.
function(run_check name)
  set(libs ${ARGN})
  set(table "set(ZL_ROOTS \"${src}\")\nset(ZL_LIBS \"${libs}\")\n${rules}")
  foreach(lib ${libs})
    set(owns "")
    foreach(p ${${lib}_OWNS})
      list(APPEND owns ${src}/${p})
    endforeach()
    string(APPEND table "set(ZL_${lib}_OWNS \"${owns}\")\nset(ZL_${lib}_ALLOWED \"${${lib}_ALLOWED}\")\n")
  endforeach()
  file(WRITE ${WORK_DIR}/${name}.cmake "${table}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${WORK_DIR}/${name}.cmake -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${name}_rc ${rc} PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/../expect.cmake)

function(count_of text needle out)
  string(REGEX MATCHALL "${needle}" found "${text}")
  list(LENGTH found n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

run_check(clean fx_base fx_clean fx_clean_tool)
expect(clean "success" clean_rc EQUAL 0)

run_check(loop fx_base fx_clean fx_clean_tool fx_loop)
expect(loop "failure" NOT loop_rc EQUAL 0)
string(FIND "${loop_out}" "fx_loop: folder include cycle loop/one -> loop/two -> loop/one (loop/one/a.hpp includes \"loop/two/b.hpp\"; loop/two/back.hpp includes \"loop/one/a.hpp\")" at)
expect(loop "the loop one -> two -> one" at GREATER -1)
string(FIND "${loop_out}" "fx_loop: folder include cycle loop/one -> loop/two -> loop/three -> loop/one (loop/one/a.hpp includes \"loop/two/b.hpp\"; loop/two/b.hpp includes \"loop/three/c.hpp\"; loop/three/c.hpp includes \"../one/a.hpp\")" at)
expect(loop "the loop one -> two -> three -> one" at GREATER -1)
count_of("${loop_out}" "folder include cycle" n)
expect(loop "each loop reported once" n EQUAL 2)
count_of("${loop_out}" "fx_clean" n)
expect(loop "nothing said of fx_clean" n EQUAL 0)

run_check(leak fx_base fx_clean fx_clean_tool fx_leak)
expect(leak "failure" NOT leak_rc EQUAL 0)
string(FIND "${leak_out}" "/leak/leak.hpp: fx_leak includes \"clean/alpha/alpha.hpp\" of fx_clean, which it does not link" at)
expect(leak "fx_leak named for including clean/alpha/alpha.hpp" at GREATER -1)
count_of("${leak_out}" "includes \"" n)
expect(leak "only that include refused" n EQUAL 1)

# Rules over folders, whatever the libraries allow: clean/alpha's headers
# only for clean/beta (clean/beta/tool.hpp includes one), and clean/beta never
# including clean/gamma (clean/beta/beta.hpp does).
set(rules "set(ZL_RULES \"0\")\nset(ZL_RULE_0_KIND ONLY)\nset(ZL_RULE_0_HEADERS \"${src}/clean/alpha\")\nset(ZL_RULE_0_FILES \"${src}/clean/alpha;${src}/clean/beta\")\n")
run_check(only_kept fx_base fx_clean fx_clean_tool)
expect(only_kept "success" only_kept_rc EQUAL 0)

# A third rule, clean/beta never including clean/alpha, is broken by the same
# include of tool.hpp as the first: both are reported.
set(rules "set(ZL_RULES \"0;1;2\")\nset(ZL_RULE_0_KIND ONLY)\nset(ZL_RULE_0_HEADERS \"${src}/clean/alpha\")\nset(ZL_RULE_0_FILES \"${src}/clean/alpha;${src}/clean/gamma\")\nset(ZL_RULE_1_KIND NEVER)\nset(ZL_RULE_1_HEADERS \"${src}/clean/gamma\")\nset(ZL_RULE_1_FILES \"${src}/clean/beta\")\nset(ZL_RULE_2_KIND NEVER)\nset(ZL_RULE_2_HEADERS \"${src}/clean/alpha\")\nset(ZL_RULE_2_FILES \"${src}/clean/beta\")\n")
run_check(rules_broken fx_base fx_clean fx_clean_tool)
expect(rules_broken "failure" NOT rules_broken_rc EQUAL 0)
string(FIND "${rules_broken_out}" "/clean/beta/tool.hpp: includes \"clean/alpha/alpha.hpp\", which only files in clean/alpha/, clean/gamma/ may include" at)
expect(rules_broken "tool.hpp named for including clean/alpha" at GREATER -1)
string(FIND "${rules_broken_out}" "/clean/beta/beta.hpp: includes \"../gamma/gamma.hpp\"; nothing in its folder may include clean/gamma/" at)
expect(rules_broken "beta.hpp named for including clean/gamma" at GREATER -1)
string(FIND "${rules_broken_out}" "/clean/beta/tool.hpp: includes \"clean/alpha/alpha.hpp\"; nothing in its folder may include clean/alpha/" at)
expect(rules_broken "tool.hpp named again for the third rule" at GREATER -1)
count_of("${rules_broken_out}" "includes \"" n)
expect(rules_broken "only those three refusals" n EQUAL 3)

# A call kept to one place: base/lock.cpp may call flock, clean/beta/calls.cpp
# (two calls, one refusal) may not; "struct flock" and "again_flock(" in
# clean/gamma/not_calls.hpp are no calls.
function(flock_rule)
  set(allowed "")
  foreach(p ${ARGN})
    list(APPEND allowed ${src}/${p})
  endforeach()
  set(rules "set(ZL_RULES \"0\")\nset(ZL_RULE_0_KIND CALLS)\nset(ZL_RULE_0_HEADERS \"\")\nset(ZL_RULE_0_FILES \"${allowed}\")\nset(ZL_RULE_0_WHAT [==[calls flock]==])\nset(ZL_RULE_0_PATTERN [==[(^|[^A-Za-z0-9_])flock[ \t]*[(]]==])\n" PARENT_SCOPE)
endfunction()
flock_rule(base/lock.cpp)
run_check(calls fx_base fx_clean fx_clean_tool)
expect(calls "failure" NOT calls_rc EQUAL 0)
string(FIND "${calls_out}" "/clean/beta/calls.cpp: calls flock, which only base/lock.cpp may do" at)
expect(calls "calls.cpp named for calling flock" at GREATER -1)
count_of("${calls_out}" "calls flock" n)
expect(calls "one refusal, for calls.cpp alone" n EQUAL 1)
flock_rule(base/lock.cpp clean/beta)
run_check(calls_allowed fx_base fx_clean fx_clean_tool)
expect(calls_allowed "success" calls_allowed_rc EQUAL 0)
set(rules "")

# The floor plan: every library one row whose folders are what it owns and
# whose uses reach exactly what it links.
function(doc_rule name text)
  file(WRITE ${WORK_DIR}/${name}.md "${text}")
  set(rules "set(ZL_PROJECT \"${src}\")\nset(ZL_DOC \"${WORK_DIR}/${name}.md\")\n" PARENT_SCOPE)
endfunction()
set(head "| library | folder | what it holds | uses |\n|---|---|---|---|\n")
set(base_row "| `fx_base` | `base` | the base; with a semicolon, [brackets] | — |\n")
set(clean_row "| `fx_clean` | `clean` | on the base | fx_base |\n")
set(tool_row "| `fx_clean_tool` | `clean/alpha/tool_api`, `clean/beta/tool` | a tool | fx_clean |\n")
doc_rule(doc_good "${head}${base_row}${clean_row}${tool_row}")
run_check(doc_good fx_base fx_clean fx_clean_tool)
expect(doc_good "success" doc_good_rc EQUAL 0)
doc_rule(doc_bad "${head}${base_row}| `fx_clean` | `clean/alpha` | on the base | — |\n| `fx_gone` | `gone` | removed | — |\n")
run_check(doc_bad fx_base fx_clean fx_clean_tool)
expect(doc_bad "failure" NOT doc_bad_rc EQUAL 0)
foreach(said "fx_clean owns `clean`, not what its row says" "fx_clean's uses do not match what it links (unsaid: fx_base"
             "fx_gone is no library of the build" "fx_clean_tool has no row")
  string(FIND "${doc_bad_out}" "${said}" at)
  expect(doc_bad "\"${said}\"" at GREATER -1)
endforeach()
count_of("${doc_bad_out}" "doc_bad.md: " n)
expect(doc_bad "four refusals" n EQUAL 4)
set(rules "")

if(errors)
  message(FATAL_ERROR "${errors}")
endif()
