# The shell benchmark's yardstick: a bare WebKitGTK window (bench/shell_bench.mjs drives both).
if(ZORVANE_GUI)
  add_executable(shell_bare_webview ${CMAKE_CURRENT_LIST_DIR}/shell_bare_webview.cpp)
  target_link_libraries(shell_bare_webview PRIVATE PkgConfig::WEBKIT)
endif()

if(TARGET agent_sim)
  add_executable(shell_publisher ${CMAKE_CURRENT_LIST_DIR}/shell_publisher.cpp)
  target_include_directories(shell_publisher PRIVATE ${PROJECT_SOURCE_DIR}/tools/agent-sim)
  target_link_libraries(shell_publisher PRIVATE agent_sim Threads::Threads)
endif()
