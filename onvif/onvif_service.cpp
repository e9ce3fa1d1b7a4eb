#include "onvif/onvif_service.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "component/not_built.h"

namespace {
std::atomic<int32_t> g_enabled{0};
}

int32_t get_ip_by_interface(const char *interface_name, char *output)
{
	if (!interface_name || !output || strlen(interface_name) >= IFNAMSIZ)
		return -1;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq req{};
	strncpy(req.ifr_name, interface_name, IFNAMSIZ - 1);
	req.ifr_addr.sa_family = AF_INET;
	int r = ioctl(fd, SIOCGIFADDR, &req);
	close(fd);
	if (r < 0)
		return -2;
	char text[INET_ADDRSTRLEN];
	auto *sin = reinterpret_cast<sockaddr_in *>(&req.ifr_addr);
	if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
		return -3;
	strcpy(output, text);
	return 0;
}

void onvif_hello_job() { NOT_BUILT_ONCE("ONVIF"); }
void onvif_service_close() { g_enabled = 0; }
void onvif_service_restart() { NOT_BUILT_ONCE("ONVIF"); }
void onvif_set_service_enabled(int32_t flag) { g_enabled = flag; }
void onvif_service_init() { NOT_BUILT_ONCE("ONVIF"); }
