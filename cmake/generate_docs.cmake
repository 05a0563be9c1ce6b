# Asks the built brask for what is installed beside it: a man page for every
# command (`brask __man`, walking the live command tree) and the completion
# scripts for bash, zsh and fish. Pages left from an earlier build are
# removed first, so a command that is gone loses its page.
#
#   cmake -DBRASK=<brask> -DOUTPUT=<dir> [-DSOURCE="brask 1.2.3"] -P generate_docs.cmake
#
# writes <dir>/man1/*.1, <dir>/completions/brask (bash), _brask (zsh) and
# brask.fish.

# Without SOURCE the pages' footer names brask and the version it was built as.
foreach(var BRASK OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_docs: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUTPUT}/man1 ${OUTPUT}/completions)
file(MAKE_DIRECTORY ${OUTPUT}/completions)

set(source_args)
if(SOURCE)
  set(source_args --source ${SOURCE})
endif()
execute_process(COMMAND ${BRASK} __man ${OUTPUT}/man1 ${source_args}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generate_docs: brask __man failed: ${err}")
endif()

foreach(pair "bash;brask" "zsh;_brask" "fish;brask.fish")
  list(GET pair 0 shell)
  list(GET pair 1 file)
  execute_process(COMMAND ${BRASK} completion ${shell} OUTPUT_FILE ${OUTPUT}/completions/${file}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "generate_docs: brask completion ${shell} failed: ${err}")
  endif()
endforeach()
