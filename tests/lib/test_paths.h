/*
 * test_paths.h - where the checkout, the build and the programs a test runs
 * lie on this machine.
 *
 * They come from one small object generated at configure time (test_paths,
 * tests/CMakeLists.txt), never from -D options: the compiler cache keys each
 * object on its command line, so a path there would make every clone in a
 * new folder recompile each test that names one. A program that uses them
 * links test_paths.
 */
#ifndef TESTS_LIB_TEST_PATHS_H
#define TESTS_LIB_TEST_PATHS_H

/* Folders */
extern const char *const test_source_dir;         /* the checkout's root */
extern const char *const test_bin_dir;            /* the build's programs (build/bin) */
extern const char *const test_key_dir;            /* the board's test keys and certificates */
extern const char *const test_stream_setting_dir; /* the board's stream setting files */

/* Programs of the build */
extern const char *const test_confd_bin;
extern const char *const test_boardd_bin;
extern const char *const test_board_head_bin;     /* the PTZ head model */
extern const char *const test_board_zoom_bin;     /* the zoom lens model */
extern const char *const test_mp4_record_tool;

#endif
