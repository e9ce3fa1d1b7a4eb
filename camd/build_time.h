/*
 * build_time.h - when this camd was built ("YYYY/MM/DD HH:MM:SS"), for its
 * usage banner and its start-up line.
 *
 * The text lives in a source generated at each configure run
 * (camd/CMakeLists.txt): a new time then recompiles that one line, and
 * main.cpp stays the same object for the compiler cache.
 */
#ifndef CAMD_BUILD_TIME_H
#define CAMD_BUILD_TIME_H

extern const char camd_build_time[];

#endif
