# The bridge round-trip benchmark; included from bench/CMakeLists.txt.
add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
target_link_libraries(bridge_bench PRIVATE zorvane_zmq_bridge zorvane_state agent_sim
                                           benchmark::benchmark)
