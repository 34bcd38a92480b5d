# Reads "target: lib lib ..." lines. Fails when a reader of plain records
# links the database module or the PostgreSQL client, or when the control
# line (the whole library) does not show the database, which would mean the
# walk over the link interfaces is blind.
#   cmake -DCLOSURES=<file> -DCONTROL=<file> -P link_closure_check.cmake

set(forbidden "(^| )(kr_database|PostgreSQL::[^ ]*|[^ ]*/libpq[.][^ ]*|pq)( |$)")

file(STRINGS ${CONTROL} control)
if(NOT control MATCHES " kr_database( |$)")
  message(FATAL_ERROR "link closure walk did not find kr_database in: ${control}")
endif()

file(STRINGS ${CLOSURES} lines)
set(bad "")
foreach(line ${lines})
  string(REGEX REPLACE "^([^:]*): (.*)$" "\\1" target "${line}")
  string(REGEX REPLACE "^([^:]*): (.*)$" "\\2" libs " ${line}")
  if(NOT " ${libs} " MATCHES " kr_core ")
    list(APPEND bad "${target}: link closure lacks kr_core (walk broken?)")
  endif()
  if(" ${libs} " MATCHES "${forbidden}")
    list(APPEND bad "${target} links ${CMAKE_MATCH_2}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " bad)
  message(FATAL_ERROR "readers of plain records must not link the database:\n  ${bad}")
endif()
message(STATUS "no reader of plain records links the database (${CMAKE_CURRENT_LIST_FILE})")
