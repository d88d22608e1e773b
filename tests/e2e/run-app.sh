#!/bin/sh
# WebKitWebDriver starts this in place of the program, so the suite learns the exit code.
"$ZORVANE_E2E_BINARY" "$@" >>"$ZORVANE_E2E_LOG" 2>&1
code=$?
echo "$code" >"$ZORVANE_E2E_EXIT_FILE"
exit "$code"
