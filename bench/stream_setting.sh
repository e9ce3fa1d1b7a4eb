# Sourced by the benches that run inside a board, after setting nv to the
# board's "board/ctl nvram" command.
# set_stream INDEX ENABLE TYPE WIDTH HEIGHT FPS GOP BITRATE BCONTROL
set_stream() {
	local k=sensor0.profile$1
	$nv set $k.enable "$2" >/dev/null
	$nv set $k.encode_type "$3" >/dev/null
	$nv set $k.tvout 0 >/dev/null
	$nv set $k.width "$4" >/dev/null
	$nv set $k.height "$5" >/dev/null
	$nv set $k.fps "$6" >/dev/null
	$nv set $k.gop "$7" >/dev/null
	$nv set $k.bitrate "$8" >/dev/null
	$nv set $k.bcontrol "$9" >/dev/null
}
