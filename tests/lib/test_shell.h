/*
 * test_shell.h - runs a shell command from a C++ test and collects what it
 * printed, for tests that check files with real tools (ffprobe, sqlite3)
 * or steer the board (board/ctl).
 */
#ifndef TESTS_LIB_TEST_SHELL_H
#define TESTS_LIB_TEST_SHELL_H

#include "tests/lib/test_paths.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

/* Runs the command and appends what it printed on stdout to *text; its
 * exit status, or -1 when it could not run or was killed. */
inline int test_shell_read(const std::string &command, std::string *text)
{
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return -1;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		text->append(buf, n);
	int status = pclose(p);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The command's exit status (-1 when it could not run or was killed), with
 * its output in *out: stdout, and stderr too unless the command redirects
 * it itself. */
inline int test_shell(const std::string &command, std::string *out = nullptr)
{
	std::string text;
	bool own_stderr = command.find("2>") != std::string::npos;
	int status = test_shell_read(own_stderr ? command : command + " 2>&1", &text);
	if (out)
		*out = text;
	return status;
}

/* What the command printed on stdout (empty when it could not run); status,
 * when given, receives its exit status (-1 when killed or not run). */
inline std::string test_shell_stdout(const std::string &command, int *status = nullptr)
{
	std::string out;
	int st = test_shell_read(command, &out);
	if (status)
		*status = st;
	return out;
}

/* board/ctl ARGS inside the board the test runs in: its output and errors
 * (the program links test_paths). */
inline std::string test_board_ctl(const std::string &args)
{
	return test_shell_stdout(std::string(test_source_dir) + "/board/ctl " + args + " 2>&1");
}

#endif
