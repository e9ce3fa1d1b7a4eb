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
  # Line tables are all a failing test's trace needs; full debug info of
  # the test bodies' expanded macros costs a third of the build. The code
  # under test comes optimised from its libraries; the test bodies need
  # no optimiser, which takes a third of their compile time.
  target_compile_options(${target} PRIVATE -g1 -Og)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Under a sanitizer each program runs once with all its cases: a
  # sanitized process costs a third of a CPU second to start, which over
  # a thousand cases was most of the stage's cost. gtest still names each
  # failing case in the output.
  if(CAMD_SANITIZE)
    add_test(NAME ${name} COMMAND ${target})
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 DISCOVERY_MODE POST_BUILD)
  endif()
  # Gathered per folder for the unit_tests_<folder> targets (tests/CMakeLists.txt).
  string(REGEX REPLACE "\\..*" "" folder "${name}")
  set_property(GLOBAL APPEND PROPERTY CAMD_UNIT_TESTS_${folder} ${target})
endfunction()

# ctest's job count is four slots a core and three more (scripts/test-jobs).
# A board test takes this many slots, so boards never outnumber the cores
# (each one's simulated encoders keep most of a core busy), while unit
# tests, which mostly wait, take one slot each and fill the rest.
set(CAMD_BOARD_TEST_SLOTS 4)

# camd_add_board_test(<folder.module> COMMAND <cmd...> [TIMEOUT s] [NO_CAMD]
#                     [MODEL n] [REBOOTS] [FULL_START] [FULL_VIDEO <why>
#                     [FULL_STREAMS s...]])
# Boots a fresh simulated board (model n: a board/run --model board) with its
# own state directory and runs the command inside it; the board is torn
# down when the command exits, or boots again when it reboots with REBOOTS
# (the command then runs again in the new boot). NO_CAMD boots it without
# camd (for tests of what lies below camd, which may stop or replace the
# board's daemons, and for scripts that start camd themselves). camd's
# start-up skips its pauses for hardware there (the device models answer at
# once), unless FULL_START asks for the device's pauses.
# The board's video is light by default: each stream encodes as few frames
# as the board allows (--video-pace 99), about one in every half second
# and never fewer, which
# frees most of the core its encoders would take (time stamps and
# key-frame spacing in time stay true). A suite that judges frame rates,
# frame timing or counts, bitrates, or loops driven by the frame clock asks
# for FULL_VIDEO, naming in a few words what it measures; FULL_STREAMS then
# keeps only those streams at their full rate and the others light (stream
# 0's frames are the input's frame clock: the 3A statistics, the VD and
# sync pulses; stream 3's canvas is the picture of the motion analysis and
# the focus measure). LIGHT_VIDEO is still accepted and means the default.
function(camd_add_board_test name)
  cmake_parse_arguments(T "NO_CAMD;REBOOTS;FULL_START;LIGHT_VIDEO" "TIMEOUT;MODEL;FULL_VIDEO" "COMMAND;FULL_STREAMS"
    ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("FULL_VIDEO" IN_LIST T_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${name}: FULL_VIDEO needs the reason the suite needs the full frame rate")
  endif()
  if(T_FULL_VIDEO AND T_LIGHT_VIDEO)
    message(FATAL_ERROR "${name}: FULL_VIDEO and LIGHT_VIDEO together")
  endif()
  if(DEFINED T_FULL_STREAMS AND NOT T_FULL_VIDEO)
    message(FATAL_ERROR "${name}: FULL_STREAMS without FULL_VIDEO and its reason")
  endif()
  set(args --fresh)
  if(T_MODEL)
    list(APPEND args --model ${T_MODEL})
  endif()
  if(NOT T_REBOOTS)
    list(APPEND args --no-reboot)
  endif()
  if(T_NO_CAMD)
    list(APPEND args --no-camd)
  endif()
  if(NOT T_FULL_START)
    list(APPEND args --settle 0)
  endif()
  if(NOT T_FULL_VIDEO OR DEFINED T_FULL_STREAMS)
    list(APPEND args --video-pace 99)
  endif()
  foreach(s IN LISTS T_FULL_STREAMS)
    list(APPEND args --full-stream ${s})
  endforeach()
  # scripts/cpu-stage: under scripts/ci-cost each board's CPU is counted
  # on its own; otherwise it only hands over to board/run.
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/cpu-stage ${name} ${CMAKE_SOURCE_DIR}/board/run ${args}
            --state ${CMAKE_BINARY_DIR}/board-tests/${name} -- ${T_COMMAND})
  # The longest first (by their limits): with no timings from an earlier run
  # ctest would start them last and the suite would end on one long tail.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT} LABELS board
    PROCESSORS ${CAMD_BOARD_TEST_SLOTS})
endfunction()
