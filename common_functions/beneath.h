/*
 * beneath.h - opening files below a directory whose contents are not
 * trusted (the SD card, the network share): no symbolic link is followed
 * anywhere below the directory and no path leaves it.
 *
 * The kernel's openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) does the
 * walk where it exists; older kernels get the same rule from a walk of
 * one component at a time, each opened with O_NOFOLLOW.
 *
 * A relative path here is one or more names joined by '/', with no leading
 * '/', no empty name and no "." or ".." name. Every call returns a
 * descriptor (O_CLOEXEC) or -1 with errno: ELOOP or ENOTDIR where a link
 * stands, EINVAL for a path of another form, EISDIR / EPERM for a file of
 * the wrong kind.
 */
#ifndef COMMON_FUNCTIONS_BENEATH_H
#define COMMON_FUNCTIONS_BENEATH_H

#include <sys/types.h>

/* open(2) of relative below dir_fd with flags and mode. */
int beneath_open(int dir_fd, const char *relative, int flags, mode_t mode);

/* The directory relative below dir_fd (read-only), each missing one made
 * with mode when create is set. */
int beneath_open_dir(int dir_fd, const char *relative, int create, mode_t mode);

/* A regular file below dir_fd, opened with flags (O_CREAT makes it with
 * mode when missing). Anything else (a FIFO, a device node, a directory) is
 * refused before it is opened for reading or writing, and checked again on
 * the descriptor. */
int beneath_open_regular(int dir_fd, const char *relative, int flags, mode_t mode);

/* The same below the directory named root (root's own path is trusted and
 * resolved as usual). */
int beneath_open_regular_at(const char *root, const char *relative, int flags, mode_t mode);

/* 1 when relative has the form above. */
int beneath_relative_is_valid(const char *relative);

/* ---- test hook ---- */

/* With force set, the component walk is used even where openat2 exists. */
void beneath_test_force_walk(int force);

#endif
