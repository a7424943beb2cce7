# Fails unless the Windows executable EXE asks for ASLR with high-entropy
# addresses and for DEP in its PE header, and carries the stack protector
# (its symbols are read from the unstripped build executable).
# Usage: cmake -DOBJDUMP=<objdump> -DNM=<nm> -DEXE=<file.exe> -P check-pe-hardening.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/pe-dump.cmake)
zelk_pe_dump(dump)
set(missing "")
foreach(flag DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA)
  if(NOT dump MATCHES "DllCharacteristics[^\n]*\n([ \t]+[A-Z_]+\n)*[ \t]+${flag}\n")
    list(APPEND missing ${flag})
  endif()
endforeach()
execute_process(COMMAND ${NM} ${EXE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${EXE} failed: ${err}")
endif()
if(NOT symbols MATCHES "__stack_chk_fail")
  list(APPEND missing "stack protector (__stack_chk_fail)")
endif()
if(NOT symbols MATCHES "__memcpy_chk")
  list(APPEND missing "_FORTIFY_SOURCE (__memcpy_chk)")
endif()
if(missing)
  message(FATAL_ERROR "${EXE} lacks: ${missing}")
endif()
message(STATUS "${EXE}: DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA, stack protector, fortify")
