/*
 * upload.h - file uploads written to disk as they arrive. Firmware images
 * are far larger than the camera should buffer in RAM, so the body is
 * pushed through an incremental multipart/form-data parser and part data
 * goes straight to the output file. The maintenance and certificate CGIs
 * each have an entry point here.
 *
 * The HTTP server has already consumed the request header; the entries then
 * pull the body with http_read, 1024 bytes at most per read, on the
 * uploading request's own worker. Any error closes and deletes the output,
 * so a truncated upload can never be mistaken for a complete one.
 */
#ifndef CGI_TAVIK_UPLOAD_H
#define CGI_TAVIK_UPLOAD_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct connection_data;
struct multipart_parser;

/* ---- the multipart parser ---- */

/* Parser states (numbering as stored; 1 is never used). */
enum multipart_state : uint8_t {
	s_uninitialized = 1,
	s_start = 2,
	s_start_boundary = 3,
	s_header_field_start = 4,
	s_header_field = 5,
	s_headers_almost_done = 6,
	s_header_value_start = 7,
	s_header_value = 8,
	s_header_value_almost_done = 9,
	s_part_data_start = 10,
	s_part_data = 11,
	s_part_data_almost_boundary = 12,
	s_part_data_boundary = 13,
	s_part_data_almost_end = 14,
	s_part_data_end = 15,
	s_part_data_final_hyphen = 16,
	s_end = 17,
};

/* Callbacks: 0 goes on, non-zero stops the parser at the current byte. A
 * missing callback counts as 0. Data callbacks get pieces of a header name,
 * a header value or part data (a run may come in several pieces). */
typedef int (*multipart_data_cb)(multipart_parser *parser, const char *at, size_t length);
typedef int (*multipart_notify_cb)(multipart_parser *parser);

struct multipart_parser_settings {
	multipart_data_cb on_header_field;
	multipart_data_cb on_header_value;
	multipart_data_cb on_part_data;
	multipart_notify_cb on_part_data_begin;
	multipart_notify_cb on_headers_complete;
	multipart_notify_cb on_part_data_end;
	multipart_notify_cb on_body_end;
};

/* One parser per upload: one allocation holding the record, the look-behind
 * buffer (boundary length + 16) and the boundary text. */
struct multipart_parser {
	void *data;             /* user data */
	size_t index;           /* position inside the boundary being matched, or
				   the length of the header name being read */
	size_t boundary_length; /* including the leading "--" */
	uint8_t state;          /* multipart_state */
	const multipart_parser_settings *settings;
	char *lookbehind;       /* CR, LF and the boundary bytes matched so far */
	char *boundary;         /* copy of the boundary text, terminated */
};

/* A parser in state s_start for boundary (the text after "boundary=" with
 * "--" in front); the boundary is copied, settings must outlive the parser.
 * None when an argument is missing or memory is short. */
multipart_parser *multipart_parser_init(const char *boundary, const multipart_parser_settings *settings);
/* Frees the parser. None is ignored. */
void multipart_parser_free(multipart_parser *parser);
/* Feeds the next chunk; chunks may split the body anywhere. Returns
 * `length` if every byte was consumed. A smaller value is the position where
 * parsing stopped - bad syntax or a callback saying stop - and the parser is
 * finished for good after that. Empty input returns 0. */
size_t multipart_parser_execute(multipart_parser *parser, const char *text, size_t length);
/* Caller's context pointer for the callbacks; null-safe (get returns null). */
void multipart_parser_set_data(multipart_parser *parser, void *data);
void *multipart_parser_get_data(multipart_parser *parser);

/* ---- uploads ---- */

/* State of one upload_file run (the parser's user data). */
struct upload_file_info {
	char header_name[36];   /* header being read, at most 35 characters */
	char header_value[128]; /* its value, at most 127 characters */
	int32_t disposition;    /* 1 while the header is "Content-Disposition" */
	char field_name[36];    /* name="..." of this part (at most 32 characters) */
	char file_name[36];     /* filename="..." of this part (at most 32 characters) */
	char output_path[254];
	FILE *output;           /* open while a part is written */
	int32_t file_part;      /* this part carries a filename attribute */
	int32_t file_stored;    /* a file part has been written: later parts are not */
	uint64_t written;       /* bytes written to the output in all */
	uint64_t free_size;     /* most bytes the output may take */
	int32_t created;        /* the output file was created by this upload */
};

/* Receives a multipart/form-data body (boundary with its leading "--") and
 * writes the data of the uploaded part to output_path. The part written is
 * the first part with a filename attribute, or, before any such part, the
 * last named part; later parts never overwrite a stored file part.
 * content_length 0 reads until the closing boundary; otherwise exactly that
 * many bytes, which must end with the closing boundary. A content length
 * above free_size, or more data than free_size, is refused (the first before
 * anything is written). A silent client is given up after 10 idle seconds.
 * 0 when the body was received and written (the file flushed to storage);
 * -1 otherwise, with no output file left. */
int32_t upload_file(connection_data *connection, const char *boundary, uint64_t content_length,
		    const char *output_path, uint64_t free_size);

/* Receives a raw body (the file itself) into output_path: content_length
 * bytes, or with 0 until the client closes the connection. Limits and
 * clean-up as upload_file. 0 or -1. */
int32_t onvif_upload_file(connection_data *connection, uint64_t content_length,
			  const char *output_path, uint64_t free_size);

#endif
