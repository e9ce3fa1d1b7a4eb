#!/bin/bash
# shared_boot.sh SUITE...: short board suites that only read and set
# settings, one after another in one boot of the board (a boot costs more
# CPU than most of them take). Each suite starts camd itself after storing
# its accounts (the entry boots with NO_CAMD), so camd is stopped after
# each. Every suite runs even after another failed; each failure names its
# suite, and the entry fails if any did.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/board_test.sh"
failed=()
for suite in "$@"; do
	name=$(basename "$suite" .sh)
	echo "=== suite $name"
	if ! "$suite"; then
		echo "FAIL: suite $name" >&2
		failed+=("$name")
	fi
	stop_camd || { failed+=("$name (camd did not stop)") && break; }
done
((${#failed[@]} == 0)) || { echo "FAIL: suites failed: ${failed[*]}" >&2; exit 1; }
echo "ok: $# suites in one boot"
