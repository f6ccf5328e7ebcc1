# upcmd, upver, upflash: the MCU command-line clients of uplinkd; upalive, the
# supervisor's check that uplinkd answers.

# The clients' shared modules: connection and epoll helpers, and the pure
# text and message functions that the unit tests run on every target.
add_library(mcu_client STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/client_args.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/client_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/client_socket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/get_cmd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cmd_reply.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/version_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/flash_messages.cpp)
target_include_directories(mcu_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(mcu_client PUBLIC uplink_protocol util)
hub_warnings(mcu_client)

foreach(program upcmd upver upflash upalive)
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/src/${program}.cpp)
  target_link_libraries(${program} PRIVATE mcu_client)
  hub_warnings(${program})
endforeach()

if(HUB_TESTS)
  hub_unit_test(mcu_clients_unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/client_args_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/get_cmd_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/cmd_reply_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/version_line_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/flash_messages_test.cpp
    LIBS mcu_client)
endif()

# The clients against a fake daemon that speaks the client protocol byte for byte.
if(HUB_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/support/CMakeLists.txt)
  hub_integration_test(mcu_clients_fake_daemon
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_daemon.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/upcmd_fake_daemon_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/upver_fake_daemon_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/upflash_fake_daemon_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/upalive_fake_daemon_test.cpp
    LIBS hub_testsupport
    DEPENDS upcmd upver upflash upalive)
endif()

# The clients against the real daemon: tests/clients.
