# Fails when a file of a module includes a public header of a module it does
# not declare, a private header of another module, a header of no module, or
# the YAML reader's without declaring it. The module list comes from
# korvane-routing/CMakeLists.txt: KR_MODULES, and per module KR_USES_<m> (what
# it declares) and KR_FILES_<m> (its sources and headers). EXTRA adds one
# file to a module, as if it were one of its own.
#   cmake -DMODULES=<modules.cmake> [-DEXTRA=<module>:<file>] -P include_check.cmake

cmake_minimum_required(VERSION 3.25)

include(${MODULES})
if(EXTRA)
  string(REGEX MATCH "^([^:]+):(.+)$" unused "${EXTRA}")
  list(APPEND KR_FILES_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endif()
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The module a header file name belongs to: the longest module name that the
# stem equals or extends with "_" (ev_routing_fast_detail.hpp belongs to
# ev_routing_fast, ev_routing_plan.hpp to ev_routing); empty for none.
function(owner_of name out)
  string(REGEX REPLACE "\\.hpp$" "" stem "${name}")
  set(best "")
  set(best_len 0)
  foreach(m ${KR_MODULES})
    string(LENGTH "${m}" len)
    if((stem STREQUAL m OR stem MATCHES "^${m}_") AND len GREATER best_len)
      set(best ${m})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(bad "")
foreach(m ${KR_MODULES})
  set(allowed ${m})
  foreach(use ${KR_USES_${m}})
    string(REGEX REPLACE "^kr_" "" use "${use}")
    list(APPEND allowed ${use})
  endforeach()
  foreach(file ${KR_FILES_${m}})
    file(RELATIVE_PATH shown "${root}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
        continue()
      endif()
      set(quote "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      if(header MATCHES "^korvane_routing/([^/]+)/")
        set(owner ${CMAKE_MATCH_1})
      elseif(header MATCHES "^korvane_routing/([^/]+)$")
        owner_of(${CMAKE_MATCH_1} owner)
      elseif(header MATCHES "^yaml-cpp/")
        set(owner trevix_yaml_cpp)
      elseif(quote STREQUAL "\"" AND NOT header MATCHES "/")
        # A private header (src/): only the module's own.
        owner_of(${header} owner)
        if(owner STREQUAL m)
          continue()
        elseif(owner)
          list(APPEND bad "${m}: ${shown} includes ${header}, a private header of ${owner}")
          continue()
        endif()
      else()
        continue()  # the system's and the C++ library's headers
      endif()
      if(NOT owner)
        list(APPEND bad "${m}: ${shown} includes ${header}, which belongs to no module")
      elseif(NOT owner IN_LIST allowed)
        list(APPEND bad "${m}: ${shown} includes ${header}, but ${m} does not declare ${owner}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(bad)
  list(JOIN bad "\n  " bad)
  message(FATAL_ERROR "a module includes what it does not declare (korvane-routing/CMakeLists.txt):\n  ${bad}")
endif()
