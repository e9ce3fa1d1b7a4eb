/*
 * journal.h - the board journal: one line per observable board event,
 * "<time> <source> <text>", appended to /var/log/board/journal inside the
 * board. Tests read it with `board/ctl journal`.
 */
#ifndef BOARD_COMMON_JOURNAL_H
#define BOARD_COMMON_JOURNAL_H

#define BOARD_JOURNAL_PATH "/var/log/board/journal"

/* Appends one line with a single write(2) on an O_APPEND descriptor, so lines
 * of concurrent writers (processes or threads) never interleave. The path is
 * taken from $BOARD_JOURNAL when set (tests outside a board), else the board
 * path. Returns 0, or -1 when the journal cannot be written. */
int board_journal(const char *source, const char *format, ...)
	__attribute__((format(printf, 2, 3)));

#endif
