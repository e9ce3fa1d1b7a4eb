/*
 * bus_ctl.cpp - board_bus_ctl: reads and programs the simulated chip's pins
 * and bus devices through boardd (behind board/ctl gpio|i2c|spi and the
 * amba_debug stand-in).
 *
 *   board_bus_ctl gpio PIN [LEVEL]             read (prints 0 or 1) or set a pin
 *   board_bus_ctl i2c BUS ADDR get REG [N]     N registers (hex) of the device
 *   board_bus_ctl i2c BUS ADDR set REG BYTE... store registers (ADDR: 7-bit)
 *   board_bus_ctl i2c BUS fail N               fail the next N transfers
 *   board_bus_ctl spi BUS.CS get REG [N] | set REG BYTE... | fail N
 *   board_bus_ctl ir TEXT                      the IR receiver gets TEXT as one line
 */
#include "platform/ambad.h"
#include "platform/amba_ir.h"
#include "platform/board_bus.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

int usage()
{
	fprintf(stderr, "usage: board_bus_ctl gpio PIN [LEVEL]\n"
			"       board_bus_ctl i2c BUS ADDR get REG [N] | i2c BUS ADDR set REG BYTE... | i2c BUS fail N\n"
			"       board_bus_ctl spi BUS.CS get REG [N] | spi BUS.CS set REG BYTE... | spi BUS.CS fail N\n"
			"       board_bus_ctl ir TEXT\n");
	return 2;
}

bool number(const char *s, long lo, long hi, long &out)
{
	char *end;
	errno = 0;
	out = strtol(s, &end, 0);
	return *s && !*end && !errno && out >= lo && out <= hi;
}

int open_dev(const std::string &path)
{
	int fd = dev_open(path.c_str(), O_RDWR);
	if (fd < 0)
		fprintf(stderr, "board_bus_ctl: %s: %s\n", path.c_str(), strerror(errno));
	return fd;
}

int gpio(int argc, char **argv)
{
	long pin, level = 0;
	if (argc < 1 || argc > 2 || !number(argv[0], 0, AMBAD_GPIO_COUNT - 1, pin) ||
	    (argc == 2 && !number(argv[1], 0, 1, level)))
		return usage();
	int fd = open_dev(AMBAD_DEVICE);
	if (fd < 0)
		return 1;
	ambad_gpio g{static_cast<int32_t>(pin), static_cast<int32_t>(level)};
	int r = dev_ioctl(fd, argc == 2 ? AMBAD_IOC_GPIO_SET : AMBAD_IOC_GPIO_GET, &g);
	dev_close(fd);
	if (r < 0) {
		fprintf(stderr, "board_bus_ctl: gpio %ld: %s\n", pin, strerror(errno));
		return 1;
	}
	if (argc == 1)
		printf("%d\n", g.level ? 1 : 0);
	return 0;
}

/* get/set/fail on an open bus device; argv starts at the verb. */
int regs(const std::string &path, long addr, int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string verb = argv[0];
	long v;
	if (verb == "fail") {
		if (argc != 2 || !number(argv[1], 0, 1000, v))
			return usage();
		int fd = open_dev(path);
		if (fd < 0)
			return 1;
		int r = dev_ioctl(fd, BOARD_BUS_IOC_FAIL, static_cast<unsigned long>(v));
		dev_close(fd);
		return r < 0 ? 1 : 0;
	}
	board_bus_regs r{};
	r.addr = static_cast<uint16_t>(addr);
	if (!number(argv[1], 0, 255, v))
		return usage();
	r.reg = static_cast<uint16_t>(v);
	unsigned long req;
	if (verb == "get") {
		long n = 1;
		if (argc > 3 || (argc == 3 && !number(argv[2], 1, 256 - r.reg, n)))
			return usage();
		r.len = static_cast<uint16_t>(n);
		req = BOARD_BUS_IOC_PEEK;
	} else if (verb == "set") {
		if (argc < 3 || argc - 2 > 256 - r.reg)
			return usage();
		for (int i = 2; i < argc; i++) {
			if (!number(argv[i], 0, 255, v))
				return usage();
			r.data[r.len++] = static_cast<uint8_t>(v);
		}
		req = BOARD_BUS_IOC_POKE;
	} else {
		return usage();
	}
	int fd = open_dev(path);
	if (fd < 0)
		return 1;
	int rc = dev_ioctl(fd, req, &r);
	dev_close(fd);
	if (rc < 0) {
		fprintf(stderr, "board_bus_ctl: %s: %s\n", path.c_str(), strerror(errno));
		return 1;
	}
	if (verb == "get") {
		for (unsigned i = 0; i < r.len; i++)
			printf(i ? " %02x" : "%02x", r.data[i]);
		printf("\n");
	}
	return 0;
}

int ir(const char *text)
{
	amba_ir_inject in{};
	in.length = static_cast<uint32_t>(strlen(text));
	if (in.length == 0 || in.length > AMBA_IR_LINE_MAX)
		return usage();
	memcpy(in.text, text, in.length);
	const int fd = open_dev("/dev/amba_ir");
	if (fd < 0)
		return 1;
	const int r = dev_ioctl(fd, AMBA_IR_IOC_INJECT, &in);
	if (r < 0)
		fprintf(stderr, "board_bus_ctl: ir: %s\n", strerror(errno));
	dev_close(fd);
	return r < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return usage();
	std::string what = argv[1];
	if (what == "gpio")
		return gpio(argc - 2, argv + 2);
	if (what == "i2c") {
		long bus, addr = 0;
		if (!number(argv[2], 0, 99, bus))
			return usage();
		std::string path = "/dev/i2c-" + std::to_string(bus);
		if (argc >= 5 && std::string(argv[3]) == "fail")
			return regs(path, 0, argc - 3, argv + 3);
		if (argc < 5 || !number(argv[3], 0, 0x7f, addr))
			return usage();
		return regs(path, addr, argc - 4, argv + 4);
	}
	if (what == "ir" && argc == 3)
		return ir(argv[2]);
	if (what == "spi") {
		std::string id = argv[2];
		size_t dot = id.find('.');
		long bus, cs;
		if (dot == std::string::npos || !number(id.substr(0, dot).c_str(), 0, 99, bus) ||
		    !number(id.substr(dot + 1).c_str(), 0, 99, cs))
			return usage();
		return regs("/dev/spidev" + id, 0, argc - 3, argv + 3);
	}
	return usage();
}
