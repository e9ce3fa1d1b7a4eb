#!/usr/bin/env bash
# Interoperability of the secure firmware container with an independent
# implementation built from the openssl command line alone (openssl kdf for
# PBKDF2, openssl enc for AES-CBC, openssl dgst -mac HMAC for the tag).
#
#   sfw_interop.sh open SFWTOOL KEYDIR   containers made here open with sfwtool
#   sfw_interop.sh seal SFWTOOL KEYDIR   containers sealed by sfwtool verify here
set -euo pipefail
mode=$1 sfwtool=$2 keys=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Failures are collected in a file: the cases run as parallel jobs.
fail() { echo "FAIL: $*" | tee -a "$work/failures" >&2; }

# Few processes per case keep the table fast: the byte helpers are bash.
hex2bin() {
	local h=$1 s= i
	for ((i = 0; i < ${#h}; i += 2)); do s+="\\x${h:i:2}"; done
	printf '%b' "$s"
}
bin2hex() { od -An -v -tx1 | tr -d ' \n'; }
# Appends to the variable hdr the little-endian hex of a number in N bytes.
le() {
	local v=$1 n=$2 i b
	for ((i = 0; i < n; i++)); do
		printf -v b '%02x' $((v & 255))
		hdr+=$b
		v=$((v >> 8))
	done
}
# Bytes [offset, offset + count) of a file.
slice() { dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
pbkdf2() { # hexpass hexsalt -> 32 bytes hex
	openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt "hexpass:$1" -kdfopt "hexsalt:$2" \
		-kdfopt iter:1000 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f'
}
key_value() { sed -n "s/^$1=\\([0-9a-fA-F]*\\).*/\\1/p" "$keys/sfwkeys"; }

# --- the key hierarchy -------------------------------------------------------------
base=$(key_value base_key) kek_salt=$(key_value kek_salt) mac_salt=$(key_value mac_salt)
kek=$(pbkdf2 "$base" "$kek_salt")
iv2=$(head -c 16 "$keys/sfwamk1" | bin2hex)
mkey=$(tail -c +17 "$keys/sfwamk1" | openssl enc -d -aes-256-cbc -K "$kek" -iv "$iv2" | bin2hex)
((${#mkey} == 64)) || { echo "cannot unwrap the master key" >&2; exit 1; }
mac_key=$(pbkdf2 "$mkey" "$mac_salt")

# cipher_args CIPHER IVHEX: sets enc_args to the openssl enc options (name,
# the first 16/24/32 bytes of the master key, the IV padded with zeros).
cipher_args() {
	local iv=$2
	while ((${#iv} < 32)); do iv+=0; done
	enc_args=("-aes-$((64 + 64 * $1))-cbc" -K "${mkey:0:$((16 + 16 * $1))}" -iv "$iv")
}
# mac_args AUTH: sets dgst_args to the openssl dgst options of the tag.
mac_args() {
	local d=sha256
	[[ $1 == 2 ]] && d=sha1
	dgst_args=("-$d" -mac HMAC -macopt "hexkey:$mac_key" -binary)
}

# make_body PAYLOAD CIPHER AUTH IVSIZE OUT: header, IV and body; the tag is
# appended by add_tags, which runs one openssl per digest over many files.
make_body() {
	local payload=$1 cipher=$2 auth=$3 ivsize=$4 out=$5 iv= size=${1##*/p} fw i b hdr=46570001
	local enc_args
	for ((i = 0; i < ivsize; i++)); do
		printf -v b '%02x' $((SRANDOM & 255))
		iv+=$b
	done
	((cipher)) && fw=$((16 * (size / 16 + 1))) || fw=$size
	le 0 4
	hdr+=020000000001
	le "$EPOCHSECONDS" 8
	le 1 4
	le "$cipher" 2
	le "$auth" 1
	le "$ivsize" 1
	le "$fw" 4
	le 0 14
	{
		hex2bin "$hdr$iv"
		if ((cipher)); then
			cipher_args "$cipher" "$iv"
			openssl enc "${enc_args[@]}" -in "$payload"
		else
			cat "$payload"
		fi
	} >"$out"
}

# add_tags AUTH FILES...: appends the HMAC tag of the mode to each file.
add_tags() {
	local dgst_args hex name list=$work/tags.$BASHPID.$1
	mac_args "$1"
	shift
	dgst_args=("${dgst_args[@]/-binary/-r}")
	openssl dgst "${dgst_args[@]}" "$@" >"$list"
	while read -r hex name; do
		hex2bin "$hex" >>"${name#\*}"
	done <"$list"
	rm "$list"
}

# verify_container CONTAINER PAYLOAD: checks the header, the tag and the body.
verify_container() {
	local c=$1 payload=$2 h cipher auth ivsize fw taglen iv enc_args dgst_args
	h=$(head -c 48 "$c" | bin2hex)
	[[ ${h:0:8} == 46570001 ]] || { fail "$c: magic ${h:0:8}"; return; }
	cipher=$((16#${h:54:2}${h:52:2})) auth=$((16#${h:56:2})) ivsize=$((16#${h:58:2}))
	fw=$((16#${h:66:2}${h:64:2}${h:62:2}${h:60:2}))
	[[ $auth == 2 ]] && taglen=20 || taglen=32
	if (($(stat -c %s "$c") != 48 + ivsize + fw + taglen)); then
		fail "$c: size $(stat -c %s "$c") for iv $ivsize body $fw tag $taglen"
		return
	fi
	mac_args "$auth"
	slice "$c" 0 $((48 + ivsize + fw)) | openssl dgst "${dgst_args[@]}" >"$c.tag"
	slice "$c" $((48 + ivsize + fw)) "$taglen" | cmp -s - "$c.tag" || { fail "$c: tag does not verify"; return; }
	if ((cipher)); then
		iv=$(slice "$c" 48 "$ivsize" | bin2hex)
		cipher_args "$cipher" "$iv"
		slice "$c" $((48 + ivsize)) "$fw" | openssl enc -d "${enc_args[@]}" >"$c.plain"
	else
		slice "$c" 48 "$fw" >"$c.plain"
	fi
	cmp -s "$c.plain" "$payload" || fail "$c: payload differs"
	rm -f "$c.tag" "$c.plain"
}

sizes=(0 1 15 16 17 1025 $((5 * 1024 * 1024)))
for s in "${sizes[@]}"; do
	head -c "$s" /dev/urandom >"$work/p$s"
done

# open_size S: every cipher, authentication mode and IV size for payload S.
open_size() {
	local s=$1 cipher auth iv ivs c want h f
	local -A by_auth=()
	local all=()
	for cipher in 0 1 2 3; do
		((cipher == 0 && s == 0)) && continue # an empty clear body is invalid
		if ((cipher)); then ivs=(1 16); else ivs=(0); fi
		for auth in 0 1 2 3; do
			for iv in "${ivs[@]}"; do
				c=$work/c-$s-$cipher-$auth-$iv
				make_body "$work/p$s" "$cipher" "$auth" "$iv" "$c" || fail "making ${c##*/}"
				by_auth[$auth]+=" $c"
				all+=("$c")
			done
		done
	done
	for auth in "${!by_auth[@]}"; do
		# shellcheck disable=SC2086 # plain file names
		add_tags "$auth" ${by_auth[$auth]}
	done
	for c in "${all[@]}"; do
		if ! "$sfwtool" open --keys "$keys" "$c" "$c.out" >/dev/null 2>"$c.err"; then
			fail "open ${c##*/}: $(cat "$c.err")"
		fi
		echo >>"$work/count"
	done
	want=$(sha256sum <"$work/p$s")
	want=${want%% *}
	for c in "${all[@]}"; do [[ -e $c.out ]] && echo "$c.out"; done | xargs -r sha256sum |
		while read -r h f; do
			[[ $h == "$want" ]] || fail "open ${f##*/}: payload differs"
		done
	for c in "${all[@]}"; do
		rm -f "$c.out" "$c.err"
		[[ $c == */c-1025-3-3-16 ]] || rm -f "$c"
	done
}

# seal_size S: sfwtool seals payload S with every cipher and authentication
# mode; the header, the tag and the body are checked here.
seal_size() {
	local s=$1 cipher auth c h t iv ivsize fw taglen want f enc_args
	local -A by_auth=() tag_of=()
	local all=()
	for cipher in 0 1 2 3; do
		for auth in 0 1 2 3; do
			c=$work/s-$s-$cipher-$auth
			if ((cipher == 0 && s == 0)); then
				if "$sfwtool" seal --keys "$keys" --cipher 0 --auth "$auth" "$work/p0" "$c" >/dev/null 2>&1; then
					fail "an empty payload was sealed in clear (no reader accepts it)"
				fi
				continue
			fi
			if ! "$sfwtool" seal --keys "$keys" --cipher "$cipher" --auth "$auth" "$work/p$s" "$c" \
				>/dev/null 2>"$c.err"; then
				fail "seal size $s cipher $cipher auth $auth: $(cat "$c.err")"
				continue
			fi
			echo >>"$work/count"
			h=$(od -An -v -tx1 -N 64 "$c")
			h=${h//[$' \n']/}
			((cipher)) && ivsize=16 fw=$((16 * (s / 16 + 1))) || ivsize=0 fw=$s
			[[ $auth == 2 ]] && taglen=20 || taglen=32
			printf -v want '%02x00%02x%02x%02x%02x%02x%02x' "$cipher" "$auth" "$ivsize" \
				$((fw & 255)) $((fw >> 8 & 255)) $((fw >> 16 & 255)) $((fw >> 24))
			if [[ ${h:0:8} != 46570001 || ${h:52:16} != "$want" ]]; then
				fail "${c##*/}: header $h"
				continue
			fi
			head -c $((48 + ivsize + fw)) "$c" >"$c.auth"
			t=$(od -An -v -tx1 -j $((48 + ivsize + fw)) "$c")
			t=${t//[$' \n']/}
			((${#t} == 2 * taglen)) || fail "${c##*/}: tag of ${#t} hex digits"
			tag_of[$c.auth]=$t
			by_auth[$auth]+=" $c.auth"
			if ((cipher)); then
				cipher_args "$cipher" "${h:96:32}"
				slice "$c" 64 "$fw" | openssl enc -d "${enc_args[@]}" >"$c.plain" ||
					fail "${c##*/}: the body does not decrypt"
			else
				slice "$c" 48 "$fw" >"$c.plain"
			fi
			all+=("$c")
		done
	done
	for auth in "${!by_auth[@]}"; do
		mac_args "$auth"
		# shellcheck disable=SC2086 # plain file names
		openssl dgst "${dgst_args[@]/-binary/-r}" ${by_auth[$auth]} |
			while read -r t f; do
				[[ $t == "${tag_of[${f#\*}]}" ]] || fail "${f##*/}: tag does not verify"
			done
	done
	want=$(sha256sum <"$work/p$s")
	want=${want%% *}
	for c in "${all[@]}"; do echo "$c.plain"; done | xargs -r sha256sum |
		while read -r h f; do
			[[ $h == "$want" ]] || fail "${f##*/}: payload differs"
		done
	for c in "${all[@]}"; do rm -f "$c" "$c.auth" "$c.plain" "$c.err"; done
}

case $mode in
open)
	# A job that stops on an unexpected error must not pass silently.
	for s in "${sizes[@]}"; do open_size "$s" || fail "size $s ended early" & done
	wait
	# A flipped body byte: refused with the tag error, no plaintext left behind.
	c=$work/c-1025-3-3-16
	cp "$c" "$work/flipped"
	# Inverted, not overwritten: a random body already holds any given value
	# once in 256 runs.
	b=$(dd if="$c" bs=1 skip=100 count=1 status=none | bin2hex)
	printf "\\x$(printf %02x $((0x$b ^ 0xff)))" | dd of="$work/flipped" bs=1 seek=100 conv=notrunc status=none
	if "$sfwtool" open --keys "$keys" "$work/flipped" "$work/out" >/dev/null 2>"$work/err"; then
		fail "a flipped body byte was accepted"
	fi
	grep -q -- -1005 "$work/err" || fail "flipped byte: $(cat "$work/err")"
	[[ ! -e $work/out ]] || fail "flipped byte: the output was left behind"
	echo "opened $(wc -l <"$work/count") containers made with the openssl command line"
	;;
seal)
	for s in "${sizes[@]}"; do seal_size "$s" || fail "size $s ended early" & done
	wait
	# Defaults: AES-256 and HMAC-SHA-256; 32 bytes give 48 + 16 + 48 + 32.
	head -c 32 /dev/urandom >"$work/p32"
	"$sfwtool" seal --keys "$keys" "$work/p32" "$work/s32" >/dev/null
	[[ $(stat -c %s "$work/s32") == 144 ]] || fail "32-byte payload: $(stat -c %s "$work/s32") bytes, not 144"
	h=$(head -c 48 "$work/s32" | bin2hex)
	[[ ${h:0:8} == 46570001 && ${h:52:6} == 030003 && ${h:58:2} == 10 && ${h:60:8} == 30000000 ]] ||
		fail "32-byte payload: header $h"
	verify_container "$work/s32" "$work/p32"
	echo "verified $(wc -l <"$work/count") containers sealed by sfwtool"
	;;
*)
	echo "usage: $0 open|seal SFWTOOL KEYDIR" >&2
	exit 2
	;;
esac
if [[ -s $work/failures ]]; then
	echo "$(wc -l <"$work/failures") failures" >&2
	exit 1
fi
