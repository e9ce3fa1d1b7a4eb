/*
 * Gives the library's modules their common services: message output, the hardware address,
 * generator seeding, a timed wait on a descriptor and the cipher lookup. The helpers keep no state
 * of their own; the seeding functions act on OpenSSL's generator. Results and failures travel by
 * return value, with messages flushed to standard output at once.
 */
#include "secure_fw/my_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

namespace {
constexpr const char *kSource = "secure_fw/my_util";
}

void sfw_print(int32_t failure, const char *source, const char *function, int32_t line,
	       const char *format, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, format);
	// Longer texts are cut to 511 characters plus the terminator.
	std::vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	if (failure)
		std::printf("\n%s-%s[%d], %s\n\n", source, function, line, text);
	else
		std::printf("  %s-%s[%d], %s\n", source, function, line, text);
	std::fflush(stdout);
}

void sfw_print_openssl_errors()
{
	ERR_print_errors_fp(stdout);
	std::fflush(stdout);
}

uint8_t *GetMACAddr(uint8_t *buffer, int32_t length)
{
	if (!buffer || length <= 0) {
		SFW_FAIL(kSource, "GetMACAddr failed: pMac is NULL!");
		return nullptr;
	}
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0) {
		SFW_FAIL(kSource, "getifaddrs failed! Error(%d): %s", errno, std::strerror(errno));
		return nullptr;
	}
	uint8_t *found = nullptr;
	for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || !i->ifa_name)
			continue;
		if (std::strcmp(i->ifa_name, "lo") == 0 || strncasecmp(i->ifa_name, "ppp", 3) == 0)
			continue;
		const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
		// An interface whose address is shorter than length cannot fill the buffer, so the search
		// moves on.
		if (ll->sll_halen < length)
			continue;
		bool zero = true;
		for (int32_t k = 0; k < length; k++)
			zero = zero && ll->sll_addr[k] == 0;
		if (zero)
			continue;
		std::memcpy(buffer, ll->sll_addr, length);
		found = buffer;
	}
	freeifaddrs(list);
	if (found) {
		// Holds 32 printed bytes exactly: 2 characters for the first, 3 for each of the other 31,
		// plus the terminator, make 96.
		char text[3 * 32] = {};
		int32_t used = 0;
		for (int32_t k = 0; k < length && k < 32; k++)
			used += std::snprintf(text + used, sizeof text - used, k ? ":%02X" : "%02X", buffer[k]);
		SFW_TRACE(kSource, "MAC: %s", text);
	}
	return found;
}

int32_t seed_prng(int32_t count)
{
	if (count <= 0)
		return -1;
	int loaded = RAND_load_file("/dev/random", count);
	if (loaded != count) {
		SFW_FAIL(kSource, "seed_prng failed! loaded %d of %d bytes", loaded, count);
		return -1;
	}
	return 0;
}

int32_t seed_prng2()
{
	int32_t polls = 0;
	// A generator that is already seeded skips the loop without a poll; a failing RAND_poll ends
	// the attempt at once instead of using up the 8.
	while (RAND_status() != 1 && polls < 8) {
		polls++;
		if (RAND_poll() != 1) {
			SFW_FAIL(kSource, "seed_prng2 failed! RAND_poll counts: %d", polls);
			return -1;
		}
	}
	return RAND_status() == 1 ? 0 : -1;
}

int32_t my_readable_timeo(int32_t fd, int32_t seconds)
{
	if (fd < 0)
		return -1;
	pollfd p{fd, POLLIN, 0};
	// poll would wait forever on a negative timeout, so negative seconds become an immediate
	// check.
	int ret = poll(&p, 1, seconds < 0 ? 0 : seconds * 1000);
	if (ret < 0)
		std::printf("my_readable_timeo, select failed! Error(%d): %s\n", errno, std::strerror(errno));
	return ret;
}

// The returned ciphers are OpenSSL's constant objects, so callers must not free them.
const EVP_CIPHER *my_cipher_of(uint16_t code)
{
	switch (code) {
	case 1:
		return EVP_aes_128_cbc();
	case 2:
		return EVP_aes_192_cbc();
	case 3:
		return EVP_aes_256_cbc();
	default:
		return nullptr;
	}
}
