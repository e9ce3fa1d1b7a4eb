# Checks shared by the recording board tests; sourced after board_test.sh by
# a script that counts its failures with its own fail and runs camd with
# -l 7 (its log in $log).

# removal_lines TYPE START: camd's lines about target TYPE (0 the card, 1 the
# share) after line START of $log.
removal_lines() { tail -n +$(($2 + 1)) "$log" | grep "Record: type:$1,"; }
limits_met_after() { removal_lines "$1" "$2" | holds "one more to remove"; }
removed_more_than() { (($(removal_lines "$1" "$2" | grep -c "Removed file, path:") > $3)); }

# check_removals TYPE LIMIT FILE_KB START WRITING OLD...
# After line START of $log the free-space check of target TYPE (usage limit
# LIMIT %) removed the oldest of the recordings OLD (oldest first, FILE_KB
# each) until the usage was below the limit with 111,000 KB free, then one
# more, and left the others and the file being written, WRITING. camd logs
# the figures at which it removes that one more.
check_removals() {
	local type=$1 limit=$2 kb=$3 start=$4 writing=$5 what removed before k i used total free
	shift 5
	local old=("$@")
	what=$( ((type == 0)) && echo card || echo share)
	wait_for 120 limits_met_after "$type" "$start" || fail "nothing removed from the $what"
	# The removals logged before that line leave the storage below the
	# limits; one more follows it.
	before=$(removal_lines "$type" "$start" | sed '/one more to remove/q' | grep -c "Removed file, path:")
	wait_for 120 removed_more_than "$type" "$start" "$before" || fail "no file removed after the limits were met"
	mapfile -t removed < <(removal_lines "$type" "$start" | sed -n 's/.*Removed file, path: //p')
	k=${#removed[@]}
	((k == before + 1)) || fail "$k files removed, $before before the limits were met"
	((k >= 2 && k <= ${#old[@]})) || fail "$k files removed from the $what"
	for ((i = 0; i < ${#old[@]}; i++)); do
		if ((i < k)); then
			[[ ${removed[i]:-} == "${old[i]}" ]] || fail "removal $i was ${removed[i]:-none}, not ${old[i]}"
			[[ ! -e ${old[i]} ]] || fail "${old[i]} is still on the $what"
		else
			[[ -f ${old[i]} ]] || fail "${old[i]} was removed too"
		fi
	done
	[[ -f $writing ]] || fail "the file being written, $writing, was removed"
	read -r used total free < <(removal_lines "$type" "$start" | grep -m1 "one more to remove" |
		sed -E 's/.*usage ([0-9]+) of ([0-9]+) KB, ([0-9]+) KB free.*/\1 \2 \3/')
	echo "$k files removed from the $what; limits met at $used of $total KB with $free KB free"
	below_limits "$limit" "${used:-0}" "${total:-1}" "${free:-0}" ||
		fail "limits met at ${used:-?} of ${total:-?} KB, ${free:-?} KB free"
	# One removal fewer would not have met them.
	((k < 2)) || ! below_limits "$limit" $((used + kb)) "$total" $((free - kb)) ||
		fail "the limits were met one removal earlier ($used of $total KB, $free KB free after it)"
}
below_limits() { (($2 * 100 / $3 < $1 && $4 >= 111000)); }

# clock_to_second S: moves the board's clock on to second S of a minute
# (within the coming minute), before camd starts, so that camd never sees
# the step. The recorder's files end at the full minute: a start a few
# seconds before that makes the first file a short one instead of up to a
# minute of waiting, while the files after it are the same full minutes.
clock_to_second() {
	local now target
	now=$(date +%s)
	target=$((now - now % 60 + $1))
	((target > now)) || target=$((target + 60))
	"$ctl" clock set "$(date -d "@$target" '+%Y-%m-%d %H:%M:%S')" >/dev/null || fail "clock set"
}
