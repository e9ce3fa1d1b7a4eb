/*
 * Keeps one open descriptor per ADC channel in a registry and rereads it for each value; adc_init
 * must come before registration, and one mutex covers every call, so adc_close cannot close a
 * descriptor in the middle of a read.
 */
#include "component/devices/lightsensor_adc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct adc_registry {
	std::mutex lock;
	std::map<int32_t, int> files; /* channel -> descriptor */
};

std::mutex g_lock; /* guards g_registry itself */
std::unique_ptr<adc_registry> g_registry;

} // namespace

int32_t adc_init()
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		g_registry = std::make_unique<adc_registry>();
	return 0;
}

int32_t adc_register_adc(int32_t channel)
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		return -1;
	if (g_registry->files.count(channel))
		return 0;
	char path[96];
	snprintf(path, sizeof path, "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw", channel);
	const int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		printf("Faile to open [%s]\n", path);
		return -1;
	}
	g_registry->files[channel] = fd;
	return 0;
}

int32_t adc_get_value(int32_t channel)
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		return -1;
	auto it = g_registry->files.find(channel);
	if (it == g_registry->files.end())
		return 0;
	// Reading at most 8 bytes into 9 zeroed ones keeps the text terminated for strtol, which stops
	// at the newline: "1234\n" gives 1234.
	char text[9] = {};
	// Rewinding makes sysfs produce a fresh value; without it the next read would continue after
	// the old text.
	if (it->second < 0 || lseek(it->second, 0, SEEK_SET) < 0)
		return -1;
	const ssize_t n = read(it->second, text, 8);
	if (n <= 0)
		return -1;
	return static_cast<int32_t>(strtol(text, nullptr, 10));
}

void adc_close()
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		return;
	for (auto &[channel, fd] : g_registry->files)
		close(fd);
	g_registry.reset();
}
