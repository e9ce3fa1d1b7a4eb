/*
 * fd_io.h - small descriptor helpers shared by the board's device models.
 */
#ifndef BOARD_COMMON_FD_IO_H
#define BOARD_COMMON_FD_IO_H

#include <sys/types.h>

#include <cstddef>
#include <string>

/* Writes all n bytes, going on after short writes and EINTR. true when all
 * went out; false on an error or a write that took nothing. */
bool board_write_all(int fd, const void *data, size_t n);

/* One read from a pty master. A master whose slave nobody holds open yet
 * answers EIO, which is waited out like EINTR; the bytes read, or 0/-1 when
 * the pty is gone for good. */
ssize_t board_read_master(int fd, void *buf, size_t n);

/* Opens the pty pair a device model serves a port on. The slave is kept
 * open by the model (without a holder the master sees a hang-up between
 * users) and set raw (nothing echoed before a user sets the port up).
 * 0, or -1 after perror with `who`. */
int board_open_model_pty(const char *who, int *master, int *slave, std::string *slave_name);

#endif
