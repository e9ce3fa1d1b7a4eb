/*
 * confd_request.cpp - decoding a slot, calling the store, encoding the reply.
 */
#include "board/confd/confd_request.h"

#include "board/common/journal.h"
#include "board/confd/confd_store.h"
#include "common_functions/ipc_share_mem.h"
#include "nvramd/nvram_client.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

/* A private copy of what the client sent. */
struct request_copy {
	int32_t code;
	char request[IPC_REQUEST_AREA_SIZE];
	char data[IPC_DATA_AREA_SIZE];
};

/* The zero-terminated text at the start of an area, or false when the area
 * holds no terminator (too long: refused rather than cut). */
bool area_text(const char *area, size_t size, std::string_view *out)
{
	// The view excludes the terminator and points into area, so it is valid only as long as the
	// request copy.
	const void *nul = std::memchr(area, '\0', size);
	if (!nul)
		return false;
	*out = std::string_view(area, static_cast<const char *>(nul) - area);
	return true;
}

// The reply header lies in the area that carried the request, so arguments must be decoded from
// the copy and not from the slot.
void put_header(ipc_slot *slot, int32_t status, int64_t revision, int32_t length)
{
	std::memcpy(slot->request + NVRAM_REPLY_STATUS_OFFSET, &status, sizeof status);
	std::memcpy(slot->request + NVRAM_REPLY_REVISION_OFFSET, &revision, sizeof revision);
	std::memcpy(slot->request + NVRAM_REPLY_LENGTH_OFFSET, &length, sizeof length);
}

void put_text(ipc_slot *slot, const std::string &text)
{
	// One byte is kept for the terminator; longer text is cut to fit the area.
	size_t n = text.size() < IPC_DATA_AREA_SIZE - 1 ? text.size() : IPC_DATA_AREA_SIZE - 1;
	std::memcpy(slot->data, text.data(), n);
	slot->data[n] = '\0';
}

// Each store request decodes its arguments from rq, calls the store and writes the reply header;
// result data follows only on status 0. A case that refuses its arguments returns before any
// header is written and leaves that to confd_handle_request.
int32_t serve(confd_store *store, const request_copy &rq, ipc_slot *slot)
{
	std::string_view key;
	std::string value;
	int64_t revision = -1;
	int32_t length = 0;
	int32_t status;
	switch (rq.code) {
	case NVRAM_REQ_GET: {
		if (!area_text(rq.request, sizeof rq.request, &key))
			return NVRAM_ERR_BAD_ARGUMENT;
		int64_t have;
		// A char array promises no int64_t alignment, so the number is copied out rather than read
		// through a cast pointer.
		std::memcpy(&have, rq.data, sizeof have);
		status = store->get(key, have, &value, &revision, &length);
		put_header(slot, status, revision, length);
		if (status == 0)
			put_text(slot, value);
		return status;
	}
	case NVRAM_REQ_SET: {
		std::string_view v;
		if (!area_text(rq.request, sizeof rq.request, &key) || !area_text(rq.data, sizeof rq.data, &v))
			return NVRAM_ERR_BAD_ARGUMENT;
		status = store->set(key, v, &revision);
		put_header(slot, status, revision, status == 0 ? static_cast<int32_t>(v.size()) : 0);
		return status;
	}
	case NVRAM_REQ_GET_DEFAULT:
	case NVRAM_REQ_RESET:
		if (!area_text(rq.request, sizeof rq.request, &key))
			return NVRAM_ERR_BAD_ARGUMENT;
		status = rq.code == NVRAM_REQ_RESET ? store->reset(key, &value, &revision)
						     : store->get_default(key, &value, &revision);
		put_header(slot, status, revision, status == 0 ? static_cast<int32_t>(value.size()) : 0);
		if (status == 0)
			put_text(slot, value);
		return status;
	case NVRAM_REQ_COMMIT:
		status = store->commit();
		put_header(slot, status, 0, 0);
		return status;
	case NVRAM_REQ_DELETE_FILES: {
		int32_t count;
		std::memcpy(&count, rq.data, sizeof count);
		// Ids take four bytes each, so this bound keeps the copy below inside the request area; a
		// negative count would turn into a huge size_t.
		if (count < 0 || count > IPC_REQUEST_AREA_SIZE / 4)
			return NVRAM_ERR_BAD_ARGUMENT;
		std::vector<int32_t> ids(static_cast<size_t>(count));
		// An empty vector's data() may be null, so nothing is copied for a count of 0; the store
		// is still called with the empty list.
		if (count)
			std::memcpy(ids.data(), rq.request, ids.size() * sizeof(int32_t));
		status = store->delete_files(ids);
		put_header(slot, status, 0, 0);
		return status;
	}
	case NVRAM_REQ_COPY_FILE: {
		int32_t id;
		std::memcpy(&id, rq.request, sizeof id);
		status = store->copy_file(id, &value);
		put_header(slot, status, 0, status == 0 ? static_cast<int32_t>(value.size()) : 0);
		if (status == 0)
			put_text(slot, value);
		return status;
	}
	case NVRAM_REQ_FILE_OF_KEY: {
		if (!area_text(rq.request, sizeof rq.request, &key))
			return NVRAM_ERR_BAD_ARGUMENT;
		int32_t id = -1;
		status = store->file_of_key(key, &id);
		// The answer is the raw four-byte id in the data area, not text, hence the fixed length.
		put_header(slot, status, 0, status == 0 ? 4 : 0);
		if (status == 0)
			std::memcpy(slot->data, &id, sizeof id);
		return status;
	}
	case NVRAM_REQ_IMPORT: {
		std::string_view list;
		if (!area_text(rq.data, sizeof rq.data, &list))
			return NVRAM_ERR_BAD_ARGUMENT;
		status = store->import(list);
		put_header(slot, status, 0, 0);
		return status;
	}
	case NVRAM_REQ_PATH:
	case NVRAM_REQ_EMPTY:
		/* Sent by camd as notices; nothing to do but let tests see them. */
		board_journal("confd", "notice %d", rq.code);
		put_header(slot, 0, 0, 0);
		return 0;
	default:
		return NVRAM_ERR_BAD_ARGUMENT;
	}
}

} // namespace

int32_t confd_handle_request(confd_store *store, ipc_slot *slot)
{
	try {
		// The slot is shared with the client, which could change it during the call. Working on a
		// copy means the terminators and counts checked are the ones used. It holds both areas
		// whole, so it goes on the heap rather than the thread's stack.
		auto rq = std::make_unique<request_copy>();
		rq->code = slot->code;
		std::memcpy(rq->request, slot->request, sizeof rq->request);
		std::memcpy(rq->data, slot->data, sizeof rq->data);
		int32_t status = serve(store, *rq, slot);
		// This replaces a header serve may have written: a negative status goes out with revision
		// -1 and length 0, while other statuses keep serve's values.
		if (status < 0)
			put_header(slot, status, -1, 0);
		return status;
	} catch (const std::exception &) {
		// A failed allocation, or another standard exception from the store, ends as a failed
		// reply instead of leaving the handler.
		put_header(slot, NVRAM_ERR_FAIL, -1, 0);
		return NVRAM_ERR_FAIL;
	}
}
