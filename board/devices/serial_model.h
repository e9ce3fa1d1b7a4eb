/*
 * serial_model.h - the base every serial device model of the board shares:
 * a pseudo-terminal whose slave board init binds at /dev/ttyS<n>, the
 * journal lines "<model> rx|tx <hex>", and a control socket
 * DIR/ttyS<n>.sock (one command line per connection) with the commands
 *   line                        the port's settings as its user set them
 *                               ("ttyS1 19200 8N1")
 *   send HEX... [--gap MS]      the model sends each HEX argument as one
 *                               chunk ("e1 10" or "e110"), MS apart
 *   quit                        the model exits (a device that goes away)
 * and any the model adds. `board/ctl serial N ...` is the client.
 */
#ifndef BOARD_DEVICES_SERIAL_MODEL_H
#define BOARD_DEVICES_SERIAL_MODEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct serial_model {
	std::string name; /* journal source word ("head", "zoom") */
	int port = -1;
	int master = -1;
	int slave = -1;
	int control = -1;
	std::mutex write_lock;
	/* Bytes received, as one read brought them (journaled already). */
	std::function<void(const uint8_t *data, size_t n)> on_rx;
	/* A control command of the model's own: the reply, or nothing when
	 * the model does not know the command. */
	std::function<std::optional<std::string>(const std::vector<std::string> &words)> on_control;
};

/* Opens the pty (raw, slave held open so the master never sees a hang-up),
 * the control socket and the ready file DIR/ttyS<port> naming the slave.
 * 0, or -1 after a message on stderr. */
int serial_model_open(serial_model &m, const std::string &dir, int port);

/* Sends bytes to the port's user and journals them; false when the pty
 * is gone. Any thread. */
bool serial_model_send(serial_model &m, const uint8_t *data, size_t n);

/* The port's line settings as "ttyS<n> <baud> <bits><parity><stop>". */
std::string serial_model_line(serial_model &m);

/* Serves the control socket on a thread of its own and reads the port until
 * the pty is gone; returns the process's exit status. */
int serial_model_run(serial_model &m);

/* Bytes as journal text: "e1 10 ff" (at most 64, then " ..."). */
std::string serial_model_hex(const uint8_t *data, size_t n);

/* Hex text ("e110", "e1 10") into bytes; false for anything else. */
bool serial_model_parse_hex(const std::string &text, std::vector<uint8_t> *out);

/* The client: sends "ARGS..." to SOCKET, prints the reply; 0, or 1 when
 * the model answers "error..." or cannot be reached. */
int serial_model_ctl(const char *socket_path, int argc, char **argv);

#endif
