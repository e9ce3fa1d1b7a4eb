/*
 * amba_common.cpp - GPIO through /dev/ambad, PWM through sysfs backlight.
 */
#include "component/hal-ambarella/common/amba_common.h"

#include "platform/ambad.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// Reaches the board's pins by ioctl on one shared descriptor and its PWM outputs by writing text
// to sysfs files. ambac_init creates g_state, which holds the descriptor and the maximum of each
// cached output; pin and PWM calls return -1 while it is null, and ambac_close frees it. A duty
// request looks up the output's maximum, turns the percentage into a level and writes that level
// as decimal text.
#define AMBAC_PREFIX "../hal-ambarella/amba_common.c-%s[%d], "
#define AMBAC_PRINT(fmt, ...) \
	std::printf("\n" AMBAC_PREFIX fmt "\n\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

struct ambac_state {
	int32_t fd;
	// -1 until the output's maximum has been read once; a failed read leaves it, so the next
	// request tries the file again.
	int32_t max_duty[AMBAC_PWM_CACHED];
};

ambac_state *g_state;

/* Where a PWM output's parameter files may live, tried in this order. */
constexpr const char *pwm_paths[] = {
	"/sys/class/backlight/pwm-backlight.%d/%s",
	"/sys/class/backlight/%d.pwm_bl/%s",
	"/sys/class/backlight/bogus_bus:pwm_bl@%d/%s",
};

/* Opens the first of the output's files named name that opens; -1 (with
 * the message naming the last path tried) when none does. */
int open_pwm_file(int32_t id, const char *name, int flags)
{
	char path[128] = "";
	for (const char *form : pwm_paths) {
		snprintf(path, sizeof(path), form, id, name);
		int fd = open(path, flags | O_CLOEXEC, 0644);
		if (fd >= 0)
			return fd;
	}
	AMBAC_PRINT("AmbaC: Can't open PWM file, %s", path);
	return -1;
}

/* The output's maximum, or -1 (with the messages). */
int32_t max_duty(int32_t id)
{
	// An id outside the cached range still works, but its file is read at every call.
	bool cached = id >= 0 && id < AMBAC_PWM_CACHED;
	if (cached && g_state->max_duty[id] > 0)
		return g_state->max_duty[id];
	int fd = open_pwm_file(id, "max_brightness", O_RDONLY);
	if (fd < 0)
		AMBAC_PRINT("AmbaC: Can't open PWM file, ID=%d", id);
	long v = 0;
	if (fd >= 0) {
		char buf[129];
		ssize_t n = read(fd, buf, 128);
		close(fd);
		// A failed read (-1) becomes an empty string, which parses to 0 and is refused below. The
		// buffer has one byte more than is read, for this terminator.
		buf[n > 0 ? n : 0] = '\0';
		v = strtol(buf, nullptr, 0);
	}
	if (v <= 0 || v > INT32_MAX) {
		AMBAC_PRINT("AmbaC: Can't read max duty, pwm id:%d", id);
		return -1;
	}
	if (cached)
		g_state->max_duty[id] = static_cast<int32_t>(v);
	return static_cast<int32_t>(v);
}

} // namespace

int32_t ambac_init(void)
{
	if (g_state)
		return 0;
	int fd = dev_open(AMBAD_DEVICE, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		AMBAC_PRINT("AmbaC: open /dev/ambad fail");
		return -1;
	}
	/* The callers cannot go on without the state: wait for memory. */
	ambac_state *s;
	while (!(s = static_cast<ambac_state *>(std::malloc(sizeof(ambac_state)))))
		usleep(10000);
	// The state is filled in completely before g_state points to it, as that pointer is what marks
	// the module as initialised.
	s->fd = fd;
	for (int32_t &m : s->max_duty)
		m = -1;
	g_state = s;
	return 0;
}

void ambac_close(void)
{
	if (!g_state)
		return;
	dev_close(g_state->fd);
	std::free(g_state);
	g_state = nullptr;
}

int32_t ambac_gpio_get_status(int32_t pin)
{
	if (!g_state)
		return -1;
	ambad_gpio g{pin, 0};
	if (dev_ioctl(g_state->fd, AMBAD_IOC_GPIO_GET, &g) < 0) {
		AMBAC_PRINT("AmbaC: get gpio #%u fail", static_cast<unsigned>(pin));
		return -1;
	}
	return g.level ? 1 : 0;
}

int32_t ambac_gpio_set_status(int32_t pin, int32_t level)
{
	if (!g_state)
		return -1;
	ambad_gpio g{pin, level};
	if (dev_ioctl(g_state->fd, AMBAD_IOC_GPIO_SET, &g) < 0) {
		AMBAC_PRINT("AmbaC: set gpio #%u fail, value=%u", static_cast<unsigned>(pin),
			    static_cast<unsigned>(level));
		return -1;
	}
	return 0;
}

uint32_t ambac_pwm_level(uint32_t max_level, uint32_t min_level, int32_t duty)
{
	if (duty == 0)
		return 0;
	// A floor at or above the maximum is ignored. With maximum 255, floor 55 and duty 50 the level
	// is 55 + 200 * 50 / 100 = 155; duty 150 gives 355, which is cut to 255.
	uint32_t floor = min_level < max_level ? min_level : 0;
	uint32_t level = floor + (max_level - floor) * static_cast<uint32_t>(duty) / 100;
	if (level > max_level)
		return max_level;
	if (level < floor)
		return floor;
	// Integer division can round a small duty down to 0, which would mean off: maximum 50, floor 0
	// and duty 1 give 0, so 1 is returned.
	return level == 0 ? 1 : level;
}

int32_t ambac_pwm_set_duty(int32_t id, int32_t duty, int32_t min_level)
{
	if (!g_state)
		return -1;
	int32_t max = max_duty(id);
	if (max <= 0)
		return -1;
	// A negative min_level turns into a huge unsigned value here, and so counts as no floor.
	uint32_t level = ambac_pwm_level(static_cast<uint32_t>(max), static_cast<uint32_t>(min_level), duty);
	int fd = open_pwm_file(id, "brightness", O_RDWR | O_TRUNC);
	if (fd < 0) {
		AMBAC_PRINT("AmbaC: Can't open pwm, pwd id:%d", id);
		return -1;
	}
	char text[16];
	int len = snprintf(text, sizeof(text), "%d", static_cast<int>(level));
	ssize_t w = write(fd, text, static_cast<size_t>(len));
	close(fd);
	std::printf("  " AMBAC_PREFIX "AmbaC: @@@@@ set pwm%d  %s\n", __func__, __LINE__, id, text);
	// A short write counts as a failure too.
	return w == len ? 0 : -1;
}

const sevent_pin_ops amba_common_pin_ops = {
	.init = ambac_init,
	.close = ambac_close,
	.gpio_get = ambac_gpio_get_status,
	.gpio_set = ambac_gpio_set_status,
	.pwm_set_duty = ambac_pwm_set_duty,
};
