// Paths from requests resolved below an untrusted tree (the SD card behind
// /sdfile): whatever the path, what opens is a regular file or a folder of
// the tree itself, never one a link on it points at, and the kernel's
// openat2 and the component walk agree on every path.
#include "common_functions/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

using inode = std::pair<dev_t, ino_t>;

struct fixture {
	fs::path base;
	int card = -1;
	std::set<inode> files, dirs; /* what the tree itself holds */

	fixture()
	{
		char tmpl[] = "/tmp/beneath_fuzz_XXXXXX";
		if (!mkdtemp(tmpl))
			std::abort();
		base = tmpl;
		const fs::path card_dir = base / "card", outside = base / "outside";
		fs::create_directories(card_dir / "video/20240101/00");
		fs::create_directories(outside / "00");
		std::ofstream(card_dir / "video/20240101/00/20240101000000.mp4") << "in";
		std::ofstream(card_dir / "recording_db.db") << "db";
		std::ofstream(outside / "secret") << "out";
		std::ofstream(outside / "00/20240102000000.mp4") << "out";
		fs::create_symlink(outside / "secret", card_dir / "video/20240101/00/20240101000100.mp4");
		fs::create_symlink("20240101000000.mp4", card_dir / "video/20240101/00/20240101000200.mp4");
		fs::create_symlink(outside, card_dir / "video/20240102");
		fs::create_symlink("..", card_dir / "video/up");
		fs::create_symlink("/", card_dir / "root");
		fs::create_symlink(outside / "missing", card_dir / "video/dangling");
		if (mkfifo((card_dir / "video/fifo").c_str(), 0600) != 0)
			std::abort();
		card = open(card_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (card < 0)
			std::abort();
		struct stat st{};
		stat(card_dir.c_str(), &st);
		dirs.insert({st.st_dev, st.st_ino});
		for (const auto &e : fs::recursive_directory_iterator(card_dir)) {
			if (lstat(e.path().c_str(), &st) != 0)
				std::abort();
			if (S_ISREG(st.st_mode))
				files.insert({st.st_dev, st.st_ino});
			else if (S_ISDIR(st.st_mode))
				dirs.insert({st.st_dev, st.st_ino});
		}
	}
	~fixture()
	{
		close(card);
		std::error_code ec;
		fs::remove_all(base, ec);
	}
};

fixture &tree()
{
	static fixture f;
	return f;
}

/* The inode opened (or none) with the walk forced or not. */
std::pair<bool, inode> open_one(const char *path, bool walk, bool dir)
{
	beneath_test_force_walk(walk ? 1 : 0);
	int fd = dir ? beneath_open_dir(tree().card, path, 0, 0) : beneath_open_regular(tree().card, path, O_RDONLY, 0);
	beneath_test_force_walk(0);
	if (fd < 0)
		return {false, {}};
	struct stat st{};
	if (fstat(fd, &st) != 0)
		std::abort();
	close(fd);
	if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
		std::abort();
	return {true, {st.st_dev, st.st_ino}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string path(reinterpret_cast<const char *>(data), size);
	path = path.c_str(); // a C caller stops at an embedded terminator
	const bool valid = beneath_relative_is_valid(path.c_str()) != 0;
	for (bool dir : {false, true}) {
		const auto kernel = open_one(path.c_str(), false, dir);
		const auto walk = open_one(path.c_str(), true, dir);
		if (kernel != walk || (kernel.first && !valid))
			std::abort();
		const std::set<inode> &own = dir ? tree().dirs : tree().files;
		if (kernel.first && !own.count(kernel.second))
			std::abort();
	}
	return 0;
}
