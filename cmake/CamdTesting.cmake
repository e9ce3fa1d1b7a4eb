# Helpers for declaring tests. Test names mirror the source tree: folder.module.
include(GoogleTest)
find_package(GTest REQUIRED)

# camd_add_gtest(<folder.module> SOURCES <files...> LIBS <libs...>)
# A GoogleTest program whose cases run directly under ctest; they must touch
# no fixed path of the device (those tests run inside a board instead).
function(camd_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." "_" target "test_${name}")
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 30)
  # Gathered per folder for the unit_tests_<folder> targets (tests/CMakeLists.txt).
  string(REGEX REPLACE "\\..*" "" folder "${name}")
  set_property(GLOBAL APPEND PROPERTY CAMD_UNIT_TESTS_${folder} ${target})
endfunction()

# camd_add_board_test(<folder.module> COMMAND <cmd...> [TIMEOUT s] [NO_CAMD])
# Boots a fresh simulated board with its own state directory and runs the
# command inside it; the board is torn down when the command exits. NO_CAMD
# boots it without camd (for tests of what lies below camd, which may stop
# or replace the board's daemons).
function(camd_add_board_test name)
  cmake_parse_arguments(T "NO_CAMD" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(no_camd)
  if(T_NO_CAMD)
    set(no_camd --no-camd)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/board/run --fresh --no-reboot ${no_camd}
            --state ${CMAKE_BINARY_DIR}/board-tests/${name} -- ${T_COMMAND})
  # The longest first (by their limits): with no timings from an earlier run
  # ctest would start them last and the suite would end on one long tail.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT} LABELS board)
endfunction()
