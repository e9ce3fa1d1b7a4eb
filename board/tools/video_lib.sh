# board/tools/video_lib.sh - shared by the vendor tool stand-ins that act on
# the simulated chip: journal the command line, hand it to boardd, exit with
# its status. Sourced by bash stand-ins, never run.
source "${BASH_SOURCE[0]%/*}/lib.sh"

# video_tool NAME ARGS...: journals "NAME ARGS..." and runs it on the chip.
video_tool() {
	board_journal tool "$*"
	local build
	board_set_build "${BASH_SOURCE[0]%/board/tools/*}"
	exec "$build/bin/board_video_tool" "$@"
}
