/*
 * bus_test_util.h - helpers of the bus tests that run inside a board.
 */
#ifndef TESTS_COMMON_FUNCTIONS_BUS_TEST_UTIL_H
#define TESTS_COMMON_FUNCTIONS_BUS_TEST_UTIL_H

#include "tests/lib/test_paths.h"

#include <cstdio>
#include <string>

/* What a shell command prints on standard output. */
inline std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

/* board/ctl with arguments (the program links test_paths). */
inline std::string ctl(const std::string &args)
{
	return run(std::string(test_source_dir) + "/board/ctl " + args);
}

/* The journal's lines written since the mark (its size at mark time). */
inline size_t journal_mark()
{
	return ctl("journal").size();
}
inline std::string journal_since(size_t mark)
{
	std::string j = ctl("journal");
	return mark < j.size() ? j.substr(mark) : std::string();
}

#endif
