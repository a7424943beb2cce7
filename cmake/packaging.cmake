# What gets installed and packaged: zelk stripped of its debug information
# (which stays in a file beside the build), its manual page and, on Linux,
# the bash and zsh completions. CPack makes a Debian package of the Linux
# build and a .zip of the Windows build (scripts/package.sh makes both).
include(GNUInstallDirs)

set(ZELK_PACKAGE_MAINTAINER
    "zelk maintainers <maintainers@users.noreply.c-seed-d56af388.example>"
    CACHE STRING "Maintainer named in the Debian package")
option(ZELK_BUILD_DOCS "Build the manual page (needs scdoc and groff)" ON)

# ---- Debug information apart ----------------------------------------------
# After every link: <exe>.debug beside the executable keeps the DWARF data,
# and stripped/<exe>, which has a debug link to it, is what gets installed.
# The build's own executable keeps everything, for the tests and debuggers.
set(ZELK_STRIPPED_DIR ${CMAKE_BINARY_DIR}/stripped)
add_custom_command(TARGET zelk POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:zelk>
          $<TARGET_FILE:zelk>.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_STRIPPED_DIR}
  COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment
          --remove-section=.note --add-gnu-debuglink=$<TARGET_FILE:zelk>.debug
          $<TARGET_FILE:zelk> ${ZELK_STRIPPED_DIR}/$<TARGET_FILE_NAME:zelk>
  COMMENT "Keeping zelk's debug information in $<TARGET_FILE_NAME:zelk>.debug"
  VERBATIM)

# ---- Manual page ----------------------------------------------------------
if(ZELK_BUILD_DOCS)
  find_program(SCDOC_EXECUTABLE scdoc REQUIRED)
  set(ZELK_MAN_SOURCE ${CMAKE_SOURCE_DIR}/doc/zelk.1.scd)
  set(ZELK_MAN ${CMAKE_BINARY_DIR}/zelk.1)
  add_custom_command(OUTPUT ${ZELK_MAN}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/man-page.sh ${SCDOC_EXECUTABLE}
            ${ZELK_MAN_SOURCE} ${ZELK_MAN} ${CMAKE_SOURCE_DIR}
    DEPENDS ${ZELK_MAN_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/man-page.sh
    COMMENT "Building the manual page zelk.1"
    VERBATIM)
  if(WIN32)
    # The Windows package carries the manual as plain text with CRLF lines.
    find_program(GROFF_EXECUTABLE groff REQUIRED)
    set(ZELK_MAN_OUTPUT ${CMAKE_BINARY_DIR}/zelk.txt)
    add_custom_command(OUTPUT ${ZELK_MAN_OUTPUT}
      COMMAND sh -c "\"$0\" -man -Tascii -P-cbou \"$1\" | sed 's/$/\\r/' > \"$2\""
              ${GROFF_EXECUTABLE} ${ZELK_MAN} ${ZELK_MAN_OUTPUT}
      DEPENDS ${ZELK_MAN}
      VERBATIM)
  else()
    set(ZELK_MAN_OUTPUT ${CMAKE_BINARY_DIR}/zelk.1.gz)
    add_custom_command(OUTPUT ${ZELK_MAN_OUTPUT}
      COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${ZELK_MAN} ${ZELK_MAN_OUTPUT}
      DEPENDS ${ZELK_MAN}
      VERBATIM)
  endif()
  add_custom_target(zelk_manual ALL DEPENDS ${ZELK_MAN} ${ZELK_MAN_OUTPUT})
endif()

# ---- Install rules --------------------------------------------------------
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
if(WIN32)
  # The .zip holds everything side by side.
  install(PROGRAMS ${ZELK_STRIPPED_DIR}/$<TARGET_FILE_NAME:zelk> DESTINATION .)
  install(FILES README.md DESTINATION .)
  if(ZELK_BUILD_DOCS)
    install(FILES ${ZELK_MAN_OUTPUT} DESTINATION .)
  endif()
else()
  install(PROGRAMS ${ZELK_STRIPPED_DIR}/$<TARGET_FILE_NAME:zelk>
          DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(ZELK_BUILD_DOCS)
    install(FILES ${ZELK_MAN_OUTPUT} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES completion/zelk.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME zelk)
  install(FILES completion/_zelk
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_BINARY_DIR}/changelog.Debian
            ${CMAKE_BINARY_DIR}/changelog.Debian.gz
    DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian
    VERBATIM)
  add_custom_target(zelk_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
  install(FILES packaging/copyright README.md ${CMAKE_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelk)
  install(FILES packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zelk)
endif()

# ---- Packages -------------------------------------------------------------
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VENDOR "zelk maintainers")
set(CPACK_PACKAGE_CONTACT "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "listener of the drav plug-in for coding-assistant sessions")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zelk-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELK_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The long description; CPack puts the summary before it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "zelk runs beside one agent session of a coding assistant. It waits for
messages that other listeners send over loopback TCP or leave in its SQLite
spool, for alarms that come due and for stop requests, and writes them as
event lines for the agent on standard output. Its commands send messages,
schedule alarms, and show, list and stop the listeners of a home directory.")
endif()
include(CPack)

# ---- Tests of the manual and the completion -------------------------------
if(ZELK_BUILD_TESTS AND NOT WIN32)
  if(ZELK_BUILD_DOCS)
    add_test(NAME manual_page
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/manual_test.sh
                     $<TARGET_FILE:zelk> ${ZELK_MAN})
  endif()
  add_test(NAME bash_completion
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/bash_completion_test.sh
                   $<TARGET_FILE:zelk> ${CMAKE_SOURCE_DIR}/completion/zelk.bash)
  set_tests_properties(manual_page bash_completion PROPERTIES TIMEOUT 60)
endif()
