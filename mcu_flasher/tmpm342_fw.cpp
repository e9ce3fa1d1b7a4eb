/*
 * tmpm342_fw.cpp - mcu_flasher's command line, log writer, signals and run
 * sequence.
 */
#include "mcu_flasher/tmpm342_fw.h"

#include "common_functions/common_function.h"
#include "component/hal-ambarella/common/amba_common.h"
#include "mcu_flasher/fw_update.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <unistd.h>

#define LOG(level, fmt, ...) FW_LOG(level, "tmpm342_fw", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Null until tmpm342_fw_bind() is called. The signal handlers and the log writer reach the
// settings through it, so the record must outlive both uses.
fw_update_param *g_param;
/* The stop signal waiting for its FORCE line (0: none). */
volatile sig_atomic_t g_pending_signal;

/* The word of a level, as it stands in the line head. */
const char *level_word(int32_t level)
{
	// The known words are all five characters wide, which keeps the messages aligned in the log.
	switch (level) {
	case FW_LOG_ERROR:
		return "ERROR";
	case FW_LOG_WARN:
		return "WARN ";
	case FW_LOG_INFO:
		return "INFO ";
	case FW_LOG_PART:
		return "PART ";
	case FW_LOG_DEBUG:
		return "DEBUG";
	case FW_LOG_FORCE:
		return "FORCE";
	default:
		return "Unknow";
	}
}

void main_signal_term(int signo)
{
	if (g_param)
		g_param->stop = 1;
	// A later stop signal replaces one not yet reported, so only the last is logged. Logging waits
	// for tmpm342_fw_report_signal(), because stdio must not be used in a handler.
	g_pending_signal = signo;
}

/* Writes text with write(2) (safe inside a signal handler). */
void write_text(const char *text)
{
	ssize_t r = write(STDOUT_FILENO, text, strlen(text));
	(void)r;
}

/* A fault inside the tool itself: nothing it does afterwards can be
 * trusted, so it says so and ends at once with status 1. */
void main_signal_illegal(int signo)
{
	if (g_param)
		g_param->stop = 1;
	// The digits are filled in from the end, without stdio. Signal 11 puts '1' at index 10 and 9,
	// and the text then starts at number + 9.
	char number[12];
	int i = sizeof(number) - 1;
	number[i] = '\0';
	unsigned v = static_cast<unsigned>(signo);
	do
		number[--i] = static_cast<char>('0' + v % 10);
	while ((v /= 10) && i > 0);
	// Null for a number without a description, hence the "?" below.
	const char *what = sigdescr_np(signo);
	write_text("\ntmpm342_fw-main_signal_illegal, Received exception signal. sign:");
	write_text(number + i);
	write_text(", --");
	write_text(what ? what : "?");
	write_text("--\n");
	// Leaves without exit handlers or flushing stdio, whose state may be damaged after a fault.
	_exit(1);
}

void install_signals()
{
	struct sigaction sa {};
	sigemptyset(&sa.sa_mask);
	// A closed terminal or a vanished reader of the output must not end the process in the middle
	// of an update. Writes to a broken pipe then return an error instead.
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
	/* No SA_RESTART: a wait on the port ends when a stop arrives. */
	sa.sa_handler = main_signal_term;
	for (int s : {SIGTERM, SIGINT, SIGQUIT})
		sigaction(s, &sa, nullptr);
	sa.sa_handler = main_signal_illegal;
	// Set only after the stop signals are installed, which must keep their handler for repeated
	// use. For faults, the default action returns on entry, so a second fault of the same kind
	// ends the process.
	sa.sa_flags = SA_RESETHAND;
	for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGBUS})
		sigaction(s, &sa, nullptr);
}

void copy_path(char *out, size_t size, const char *in)
{
	// Cuts a path that is too long to size - 1 characters and always ends it with a zero byte.
	std::snprintf(out, size, "%s", in);
}

} // namespace

void tmpm342_fw_bind(fw_update_param *param)
{
	g_param = param;
}

void tmpm342_fw_log(int32_t level, const char *format, ...)
{
	// With threshold 2, ERROR (2) is printed and WARN (3) is not. FORCE is -999, so it still
	// passes at log level 0.
	int32_t threshold = g_param ? g_param->log_level : FW_LOG_ERROR;
	if (threshold < level)
		return;
	char line[1024];
	char head[64];
	// Builds the format for strftime: the doubled percent signs become single ones and the level
	// word is inserted as plain text, giving for example "%m/%d %H:%M:%S,ERROR,".
	std::snprintf(head, sizeof(head), "%%m/%%d %%H:%%M:%%S,%s,", level_word(level));
	time_t now = time(nullptr);
	struct tm tm {};
	localtime_r(&now, &tm);
	size_t used = strftime(line, sizeof(line), head, &tm);
	va_list ap;
	va_start(ap, format);
	// The message gets what the time and level leave of the 1024 bytes. Longer text is cut off.
	vsnprintf(line + used, sizeof(line) - used, format, ap);
	va_end(ap);
	size_t len = strlen(line);
	// The test against used limits the removal to a line feed of the message itself.
	if (len > used && line[len - 1] == '\n')
		line[len - 1] = '\0';
	if (level <= FW_LOG_ERROR)
		std::printf("\n%s\n", line);
	else
		std::printf("%s\n", line);
	// Makes the line appear at once even when the output is a pipe or a file, and keeps it from
	// being lost if a fault ends the program through _exit().
	std::fflush(stdout);
}

void tmpm342_fw_usage(const char *name)
{
	static const char *const levels[] = {"0: Stop", "1: Error", "2: Warning", "3: Info", "4: Part debug",
					     "5: full debug"};
	std::puts("\n TMPM342 firmware update utility, Version: " TMPM342_FW_VERSION);
	std::printf("Usage : %s [option]\n", name ? name : "mcu_flasher");
	std::puts("  -h, --help              Display this message and exit");
	std::puts("  -v, --version           Display this message and exit");
	std::puts("  -u, --uart              dev file of UART.");
	std::puts("  -r, --reset_gpio        GPIO ping number of TMPM342's reset.");
	std::puts("  -b, --boot_gpio         GPIO ping number of TMPM342's BOOT mode.");
	std::puts("  -w, --wcp_util          Programing routine of ECP protocol");
	std::puts("  -f, --fw_img            FW image of TMPM342");
	std::puts("  -g, --type              GPIO Type, 0:Ambarella, 1:tca9538");
	std::puts("                          tca9538: Reset: 5, BOOT mode: 1");
	std::puts("  -l, --log               Set Log Level ");
	// The empty string padded to 28 columns indents the levels under the description of -l.
	for (const char *l : levels)
		std::printf("%28s%s\n", "", l);
	std::puts("\n");
	std::fflush(stdout);
}

void tmpm342_fw_report_signal(void)
{
	int signo = g_pending_signal;
	if (!signo)
		return;
	// Cleared so that one signal is logged once. The stop flag in the settings record stays set.
	g_pending_signal = 0;
	LOG(FW_LOG_FORCE, "Received terminate signal. sign:%d, --%s--\n", signo, strsignal(signo));
}

int tmpm342_fw_main(int argc, char **argv)
{
	// Static, because g_param keeps pointing to it and a signal may still arrive after this
	// function returns.
	static fw_update_param param;
	// A static record keeps its values between calls, so each run clears it before setting the
	// defaults.
	std::memset(const_cast<fw_update_param *>(&param), 0, sizeof(param));
	param.log_level = FW_LOG_ERROR;
	param.baud_rate = 115200;
	tmpm342_fw_bind(&param);
	const char *name = argc > 0 ? argv[0] : "mcu_flasher";

	static const option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'v'},
		{"uart", required_argument, nullptr, 'u'},
		{"reset_gpio", required_argument, nullptr, 'r'},
		{"boot_gpio", required_argument, nullptr, 'b'},
		{"wcp_util", required_argument, nullptr, 'w'},
		{"fw", required_argument, nullptr, 'f'},
		{"log", required_argument, nullptr, 'l'},
		{"type", required_argument, nullptr, 'g'},
		{nullptr, 0, nullptr, 0},
	};
	// Makes getopt_long start again from the first argument if this function is called more than
	// once.
	optind = 1;
	int c;
	while ((c = getopt_long(argc, argv, "hvr:b:w:u:l:f:g:a:", long_options, nullptr)) != -1) {
		switch (c) {
		case 'h':
		case 'v':
			tmpm342_fw_usage(name);
			return 0;
		case 'u':
			copy_path(param.uart_dev, sizeof(param.uart_dev), optarg);
			break;
		case 'r':
			// atoi gives 0 for text that is not a number, and the check after the loop then
			// refuses it.
			param.reset_gpio = std::atoi(optarg);
			break;
		case 'b':
			param.boot_gpio = std::atoi(optarg);
			break;
		case 'w':
			copy_path(param.wcp_path, sizeof(param.wcp_path), optarg);
			break;
		case 'f':
			copy_path(param.fw_path, sizeof(param.fw_path), optarg);
			break;
		case 'l':
			param.log_level = std::atoi(optarg);
			break;
		case 'g':
			param.gpio_type = std::atoi(optarg);
			break;
		case 'a':
			param.baud_rate = std::atoi(optarg);
			break;
		default:
			/* An unknown option or a missing argument is a failed run. */
			tmpm342_fw_usage(name);
			return 1;
		}
	}

	// Both pin numbers start at 0, so this also catches options that were not given. As a result
	// neither GPIO 0 nor expander pin 0 can be selected.
	if (param.reset_gpio <= 0 || param.boot_gpio <= 0 || !param.wcp_path[0] || !param.uart_dev[0] ||
	    !param.fw_path[0]) {
		std::puts("Input parameter invalid!! \nPlease update GPIO no of reset and boot mode pin, dev file of UART "
			  "and bin file of WCP protocol\n");
		tmpm342_fw_usage(name);
		return 1;
	}
	if (!common_is_file_exist(param.fw_path)) {
		std::printf("FW bin file not exist,%s \n", param.fw_path);
		tmpm342_fw_usage(name);
		return 1;
	}
	if (!common_is_file_exist(param.wcp_path)) {
		std::printf("WCP protocol file(Programming routine) not exist,%s \n", param.wcp_path);
		tmpm342_fw_usage(name);
		return 1;
	}
	if (param.gpio_type != 0) {
		// Configuration 0xC0 makes pins 6 and 7 inputs and pins 0 to 5 outputs. Output 0x2D sets
		// pins 0, 2, 3 and 5 high, so the usual reset pin 5 starts high and BOOT pin 1 low.
		param.tca = tca9538_init(1, 0, 0xC0, 0x2D);
		if (!param.tca) {
			LOG(FW_LOG_ERROR, "Can't initializxe tca9538 functions\n");
			return 1;
		}
	} else if (ambac_init() != 0) {
		LOG(FW_LOG_ERROR, "Can't initializxe Amba debug functions\n");
		return 1;
	}
	// Installed before the chip is first switched. From here on a stop signal only sets a flag, so
	// the steps that switch the chip back are still reached.
	install_signals();

	LOG(FW_LOG_FORCE, "Program start, version:%s, dev:%s\n", TMPM342_FW_VERSION, param.uart_dev);
	std::printf("\t UART:%s\n\t Baud rate:%d\n\t Reset GPIO:%d\n\t Boot mode GPIO:%d\n\t WCP file:%s\n\t FW BIN:%s\n\n",
		    param.uart_dev, param.baud_rate, param.reset_gpio, param.boot_gpio, param.wcp_path, param.fw_path);
	param.uart = uart_open(param.uart_dev, param.baud_rate, 0, 8, 0, 1000);
	if (!param.uart) {
		LOG(FW_LOG_ERROR, "Can't open UART device, dev:%s\n", param.uart_dev);
		ambac_close();
		return 1;
	}
	LOG(FW_LOG_DEBUG, "UART device opened, dev:%s\n", param.uart_dev);

	LOG(FW_LOG_INFO, "Reset TMPM342 for Single Boot mode\n");
	fw_tmpm342_switch_mode(&param, 1);
	// The result is kept and not acted on until the end, because the chip must be switched back
	// and the port closed after a failed update as well.
	int32_t result = fw_update(&param);
	tmpm342_fw_report_signal();

	fw_tmpm342_switch_mode(&param, 0);
	usleep(10000);
	fw_tmpm342_switch_mode(&param, 0);
	uart_close(param.uart);
	param.uart = nullptr;
	ambac_close();
	// Catches a stop signal that arrived after the first report, while the chip was being switched
	// back and the port closed.
	tmpm342_fw_report_signal();
	LOG(FW_LOG_FORCE, "Update %s, Program closed\n", result == 0 ? "success" : "fail");
	return result == 0 ? 0 : 1;
}
