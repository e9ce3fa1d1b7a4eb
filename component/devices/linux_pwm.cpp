/*
 * Drives PWM outputs through sysfs, turning a percentage into a duty value within each channel's
 * own range. lpwm_init creates the registry, lpwm_register_channel exports a channel and keeps its
 * duty_cycle file open, and lpwm_set_pwm_duty writes through that descriptor. lpwm_close closes
 * the descriptors and drops the registry, after which channels must be registered again.
 */
#include "component/devices/linux_pwm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common_functions/common_log.h"
#include "platform/platform.h"

namespace {

struct pwm_channel {
	int32_t channel = 0;
	int32_t period = 0;
	int32_t duty_min = 0;
	int32_t duty_max = 0;
	std::string chip_dir;
	int fd = -1;
};

struct pwm_registry {
	std::map<int32_t, pwm_channel> channels;
};

/* Serialises registration, duty writes and close, and guards g_registry. */
std::mutex g_lock;
std::unique_ptr<pwm_registry> g_registry;

bool write_text(const std::string &path, const std::string &text)
{
	const int fd = dev_open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool ok = dev_write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	dev_close(fd);
	return ok;
}

/* The whole value at offset 0, as sysfs takes it (callers hold g_lock). */
ssize_t write_at_start(int fd, const char *text, size_t len)
{
	// A failed seek gives -1, which callers see as a failed write.
	return lseek(fd, 0, SEEK_SET) == 0 ? dev_write(fd, text, len) : -1;
}

} // namespace

int32_t lpwm_init()
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		g_registry = std::make_unique<pwm_registry>();
	return 0;
}

void lpwm_close()
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		return;
	for (auto &[channel, c] : g_registry->channels)
		dev_close(c.fd);
	g_registry.reset();
}

int32_t lpwm_register_channel(const char *chip_dir, int32_t channel, int32_t period, int32_t duty_min,
			      int32_t duty_max)
{
	std::lock_guard lk(g_lock);
	if (!g_registry || period == 0)
		return -1;
	// A repeated registration succeeds but keeps the first period and duty range; the new
	// arguments are ignored.
	if (g_registry->channels.count(channel))
		return 0;
	const std::string chip = chip_dir ? chip_dir : "/sys/class/pwm/pwmchip0";
	const std::string dir = chip + "/pwm" + std::to_string(channel);
	// The export creates the channel's folder, so it precedes the open. Its result is ignored
	// because an already exported channel refuses it; opening duty_cycle decides instead.
	write_text(chip + "/export", std::to_string(channel));
	const int fd = dev_open((dir + "/duty_cycle").c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// The period goes first because the kernel rejects a duty longer than the period. The output
	// is enabled last, once the duty has been reset.
	write_text(dir + "/period", std::to_string(period));
	write_text(dir + "/enable", "0");
	pwm_channel c{.channel = channel, .period = period, .duty_min = duty_min, .duty_max = duty_max,
		      .chip_dir = chip, .fd = fd};
	if (write_at_start(fd, "0", 1) != 1)
		CAMD_LOG(CLOG_WARN, "PWM: can't reset the duty of channel %d\n", channel);
	write_text(dir + "/enable", "1");
	g_registry->channels.emplace(channel, std::move(c));
	return 0;
}

int32_t lpwm_set_pwm_duty(int32_t channel, int32_t percent)
{
	std::lock_guard lk(g_lock);
	if (!g_registry)
		return -1;
	auto it = g_registry->channels.find(channel);
	if (it == g_registry->channels.end())
		return -1;
	const pwm_channel &c = it->second;
	uint32_t value = 0;
	// Percent 0 writes a duty of 0, not duty_min. Other values interpolate, rounding down: with a
	// range of 1000 to 5000, 25 gives 1000 + 4000 * 25 / 100 = 2000.
	if (percent != 0)
		value = static_cast<uint32_t>(c.duty_min) + (static_cast<uint32_t>(c.duty_max) -
							     static_cast<uint32_t>(c.duty_min)) *
								    static_cast<uint32_t>(percent) / 100u;
	char text[16];
	const int len = snprintf(text, sizeof text, "%u", value);
	/* sysfs takes the whole value at offset 0; a plain file is cut to it. */
	const ssize_t ret = write_at_start(c.fd, text, static_cast<size_t>(len));
	// In a plain file, writing "800" over "50000" would otherwise leave "80000".
	if (ret == len && ftruncate(c.fd, len) != 0) {
		/* sysfs attributes cannot be truncated; nothing to do. */
	}
	CAMD_LOG(CLOG_INFO, "  ##### set pwm duty, fd:%d, PWM:%d, duty:%d / %s, ret:%zd\n", c.fd, channel, percent,
		 text, ret);
	// Written after the duty, and only where the channel's folder has such a file.
	const std::string reload = c.chip_dir + "/pwm" + std::to_string(channel) + "/reload";
	if (access(reload.c_str(), F_OK) == 0)
		write_text(reload, "1");
	return 0;
}
