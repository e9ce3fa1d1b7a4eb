// The configuration daemon's request decoding: a slot's code, request area
// and data area are written by other processes. Input: one byte request code,
// a 2-byte little-endian request length (at most 1,024), the request bytes,
// then the data bytes (at most 21,000). The store works on a temporary folder
// that is emptied before each input, so every input starts from the defaults.
// "%T" in an import list stands for the folder holding two importable files.
#include "board/confd/confd_request.h"
#include "board/confd/confd_store.h"
#include "common_functions/ipc_share_mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct fixture {
	std::string root;
	confd_paths paths;
	confd_store store;

	fixture()
	{
		setenv("BOARD_JOURNAL", "/dev/null", 1);
		char tmpl[] = "/tmp/confd_request_fuzz.XXXXXX";
		if (!mkdtemp(tmpl))
			std::abort();
		root = tmpl;
		paths.defaults_dir = root + "/defaults";
		paths.nvram_dir = root + "/nvram";
		paths.tmp_dir = root + "/tmp";
		mkdir(paths.defaults_dir.c_str(), 0700);
		mkdir(paths.nvram_dir.c_str(), 0700);
		mkdir(paths.tmp_dir.c_str(), 0700);
		std::ofstream(paths.defaults_dir + "/nvram.system") << "a=1\nb=\nFEATURE_X=0\nname=cam\n";
		std::ofstream(paths.defaults_dir + "/nvram.system_pw") << "pw=\n";
		std::ofstream(paths.defaults_dir + "/nvram.network") << "port=80\n";
		std::ofstream(paths.defaults_dir + "/nvram.factory") << "MODEL_TYPE=1\nWEB_LOGO=0\n";
		std::ofstream(paths.defaults_dir + "/model.1.conf") << "[common]\nFEATURE_X = 1\n";
		/* Files an import may name. */
		std::ofstream(paths.tmp_dir + "/nvram.network") << "port=81\nx=y\n";
		std::ofstream(paths.tmp_dir + "/nvram.system") << "a=2\nname=other\n";
		std::atexit([] { remove_all(); });
	}

	static void remove_all();

	void clear(const std::string &dir, bool keep_imports)
	{
		DIR *d = opendir(dir.c_str());
		if (!d)
			return;
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n == "." || n == ".." || (keep_imports && (n == "nvram.network" || n == "nvram.system")))
				continue;
			unlink((dir + "/" + n).c_str());
		}
		closedir(d);
	}
};

fixture *g_f;

void fixture::remove_all()
{
	g_f->clear(g_f->paths.defaults_dir, false);
	g_f->clear(g_f->paths.nvram_dir, false);
	g_f->clear(g_f->paths.tmp_dir, false);
	for (const auto &d : {g_f->paths.defaults_dir, g_f->paths.nvram_dir, g_f->paths.tmp_dir, g_f->root})
		rmdir(d.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture *f = g_f = new fixture;
	if (size < 3)
		return 0;
	f->clear(f->paths.nvram_dir, false);
	f->store.load(f->paths);

	auto slot = std::make_unique<ipc_slot>();
	std::memset(slot.get(), 0, sizeof *slot);
	slot->code = data[0] % 13;
	size_t req = std::min<size_t>(static_cast<size_t>(data[1] | data[2] << 8), IPC_REQUEST_AREA_SIZE);
	data += 3;
	size -= 3;
	req = std::min(req, size);
	std::memcpy(slot->request, data, req);
	size_t rest = std::min<size_t>(size - req, IPC_DATA_AREA_SIZE);
	std::memcpy(slot->data, data + req, rest);
	if (slot->code == 9) {
		std::string list(slot->data, strnlen(slot->data, IPC_DATA_AREA_SIZE - 1));
		for (size_t at; (at = list.find("%T")) != std::string::npos;)
			list.replace(at, 2, f->paths.tmp_dir);
		if (list.size() < IPC_DATA_AREA_SIZE) {
			std::memset(slot->data, 0, IPC_DATA_AREA_SIZE);
			std::memcpy(slot->data, list.data(), list.size());
		}
	}

	confd_handle_request(&f->store, slot.get());
	/* The store must still serve after any request. */
	int64_t rev;
	if (f->store.set("name", "after", &rev) != 0)
		std::abort();
	f->clear(f->paths.tmp_dir, true);
	return 0;
}
