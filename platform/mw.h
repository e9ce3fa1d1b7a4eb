/*
 * mw.h - the chip's image middleware as the video path calls it: the
 * adjustment (tuning) file to load and the start and stop of the 3A
 * (auto exposure, white balance, focus) on the video driver.
 *
 * device: the vendor's image middleware library provides these.
 * board:  requests to boardd (platform_board.cpp), which keeps and journals
 *         the state so the tools and board/ctl see the same image pipeline.
 *
 * All return 0 on success and a negative value on failure; any thread, but
 * the daemon makes them from one thread at a time.
 */
#ifndef PLATFORM_MW_H
#define PLATFORM_MW_H

/* Names the adjustment file the next mw_start_aaa loads (a file name of at
 * most 31 characters, looked up where the middleware keeps its files). */
int mw_set_bin_extern_name(const char *name);

/* Starts the 3A on the video driver opened as iav_fd (a /dev/iav
 * descriptor of platform/platform.h). A second start without a stop fails. */
int mw_start_aaa(int iav_fd);

/* Stops the 3A; 0 also when it was not running. */
int mw_stop_aaa(void);

#endif
