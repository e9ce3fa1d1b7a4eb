/*
 * fd_io.h - small descriptor helpers shared by the board's device models.
 */
#ifndef BOARD_COMMON_FD_IO_H
#define BOARD_COMMON_FD_IO_H

#include <cstddef>

/* Writes all n bytes, going on after short writes and EINTR. true when all
 * went out; false on an error or a write that took nothing. */
bool board_write_all(int fd, const void *data, size_t n);

#endif
