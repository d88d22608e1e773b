# The shell benchmark's yardstick: a bare WebKitGTK window (bench/shell_bench.mjs drives both).
if(ZORVANE_GUI)
  add_executable(shell_bare_webview ${CMAKE_CURRENT_LIST_DIR}/shell_bare_webview.cpp)
  target_link_libraries(shell_bare_webview PRIVATE PkgConfig::WEBKIT)
endif()
