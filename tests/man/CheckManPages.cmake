# Installs the manual pages into a fresh prefix and formats each with groff at a few terminal
# widths; any warning (an unknown macro, a line that cannot be broken, ...) fails the test.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DMANDIR=share/man -DGROFF=/usr/bin/groff -P CheckManPages.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --component man
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(pages quaver.1 quaver-directory.1)
foreach(page ${pages})
  if(NOT EXISTS "${PREFIX}/${MANDIR}/man1/${page}")
    message(FATAL_ERROR "${page} was not installed into ${PREFIX}/${MANDIR}/man1")
  endif()
endforeach()

if(NOT GROFF)
  message("SKIPPED: groff not found; the pages were installed but not formatted")
  return()
endif()

foreach(page ${pages})
  foreach(width 60 80 120)
    execute_process(
      COMMAND "${GROFF}" -man -ww -z -Tutf8 -rLL=${width}n "${PREFIX}/${MANDIR}/man1/${page}"
      RESULT_VARIABLE result ERROR_VARIABLE warnings)
    if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "${page} at ${width} columns:\n${warnings}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
