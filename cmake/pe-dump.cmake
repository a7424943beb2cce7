# The private headers of the PE file EXE as OBJDUMP prints them (objdump -p),
# in the variable named by out; a failed run stops the check.
function(zelk_pe_dump out)
  execute_process(COMMAND ${OBJDUMP} -p ${EXE}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${err}")
  endif()
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()
