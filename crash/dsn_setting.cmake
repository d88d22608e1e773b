# The built-in DSN's configure-time check and its C++ literal. Included by crash/CMakeLists.txt;
# run on its own (cmake -DZORVANE_SENTRY_DSN=... -P dsn_setting.cmake) it checks one value and
# prints the literal.

# https://<32 lowercase hex digits>@<host>[:<port>][/<path>]/<numeric project id>
function(zorvane_dsn_literal out value)
  string(REPEAT "[0-9a-f]" 32 key)
  set(host "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?")
  if(NOT value MATCHES "^https://${key}@${host}(:[0-9]+)?(/[A-Za-z0-9._~-]+)*/[0-9]+$")
    message(FATAL_ERROR "ZORVANE_SENTRY_DSN is not a DSN of the form "
            "https://<32 lowercase hex digits>@<host>[:<port>][/<path>]/<numeric project id>: "
            "'${value}'")
  endif()
  # Escaped whatever the form lets through, so the literal can never be broken out of.
  string(REPLACE "\\" "\\\\" literal "${value}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  set(${out} "\"${literal}\"" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zorvane_dsn_literal(literal "${ZORVANE_SENTRY_DSN}")
  message("${literal}")
endif()
