/*
 * record_writer.h - the recorder's writer: when a target opens a recording
 * file, which queued frames go into it and when it closes, for event files
 * (pre-record, a long event going on in a new file) and continuous minute
 * files; what each opened and closed file reports. It asks the storage
 * upkeep for room before a file and hands it a storage that failed. All on
 * the target's worker.
 */
#ifndef CAMD_RECORD_WRITER_H
#define CAMD_RECORD_WRITER_H

#include "camd/record_target.h"

#include <cstdint>

namespace recorder {

/* A request named from the local time now (seconds 00 with minute), for
 * frames from start_us to end_us. false when the path does not fit. */
bool writer_make_request(record_info *info, file_info *request, int64_t start_us, int64_t end_us, bool minute);
/* A new file for the request, or a later planned end for the file already
 * being written. 0, or -1 / -2. */
int32_t writer_start(record_info *info, const file_info &request);
/* Job 6: p1 a borrowed request (none: the pending retry), p2 an event's
 * seconds + 1. */
int32_t writer_start_job(record_info *info, int64_t p1, int64_t p2);
/* Job 7 and every close: closes, indexes and reports the current file. */
int32_t writer_stop(record_info *info);
/* Job 9: drains the frame queue into the open file, ending it where due. */
int32_t writer_update_job(record_info *info);
/* The regular check's writer part: opens the next continuous minute file
 * when due. The delay until the next check in ms. */
int64_t writer_minute_check(record_info *info);
/* Job 0: recording on or off (stored in sd.record / samba.record). */
int32_t writer_set_enable(record_info *info, int64_t enable);
/* The storage went away under the open file (found by the space check):
 * ends it as the frame loop ends a file on a lost storage. */
void writer_storage_lost(record_info *info);
/* Forgets the times of the last file (a new one starts afresh). */
void writer_clear_times(record_info *info);

} // namespace recorder

#endif
