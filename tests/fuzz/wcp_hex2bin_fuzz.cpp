// The programming routine's S-record file (mcu_flasher): any bytes must
// convert without a fault, never write past the buffer, and a result must
// be -1 or a byte count below the capacity (0 when nothing was stored). The first input byte picks a
// capacity, so small buffers are run against large files too.
#include "mcu_flasher/fw_update.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = memfd_create("wcp_hex2bin", MFD_CLOEXEC);
	static char path[64];
	static fw_update_param quiet{};
	if (fd < 0)
		return 0;
	if (!path[0]) {
		std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
		quiet.log_level = -1000; /* below every level: no log lines */
		tmpm342_fw_bind(&quiet);
	}
	if (size < 1)
		return 0;
	int32_t capacity = data[0] & 1 ? static_cast<int32_t>(size) : data[0] >> 1;
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1))
		return 0;
	// Exactly capacity bytes, so the sanitizer sees any write past them.
	std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
	int32_t r = wcp_convert_moto_hex2bin(path, buffer.data(), capacity);
	check(r == -1 || r == 0 || (r > 0 && r < capacity));
	return 0;
}
