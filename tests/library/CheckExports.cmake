# Compares the names libtamsor exports (demangled, sorted) with the list kept
# in the repository. With -DUPDATE=ON the list is rewritten instead.
#   cmake -DLIBRARY=<libtamsor.so> -DEXPECTED=<list> [-DUPDATE=ON] -P CheckExports.cmake
execute_process(
  COMMAND nm -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

# Each line is "<address> <type> <name>"; the name may hold spaces.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
list(REMOVE_DUPLICATES names)
list(JOIN names "\n" actual)
set(actual "${actual}\n")

if(UPDATE)
  file(WRITE ${EXPECTED} "${actual}")
  message(STATUS "wrote ${EXPECTED}")
  return()
endif()

file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tamsor.symbols.actual "${actual}")
  execute_process(COMMAND diff -u ${EXPECTED} ${CMAKE_CURRENT_BINARY_DIR}/tamsor.symbols.actual)
  message(FATAL_ERROR
    "libtamsor exports differ from ${EXPECTED} (diff above). If the change to the "
    "public API is meant, run: cmake --build <build> --target update-tamsor-symbols")
endif()
