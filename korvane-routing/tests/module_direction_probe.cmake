# Both module-direction checks must refuse a piece of profile that calls the
# database, and for that reason alone: the same piece links when the
# database is declared as well.
#   cmake -DBUILD_DIR=<dir> -DMODULES=<modules.cmake> -DINCLUDE_CHECK=<script>
#         -DPROBE=<file> -P module_direction_probe.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kr_profile_probe_declared
                RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe does not link even with the database declared:\n${text}")
endif()

# Runs the command after `pattern`; it must fail, with `pattern` in its output.
function(expect_refused what pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${what}: let through")
  endif()
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: refused, but not for the call into the database:\n${text}")
  endif()
endfunction()

expect_refused("the link of profile with only what it declares"
               "undefined reference to `korvane_routing::database::connect"
               ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kr_profile_probe)
expect_refused("the include check"
               "profile: tests/probes/profile_calls_database.cpp includes korvane_routing/database.hpp, but profile does not declare database"
               ${CMAKE_COMMAND} -DMODULES=${MODULES} -DEXTRA=profile:${PROBE} -P ${INCLUDE_CHECK})
message(STATUS "both checks refuse profile calling the database")
