# Tests of the network-service controllers (HTTPS, DDNS, HTTP settings,
# UPnP, Bonjour, SNMP, IP filter). Each runs inside a board without camd and
# drives the controllers directly; real peers (openssl, curl, Net-SNMP,
# python3 servers) act from the board's LAN. NETSVC_LIB names the library
# holding the controllers.
if(NOT NETSVC_LIB)
  set(NETSVC_LIB cgi_tavik)
endif()
foreach(module https ddns snmp ipfilter upnp)
  set(target test_cgi_tavik_netsvc_${module})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/tests/cgi_tavik/netsvc_${module}_test.cpp)
  target_link_libraries(${target} PRIVATE ${NETSVC_LIB} camd_service test_layer_tables GTest::gtest GTest::gtest_main)
  target_link_libraries(${target} PRIVATE test_paths)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${target} confd boardd nvram_tool)
  camd_add_board_test(cgi_tavik.netsvc_${module} COMMAND ${CMAKE_BINARY_DIR}/tests/${target} TIMEOUT 600 NO_CAMD)
endforeach()
# The same services through camd's network CGI (camd started by the test).
camd_add_board_test(cgi_tavik.netsvc_camd COMMAND ${CMAKE_SOURCE_DIR}/tests/cgi_tavik/netsvc_camd_board_test.sh
  TIMEOUT 900 NO_CAMD)
