# The pending-report store of the desktop client's diagnostics, included by the client's
# CMakeLists.txt; paths are relative to this file's folder.

# The pending-report queue and its file format; the decoder's fuzz target needs nothing more.
set(store_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(kivovpn_diagnostics_store_state STATIC
  ${store_dir}/pending_store_state.cc
  ${store_dir}/store_state_codec.cc
)
target_link_libraries(kivovpn_diagnostics_store_state PUBLIC kivovpn_secret_bytes
  PRIVATE kivovpn_integrity)

kivovpn_add_fuzzer(store_state_decoder_fuzzer
  SOURCES ${store_dir}/fuzz/store_state_decoder_fuzzer.cc
  LIBS kivovpn_diagnostics_store_state
  CORPUS ${store_dir}/fuzz/store_state_corpus)

if(NOT KIVOVPN_FUZZ)
  # The store file, its rules and the "kivovpn/diagnostics_store" channel with its worker.
  add_library(kivovpn_diagnostics_store STATIC
    ${store_dir}/channel_arguments.cc
    ${store_dir}/diagnostics_store_channel.cc
    ${store_dir}/file_store.cc
    ${store_dir}/store_folder.cc
    ${store_dir}/store_mutex.cc
    ${store_dir}/store_rules.cc
  )
  target_link_libraries(kivovpn_diagnostics_store
    PUBLIC kivovpn_diagnostics_store_state kivovpn_codec kivovpn_engine_channels
      kivovpn_native_diagnostics kivovpn_platform_security
    PRIVATE kivovpn_integrity kivovpn_runtime_trust kivovpn_platform_files kivovpn_platform_ipc)

  kivovpn_add_gtest(diagnostics_store_test
    SOURCES
      ${store_dir}/tests/file_store_test.cc
      ${store_dir}/tests/store_rules_test.cc
      ${store_dir}/tests/store_state_codec_test.cc
    LIBS kivovpn_diagnostics_store kivovpn_platform_testing)

  # The channel over the real messenger, with a real worker on a real store.
  kivovpn_add_gtest(diagnostics_store_channel_test
    SOURCES ${store_dir}/tests/diagnostics_store_channel_test.cc
    LIBS kivovpn_diagnostics_store kivovpn_engine kivovpn_platform_testing)
endif()
