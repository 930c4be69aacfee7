# expect(<case> <what> <condition>...): adds to `errors` what a check's run
# <case> (its exit code in <case>_rc, its output in <case>_out) should have
# done when <condition> does not hold. Shared by the build checks' own tests.
macro(expect name what)
  if(NOT (${ARGN}))
    string(APPEND errors "${name}: expected ${what}; the check said (exit ${${name}_rc}):\n${${name}_out}\n")
  endif()
endmacro()
