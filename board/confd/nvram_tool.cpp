/*
 * nvram_tool - reads and changes the board's settings through the same client
 * camd uses (board/ctl nvram ... runs it).
 *
 *   nvram_tool get KEY              print the value
 *   nvram_tool set KEY VALUE        set (not persistent until commit)
 *   nvram_tool commit               make every set persistent
 *   nvram_tool default KEY          print the default
 *   nvram_tool reset KEY...         reset keys to their defaults
 *   nvram_tool reset --file ID...   reset whole files and remove them from flash
 *   nvram_tool fileid KEY           print the id of the key's file
 *   nvram_tool copy ID              copy a file to /tmp, print the copy's path
 *   nvram_tool dump [ID...]         print files as key=value (default: all
 *                                   files except the password files)
 *   nvram_tool import PATH...       import files named nvram.<file name>
 *
 * Exit status: 0 done, 1 refused or failed (the reason on standard error),
 * 2 usage.
 */
#include "board/confd/confd_store.h"
#include "nvramd/nvram_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

void usage()
{
	std::fprintf(stderr, "usage: nvram_tool get KEY | set KEY VALUE | commit | default KEY |\n"
			     "       reset KEY... | reset --file ID... | fileid KEY | copy ID |\n"
			     "       dump [ID...] | import PATH...\n");
	std::exit(2);
}

const char *reason(int32_t r)
{
	switch (r) {
	case NVRAM_ERR_UNKNOWN_KEY:
		return "unknown key";
	case NVRAM_ERR_BAD_ARGUMENT:
		return "refused: value too long or holding a line break, key too long, or unknown file id";
	case -999:
		return "no request slot became free within 3 s";
	case -9999:
		return "the configuration daemon did not answer within 10 s";
	default:
		return "failed";
	}
}

int fail(const char *what, const char *arg, int32_t r)
{
	std::fprintf(stderr, "nvram_tool: %s%s%s: %s (%d)\n", what, arg ? " " : "", arg ? arg : "", reason(r),
		     r);
	return 1;
}

bool parse_id(const char *text, int32_t *id)
{
	char *end;
	long v = std::strtol(text, &end, 10);
	if (end == text || *end || v < 0 || v >= CONFD_FILE_COUNT)
		return false;
	*id = static_cast<int32_t>(v);
	return true;
}

int dump(nvram_client *c, const std::vector<int32_t> &ids)
{
	for (int32_t id : ids) {
		char path[256] = "";
		int32_t r = nvramc_copy_file(c, id, path, sizeof path);
		if (r != 0)
			return fail("dump", confd_files[id].name, r);
		std::ifstream in(path);
		std::printf("[%s]\n", confd_files[id].name);
		for (std::string line; std::getline(in, line);)
			std::printf("%s\n", line.c_str());
		unlink(path);
	}
	return 0;
}

int run(nvram_client *c, int argc, char **argv)
{
	std::string cmd = argv[1];
	static char value[NVRAM_VALUE_MAX + 1];
	if (cmd == "get" && argc == 3) {
		int32_t r = nvramc_get_data_by_key(c, argv[2], value, sizeof value, nullptr, nullptr);
		if (r != 0)
			return fail("get", argv[2], r);
		std::printf("%s\n", value);
		return 0;
	}
	if (cmd == "set" && argc == 4) {
		size_t len = std::strlen(argv[3]);
		if (len > NVRAM_VALUE_MAX)
			return fail("set", argv[2], NVRAM_ERR_BAD_ARGUMENT);
		int32_t r = nvramc_set_data_by_key(c, argv[2], argv[3], static_cast<int32_t>(len + 1), nullptr);
		return r == 0 ? 0 : fail("set", argv[2], r);
	}
	if (cmd == "commit" && argc == 2) {
		int32_t r = nvramc_commit(c);
		return r == 0 ? 0 : fail("commit", nullptr, r);
	}
	if (cmd == "default" && argc == 3) {
		int32_t r = nvramc_get_default_by_key(c, argv[2], value, sizeof value);
		if (r != 0)
			return fail("default", argv[2], r);
		std::printf("%s\n", value);
		return 0;
	}
	if (cmd == "reset" && argc >= 4 && std::strcmp(argv[2], "--file") == 0) {
		std::vector<int32_t> ids;
		for (int i = 3; i < argc; i++) {
			int32_t id;
			if (!parse_id(argv[i], &id))
				usage();
			ids.push_back(id);
		}
		int32_t r = nvramc_delete_file(c, ids.data(), static_cast<int32_t>(ids.size()));
		return r == 0 ? 0 : fail("reset --file", nullptr, r);
	}
	if (cmd == "reset" && argc >= 3) {
		for (int i = 2; i < argc; i++) {
			int32_t r = nvramc_reset_data_by_key(c, argv[i], value, sizeof value, nullptr);
			if (r != 0)
				return fail("reset", argv[i], r);
		}
		return 0;
	}
	if (cmd == "fileid" && argc == 3) {
		int32_t id = -1;
		int32_t r = nvramc_get_file_id_by_key(c, argv[2], &id);
		if (r != 0)
			return fail("fileid", argv[2], r);
		std::printf("%d\n", id);
		return 0;
	}
	if (cmd == "copy" && argc == 3) {
		int32_t id;
		if (!parse_id(argv[2], &id))
			usage();
		int32_t r = nvramc_copy_file(c, id, value, sizeof value);
		if (r != 0)
			return fail("copy", argv[2], r);
		std::printf("%s\n", value);
		return 0;
	}
	if (cmd == "dump") {
		std::vector<int32_t> ids;
		for (int i = 2; i < argc; i++) {
			int32_t id;
			if (!parse_id(argv[i], &id))
				usage();
			ids.push_back(id);
		}
		if (ids.empty())
			for (const auto &f : confd_files)
				if (f.view_of < 0 && !f.secret)
					ids.push_back(f.id);
		return dump(c, ids);
	}
	if (cmd == "import" && argc >= 3) {
		std::string list;
		for (int i = 2; i < argc; i++)
			list += std::string(argv[i]) + " ";
		int32_t r = nvramc_import_file(c, list.c_str());
		return r == 0 ? 0 : fail("import", nullptr, r);
	}
	usage();
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		usage();
	nvram_client *c = nvramc_open();
	if (!c) {
		std::fprintf(stderr, "nvram_tool: the configuration daemon is not running\n");
		return 1;
	}
	int r = run(c, argc, argv);
	nvramc_close(c);
	return r;
}
