// The one source of kivovpn_test_headers, the target that precompiles the test programs' common
// headers (cmake/KivoVpn.cmake); it is compiled for its header only and never linked.
