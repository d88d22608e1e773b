# The built-in DSN setting: which values configure, and the literal each one becomes.
# Run as: cmake -DMODULE=<crash/dsn_setting.cmake> -P dsn_setting_test.cmake
cmake_minimum_required(VERSION 3.25)
set(key "0123456789abcdef0123456789abcdef")
set(accepted
  "https://${key}@o0000000.ingest.crash-reports.invalid/4506123456789012"
  "https://${key}@crash.example.com:8443/7"
  "https://${key}@crash.example.com/sub/path/7")
set(refused
  ""
  "http://${key}@crash.example.com/7"
  "https://0123456789ABCDEF0123456789ABCDEF@crash.example.com/7"
  "https://0123456789abcdef@crash.example.com/7"
  "https://${key}:secret@crash.example.com/7"
  "https://${key}@crash.example.com/project"
  "https://${key}@crash.example.com/7?x=1"
  "https://${key}@crash.example.com/7\" \"x"
  "https://${key}@crash.example.com/7\\"
  "https://${key}@-crash.example.com/7"
  "https://${key}@crash.example.com/7\nhttps://x")
set(failures 0)
function(configure_with value result_var literal_var)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DZORVANE_SENTRY_DSN=${value}" -P ${MODULE}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  string(STRIP "${err}" err)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${literal_var} "${err}" PARENT_SCOPE)
endfunction()
foreach(value IN LISTS accepted)
  configure_with("${value}" rc literal)
  if(NOT rc EQUAL 0 OR NOT literal STREQUAL "\"${value}\"")
    message(SEND_ERROR "refused or mangled: '${value}' -> ${rc} ${literal}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(value IN LISTS refused)
  configure_with("${value}" rc literal)
  if(rc EQUAL 0)
    message(SEND_ERROR "accepted: '${value}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
