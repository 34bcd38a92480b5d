# Reads "target: lib lib ..." lines. Fails when a reader of plain records
# links the database module or the PostgreSQL client, or the configuration
# module or the YAML reader, or when the control line (the whole library)
# does not show the database and the YAML reader, which would mean the walk
# over the link interfaces is blind.
#   cmake -DCLOSURES=<file> -DCONTROL=<file> -P link_closure_check.cmake

set(database "kr_database|PostgreSQL::[^ ]*|[^ ]*/libpq[.][^ ]*|pq")
set(yaml "kr_config|trevix_yaml_cpp|yaml-cpp(::[^ ]*)?|[^ ]*/libyaml-cpp[.][^ ]*")
set(forbidden "(^| )(${database}|${yaml})( |$)")

file(STRINGS ${CONTROL} control)
foreach(expected kr_database trevix_yaml_cpp)
  if(NOT control MATCHES " ${expected}( |$)")
    message(FATAL_ERROR "link closure walk did not find ${expected} in: ${control}")
  endif()
endforeach()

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
  message(FATAL_ERROR "readers of plain records must link neither the database nor the YAML reader:\n  ${bad}")
endif()
message(STATUS "no reader of plain records links the database or the YAML reader (${CMAKE_CURRENT_LIST_FILE})")
