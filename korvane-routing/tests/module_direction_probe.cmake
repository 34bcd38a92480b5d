# Both module-direction checks must refuse a piece of profile that calls the
# database, and for that reason alone: the same piece links when the
# database is declared as well.
#   cmake -DBUILD_DIR=<dir> -DMODULES=<modules.cmake> -DINCLUDE_CHECK=<script>
#         -DPROBE=<file> -P module_direction_probe.cmake

cmake_minimum_required(VERSION 3.25)

function(build target out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

build(kr_profile_probe_declared rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe does not link even with the database declared:\n${text}")
endif()

build(kr_profile_probe rc text)
if(rc EQUAL 0)
  message(FATAL_ERROR "profile calling the database linked with only what profile declares")
endif()
if(NOT text MATCHES "undefined reference to `korvane_routing::database::connect")
  message(FATAL_ERROR "the probe failed to link, but not for the call into the database:\n${text}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DMODULES=${MODULES} -DEXTRA=profile:${PROBE} -P ${INCLUDE_CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
if(rc EQUAL 0)
  message(FATAL_ERROR "the include check let profile include the database's header")
endif()
if(NOT text MATCHES "profile: tests/probes/profile_calls_database.cpp includes korvane_routing/database.hpp, but profile does not declare database")
  message(FATAL_ERROR "the include check failed, but not for the database's header:\n${text}")
endif()
message(STATUS "both checks refuse profile calling the database")
