/*
 * sink.cpp - board_serial_sink, a serial device model that journals what it
 * receives and answers nothing: it holds a module's port until the model of
 * that module exists.
 *
 *   board_serial_sink NAME DIR PORT     (NAME: the journal's source word)
 *   board_serial_sink ctl SOCKET ARGS... (the client of any serial model)
 */
#include "board/devices/serial_model.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "ctl") == 0)
		return serial_model_ctl(argv[2], argc - 3, argv + 3);
	if (argc != 4) {
		fprintf(stderr, "usage: board_serial_sink NAME DIR PORT\n"
				"       board_serial_sink ctl SOCKET ARGS...\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	serial_model m;
	m.name = argv[1];
	if (serial_model_open(m, argv[2], atoi(argv[3])) != 0)
		return 1;
	return serial_model_run(m);
}
