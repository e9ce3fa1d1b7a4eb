#!/usr/bin/env bash
# Settings committed on one boot of a board are there on its next boot (same
# state directory, like flash); sets that were never committed are not.
#   confd_reboot_test.sh STATE_DIR   (inside a CMake build: the board runs it)
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
state=$1
ctl="$repo/board/ctl nvram"

"$repo/board/run" --fresh --no-reboot --no-camd --state "$state" -- bash -c "
	set -e
	$ctl set device.name after-reboot
	$ctl set user.password1 longer-than-before
	$ctl commit
	$ctl set http.port 8080"
out=$("$repo/board/run" --no-reboot --no-camd --state "$state" -- bash -c "
	$ctl get device.name; $ctl get user.password1; $ctl get http.port")
expect=$'after-reboot\nlonger-than-before\n80'
if [[ $out != "$expect" ]]; then
	printf 'after the second boot:\n%s\nexpected:\n%s\n' "$out" "$expect" >&2
	exit 1
fi
echo "committed settings survived the reboot"
