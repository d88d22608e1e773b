# The shell benchmark's programs (bench/shell_bench.mjs drives them): the yardstick, a bare
# WebKitGTK window; the screen watcher that times the first frame by its pixels; the publisher.
if(ZORVANE_GUI)
  add_executable(shell_bare_webview ${CMAKE_CURRENT_LIST_DIR}/shell_bare_webview.cpp)
  target_link_libraries(shell_bare_webview PRIVATE PkgConfig::WEBKIT)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(shell_screen_watch ${CMAKE_CURRENT_LIST_DIR}/shell_screen_watch.cpp)
  target_link_libraries(shell_screen_watch PRIVATE PkgConfig::X11)
endif()

if(TARGET agent_sim)
  add_executable(shell_publisher ${CMAKE_CURRENT_LIST_DIR}/shell_publisher.cpp)
  target_include_directories(shell_publisher PRIVATE ${PROJECT_SOURCE_DIR}/tools/agent-sim)
  target_link_libraries(shell_publisher PRIVATE agent_sim Threads::Threads)
endif()
