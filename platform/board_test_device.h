/*
 * board_test_device.h - requests of /dev/board-test, a device that boardd
 * serves only so tests can prove the whole path: requests in and out,
 * blocking reads, poll, and memory shared through mmap. No program of the
 * camera uses it.
 *
 * read/write: a byte pipe shared by every open of the device (64 KiB); read
 * waits for data unless O_NONBLOCK (then EAGAIN), write waits for room.
 * mmap: a 64 KiB memory area at offsets 0..65535, the same for every open.
 */
#ifndef PLATFORM_BOARD_TEST_DEVICE_H
#define PLATFORM_BOARD_TEST_DEVICE_H

#include <cstdint>
#include <sys/ioctl.h>

#define BOARD_TEST_DEVICE "/dev/board-test"
#define BOARD_TEST_MEM_SIZE 65536u
#define BOARD_TEST_PIPE_SIZE 65536u

/* Returns seq + 1 and the same text. */
struct board_test_echo {
	uint32_t seq;
	uint32_t pad;
	char text[56];
};
static_assert(sizeof(board_test_echo) == 64);
#define BOARD_TEST_IOC_ECHO _IOWR('B', 1, struct board_test_echo)

/* Takes a number (0..INT_MAX/2) as its argument; the result is twice it. */
#define BOARD_TEST_IOC_DOUBLE _IO('B', 2)

/* A 32-bit word of the memory area, at a multiple of 4 below the size. */
struct board_test_word {
	uint32_t offset;
	uint32_t value;
};
static_assert(sizeof(board_test_word) == 8);
#define BOARD_TEST_IOC_PEEK _IOWR('B', 3, struct board_test_word)
#define BOARD_TEST_IOC_POKE _IOW('B', 4, struct board_test_word)

/* The device's state as boardd sees it. */
struct board_test_info {
	uint32_t opens;      /* open files of the device */
	uint32_t pipe_bytes; /* bytes waiting in the pipe */
	uint32_t readers;    /* reads waiting for bytes */
	uint32_t pad;
};
static_assert(sizeof(board_test_info) == 16);
#define BOARD_TEST_IOC_INFO _IOR('B', 5, struct board_test_info)

#endif
