# Writes condgrep's completion script for one shell.
# Usage: cmake -DCONDGREP=path -DSHELL_NAME=bash|zsh|fish -DOUTPUT=file -P GenerateCompletions.cmake
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
execute_process(COMMAND ${CONDGREP} --no-config --generate-completions=${SHELL_NAME}
                OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "condgrep --generate-completions=${SHELL_NAME} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
