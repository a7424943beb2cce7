# Hardening of the shipped code (the layer libraries, zelk and, on Windows,
# the SQLite amalgamation). On Linux the flags are the ones the distribution builds its
# own packages with, as dpkg-buildflags gives them with every hardening
# feature on: stack protector, _FORTIFY_SOURCE, full RELRO with immediate
# binding, and the file-prefix map that keeps the build's path out of the
# executable. Without dpkg-buildflags the same set is used. The optimisation
# and debug flags stay the build type's. Sanitizer builds are not hardened:
# _FORTIFY_SOURCE and the sanitizers' interceptors do not mix.
#
# On Windows (mingw-w64): stack protector and _FORTIFY_SOURCE (libssp, linked
# statically), ASLR with high-entropy addresses and DEP, checked in the PE
# header by cmake/check-pe-hardening.cmake.
option(ZELK_HARDENING "Build the shipped code with hardening flags" ON)

set(ZELK_HARDEN_COMPILE "")
set(ZELK_HARDEN_LINK "")
if(ZELK_HARDENING AND NOT ZELK_SANITIZE)
  if(WIN32)
    set(ZELK_HARDEN_COMPILE -fstack-protector-strong -D_FORTIFY_SOURCE=2)
    set(ZELK_HARDEN_LINK -fstack-protector-strong -Wl,--dynamicbase
        -Wl,--nxcompat -Wl,--high-entropy-va)
  else()
    find_program(DPKG_BUILDFLAGS dpkg-buildflags)
    if(DPKG_BUILDFLAGS)
      foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        # Run in the source tree, so that the prefix map names it.
        execute_process(
          COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                  ${DPKG_BUILDFLAGS} --get ${kind}
          WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
          OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
          RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
        endif()
        separate_arguments(flags UNIX_COMMAND "${flags}")
        list(FILTER flags EXCLUDE REGEX "^-(O|g)")
        if(kind STREQUAL LDFLAGS)
          list(APPEND ZELK_HARDEN_LINK ${flags})
        else()
          list(APPEND ZELK_HARDEN_COMPILE ${flags})
        endif()
      endforeach()
    else()
      set(ZELK_HARDEN_COMPILE -D_FORTIFY_SOURCE=2 -fstack-protector-strong
          -Wformat -Werror=format-security
          "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
      set(ZELK_HARDEN_LINK -Wl,-z,relro -Wl,-z,now)
    endif()
    # A build directory outside the source tree would still be named in the
    # debug information that the stripped executable's debug link sums.
    list(APPEND ZELK_HARDEN_COMPILE "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
    list(REMOVE_DUPLICATES ZELK_HARDEN_COMPILE)
  endif()
  message(STATUS "Hardening: ${ZELK_HARDEN_COMPILE} ${ZELK_HARDEN_LINK}")
endif()

# Applies the hardening to the given targets: compile flags to each, link
# flags to the executables among them.
function(zelk_harden)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${ZELK_HARDEN_COMPILE})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL EXECUTABLE)
      target_link_options(${target} PRIVATE ${ZELK_HARDEN_LINK})
    elseif(WIN32 AND ZELK_HARDEN_COMPILE)
      # mingw-w64's stack protector and fortified functions live in libssp:
      # every executable that links a hardened library needs it.
      target_link_options(${target} INTERFACE -fstack-protector-strong)
    endif()
  endforeach()
endfunction()
