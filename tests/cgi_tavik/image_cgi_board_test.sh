#!/bin/bash
# The image CGI end to end: camd on a fresh board by day; curl from the LAN
# reads the picture settings and changes them as an administrator; the
# store, the journal of the simulated image pipeline and the board's outputs
# show where each change went. A viewer may read but not set; refused
# values store nothing.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_image_cgi.log
admin_pw='Img-Cgi-Adm1n'
viewer_pw='Img-Cgi-V1ew'
set_account 0 admin "$admin_pw" 1
set_account 1 viewer "$viewer_pw" 3
"$ctl" nvram commit >/dev/null || fail "nvram commit"
start_camd

nv() { "$ctl" nvram get "$1"; }
image() { request --digest -u "${who:-admin}:${pw:-$admin_pw}" "/image?$1"; }
mark_journal() { mark=$("$ctl" journal | wc -l); }
since_mark() { "$ctl" journal | tail -n +$((mark + 1)) | holds -F -- "$1"; }

# ---- reading ----
image 'get=image.brightnessday,image.contrastday,image.dn.switch'
[[ $(status) == 200 ]] && body | holds "image.brightnessday=$(nv image.brightnessday)" &&
	body | holds "image.dn.switch=$(nv image.dn.switch)" || fail "get: $(status) $(body)"
who=viewer pw=$viewer_pw image 'get=image.dn.luminosity'
[[ $(status) == 200 ]] && body | holds '^image.dn.luminosity=-\?[0-9]' || fail "luminosity: $(status) $(body)"
pass "the settings and the light level read, also by a viewer"

# ---- several keys stored and pushed to the image pipeline ----
mark_journal
image 'image.brightnessday=40&image.contrastday=61&image.saturationday=55'
[[ $(status) == 200 ]] && body | holds status=success && body | holds 'image.brightnessday=40' ||
	fail "set brightness etc.: $(status) $(body)"
[[ $(nv image.brightnessday) == 40 && $(nv image.contrastday) == 61 && $(nv image.saturationday) == 55 ]] ||
	fail "stored: $(nv image.brightnessday) $(nv image.contrastday) $(nv image.saturationday)"
wait_for 30 since_mark 'mw set_brightness' || fail "no mw set_brightness in the journal"
wait_for 30 since_mark 'mw set_contrast' || fail "no mw set_contrast in the journal"
wait_for 30 since_mark 'mw set_saturation' || fail "no mw set_saturation in the journal"
pass "brightness, contrast and saturation are stored and reach the image pipeline"

# ---- a viewer cannot set; bad values are refused and store nothing ----
keys="image.brightnessday image.contrastday image.evday image.dn.switch image.dn.schedule.day image.privacy.width0 image.smartir.modeday"
before=$(for k in $keys; do nv "$k"; done | tr '\n' ' ')
who=viewer pw=$viewer_pw image 'image.brightnessday=10'
[[ $(status) == 400 ]] && body | holds status=fail || fail "viewer set: $(status) $(body)"
# (a 1000-character query never reaches the CGI: the digest check refuses it)
long=$(printf 'a%.0s' {1..200})
for q in image.brightnessday=101 image.brightnessday=5a image.brightnessday= image.brightnessday=-0 \
	image.contrastday=1099511627776 "image.brightnessday=$long" image.evday=17 "image.wdrday=$long" \
	'image.brightnessday=20&image.evday=0' image.dn.switch=4 image.dn.schedule.day=2460 image.dn.schedule.day=930 \
	image.privacy.width0=10000 "image.smartir.modeday=$long"; do
	image "$q"
	[[ $(status) == 400 ]] && body | holds status=fail || fail "image?${q:0:60}: $(status) $(body)"
done
after=$(for k in $keys; do nv "$k"; done | tr '\n' ' ')
[[ $after == "$before" ]] || fail "refused requests changed the settings: $before -> $after"
pass "a viewer's set and out-of-range, non-numeric, huge and over-long values are status=fail and store nothing"

# ---- day/night forced to night, then back to automatic ----
mark_journal
image 'image.dn.switch=2'
[[ $(status) == 200 && $(nv image.dn.switch) == 2 ]] || fail "dn.switch=2: $(status) $(body) $(nv image.dn.switch)"
wait_for 30 since_mark 'boardd gpio 33 set ' || fail "the IR-cut output did not move for night"
mark_journal
image 'image.dn.switch=0&image.dn.schedule.day=2400'
[[ $(status) == 200 && $(nv image.dn.switch) == 0 && $(nv image.dn.schedule.day) == 2400 ]] ||
	fail "dn.switch=0: $(status) $(body)"
# The lit scene decides again after the dwell: the IR-cut goes back in.
wait_for 60 since_mark 'boardd gpio 33 set 1' || fail "the light did not bring day back after the forced night"
pass "day/night forced to night moves the IR-cut output; 0 gives the switch back to the light"

# ---- a privacy area ----
mark_journal
image 'image.privacy.mask=1&image.privacy.width0=2000&image.privacy.height0=1500&image.privacy.startx0=4000&image.privacy.starty0=4200'
[[ $(status) == 200 ]] && body | holds 'image.privacy.width0=2000' || fail "privacy area: $(status) $(body)"
got="$(nv image.privacy.mask) $(nv image.privacy.startx0) $(nv image.privacy.starty0) $(nv image.privacy.width0) $(nv image.privacy.height0)"
[[ $got == "1 4000 4200 2000 1500" ]] || fail "privacy area stored as $got"
wait_for 30 since_mark 'video privacy mask on' || fail "the privacy mask did not reach the video"
image 'image.privacy.mask=0&image.privacy.width0=3000'
[[ $(status) == 200 && $(nv image.privacy.mask) == 0 && $(nv image.privacy.width0) == 2000 ]] ||
	fail "privacy off: $(status) $(nv image.privacy.mask) $(nv image.privacy.width0)"
pass "a privacy area is stored and masks the video; turning masks off ignores the rest"

# ---- smart IR and the one-push white balance ----
image 'image.smartir.modeday=manual&image.smartir.sensitivityday=70'
[[ $(status) == 200 && $(nv image.smartir.modeday) == manual && $(nv image.smartir.sensitivityday) == 70 ]] ||
	fail "smart IR: $(status) $(body)"
image 'image.action=awb_onepush'
[[ $(status) == 200 ]] && body | holds 'time=10' || fail "awb_onepush: $(status) $(body)"
image 'image.current=info'
[[ $(status) == 200 ]] && body | holds '^image.current.shutter=' && body | holds '^lens.position.zoom=' ||
	fail "current info: $(status) $(body)"
pass "smart IR is stored; one-push white balance and the current state answer"

# ---- a clamped IR LED level, then the basic defaults back ----
image 'image.irledfarday=20'
[[ $(status) == 200 && $(nv image.irledfarday) == 11 ]] || fail "irledfarday=20: $(status) $(nv image.irledfarday)"
mark_journal
image 'image.action=default_basic'
[[ $(status) == 200 ]] && body | holds 'load_basic_default=success' || fail "default_basic: $(status) $(body)"
defaults=$repo/board/rootfs/etc/ipcam/default_nvram/nvram.image
for k in image.brightnessday image.contrastday image.saturationday; do
	[[ $(nv $k) == "$(sed -n "s/^$k=//p" "$defaults")" ]] || fail "default_basic left $k at $(nv $k)"
done
wait_for 30 since_mark 'mw set_brightness' || fail "default_basic pushed no brightness"
pass "an IR LED level above 11 is stored as 11; default_basic restores and pushes the basic settings"

check_camd_log
