# Fails unless every DLL that EXE imports is one of the allowed ones: a
# console program that loads user32 or gdi32 (shell32 loads both) never
# receives the sign-out and shutdown events.
# Usage: cmake -DOBJDUMP=<objdump> -DEXE=<file.exe> -P check-imports.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/pe-dump.cmake)
zelk_pe_dump(dump)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no imported DLLs found in ${EXE}")
endif()
set(allowed kernel32.dll advapi32.dll ws2_32.dll iphlpapi.dll msvcrt.dll)
set(bad "")
foreach(line ${lines})
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  message(STATUS "imports ${dll}")
  # The universal C runtime comes as api-ms-win-crt-*.dll forwarders.
  if(NOT name IN_LIST allowed AND NOT name MATCHES "^api-ms-win-crt-.*\\.dll$")
    list(APPEND bad "${dll}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${EXE} imports DLLs outside kernel32, advapi32, ws2_32, "
                      "iphlpapi and the C runtime: ${bad}")
endif()
