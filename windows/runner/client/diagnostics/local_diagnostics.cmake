# Included by the client's build: the native log reader, the local snapshot and the
# com.kivovpn/windows_diagnostics channel (the line parser's fuzz target also in the fuzz build).

# The line grammar and word tables of the native diagnostic log (outside input: fuzzed).
add_library(kivovpn_native_log_line STATIC
  diagnostics/native_log_line_parser.cc
  diagnostics/native_log_words.cc
)
target_link_libraries(kivovpn_native_log_line PUBLIC kivovpn_codec)

kivovpn_add_fuzzer(native_log_line_fuzzer
  SOURCES diagnostics/fuzz/native_log_line_fuzzer.cc
  LIBS kivovpn_native_log_line
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/fuzz/corpus)

if(KIVOVPN_FUZZ)
  return()
endif()

# The local snapshot: its sections, the native log's tail and the background collection.
add_library(kivovpn_local_diagnostics STATIC
  diagnostics/local_diagnostics.cc
  diagnostics/local_diagnostics_sections.cc
  diagnostics/native_log_reader.cc
)
target_link_libraries(kivovpn_local_diagnostics
  PUBLIC kivovpn_native_log_line kivovpn_async_snapshot kivovpn_broker_client kivovpn_client_broker
    kivovpn_codec kivovpn_platform_core kivovpn_platform_services
  PRIVATE kivovpn_native_diagnostics kivovpn_platform_files kivovpn_platform_security
    kivovpn_service_host)

add_library(kivovpn_diagnostics_channel STATIC diagnostics/diagnostics_channel.cc)
target_link_libraries(kivovpn_diagnostics_channel
  PUBLIC kivovpn_local_diagnostics kivovpn_broker_client kivovpn_engine_channels
  PRIVATE kivovpn_snapshot_map)

kivovpn_add_gtest(client_native_log_test
  SOURCES diagnostics/tests/native_log_line_parser_test.cc
    diagnostics/tests/native_log_reader_test.cc
  LIBS kivovpn_local_diagnostics kivovpn_native_diagnostics kivovpn_platform_testing)

kivovpn_add_gtest(client_local_diagnostics_test
  SOURCES diagnostics/tests/local_diagnostics_test.cc
  LIBS kivovpn_local_diagnostics kivovpn_native_diagnostics kivovpn_platform_testing)
add_dependencies(client_local_diagnostics_test integrity_fixture_program)
target_compile_definitions(client_local_diagnostics_test PRIVATE
  KIVOVPN_FIXTURE_PROGRAM="$<TARGET_FILE:integrity_fixture_program>"
  KIVOVPN_PROJECT_VERSION="${CMAKE_PROJECT_VERSION}")

kivovpn_add_gtest(client_diagnostics_channel_test
  SOURCES diagnostics/tests/diagnostics_channel_test.cc
  LIBS kivovpn_diagnostics_channel kivovpn_engine kivovpn_platform_testing)

# collectSnapshot against the real service: the channel in a program of its own, installed as
# kivovpn_windows beside it.
add_executable(diagnostics_channel_program diagnostics/testing/diagnostics_channel_program.cc)
target_link_libraries(diagnostics_channel_program PRIVATE kivovpn_diagnostics_channel
  kivovpn_broker_client_system kivovpn_engine)
kivovpn_add_gtest(client_diagnostics_service_test
  LABEL integration
  SOURCES diagnostics/tests/diagnostics_channel_service_test.cc
  LIBS kivovpn_service_host kivovpn_integrity_test_signing kivovpn_platform_testing)
add_dependencies(client_diagnostics_service_test kivovpn-service diagnostics_channel_program)
target_compile_definitions(client_diagnostics_service_test PRIVATE
  KIVOVPN_SERVICE_BINARY="$<TARGET_FILE:kivovpn-service>"
  KIVOVPN_BROKER_TEST_CLIENT="$<TARGET_FILE:diagnostics_channel_program>")
