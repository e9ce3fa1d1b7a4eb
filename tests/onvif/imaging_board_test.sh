#!/bin/bash
# The imaging service end to end: camd on a fresh board by day; from the
# LAN the npm "onvif" client and curl with hand-made SOAP requests
# (xmllint on every reply); the store, the journal of the simulated image
# pipeline and the day/night state show where a change went.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_imaging.log
admin_pw='Img-Adm1n'
source "$(dirname "$(readlink -f "$0")")/onvif_admin_board.sh"

settings() {
	soap imaging "<timg:GetImagingSettings><timg:VideoSourceToken>${1:-vsc0}</timg:VideoSourceToken></timg:GetImagingSettings>"
}
set_image() {
	soap imaging "<timg:SetImagingSettings><timg:VideoSourceToken>${2:-vsc0}</timg:VideoSourceToken><timg:ImagingSettings>$1</timg:ImagingSettings></timg:SetImagingSettings>"
}
ir_cut_reads() {
	settings
	body | holds "<tt:IrCutFilter>$1</tt:IrCutFilter>" || return 1
	soap media '<trt:GetVideoSources/>'
	body | holds "<tt:IrCutFilter>$1</tt:IrCutFilter>"
}

# ---- reading ----
settings
[[ $(status) == 200 ]] && body | holds "<tt:Brightness>$(nv image.brightnessday).0</tt:Brightness>" ||
	fail "GetImagingSettings by day: $(body)"
body | holds '<tt:IrCutFilter>AUTO</tt:IrCutFilter>' || fail "IrCutFilter at start: $(body)"
soap imaging '<timg:GetOptions><timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:GetOptions>'
[[ $(status) == 200 ]] && body | holds '<tt:Brightness><tt:Min>0.0</tt:Min><tt:Max>100.0</tt:Max></tt:Brightness>' ||
	fail "GetOptions: $(body)"
settings vsc1
[[ $(status) != 200 ]] && body | holds NoConfig || fail "GetImagingSettings of vsc1: $(status) $(body)"
pass "the settings of the day and their ranges read; another source is NoConfig"

# ---- what GetImagingSettings answers, SetImagingSettings takes back ----
settings
answered=$(body | sed -n 's|.*<timg:ImagingSettings>\(.*\)</timg:ImagingSettings>.*|\1|p')
[[ -n $answered ]] || fail "no ImagingSettings in $(body)"
body | holds '<tt:WideDynamicRange><tt:Mode>OFF</tt:Mode>' || fail "WDR is off by default: $(body)"
set_image "$answered"
[[ $(status) == 200 ]] || fail "the answered settings written back: $(status) $(body)"
set_image '<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>4</tt:Level></tt:WideDynamicRange>'
[[ $(status) == 200 && $(nv image.wdrday) == 4 ]] || fail "WDR level 4: $(status) $(nv image.wdrday)"
settings
body | holds '<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>4.0</tt:Level>' || fail "WDR after level 4: $(body)"
set_image "$answered"
[[ $(status) == 200 && $(nv image.wdrday) == off ]] || fail "WDR written back off: $(status) $(nv image.wdrday)"
pass "the answered settings are accepted back unchanged; WDR reads as it was set"

# ---- the npm client sets the brightness and the pipeline takes it ----
out=$(lan node "$here/imaging_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" 60) || fail "onvif setImagingSettings: $out"
[[ $out == "brightness 60" ]] || fail "onvif setImagingSettings 60 gave: $out"
[[ $(nv image.brightnessday) == 60 ]] || fail "image.brightnessday is $(nv image.brightnessday)"
settings
body | holds '<tt:Brightness>60.0</tt:Brightness>' || fail "GetImagingSettings after 60: $(body)"
wait_for 30 bash -c "'$ctl' journal | grep -q 'mw set_brightness'" || fail "no mw set_brightness in the journal"
pass "brightness 60 is stored, read back and pushed to the image pipeline"

# ---- refused values store nothing ----
keys="image.brightnessday image.contrastday image.saturationday image.sharpnessday image.awb.rgainday image.dn.switch sensor0.hdr image.wdrday EIS"
before=$(for k in $keys; do nv "$k"; done | tr '\n' ' ')
while IFS='|' read -r what settings_xml token; do
	set_image "$settings_xml" "$token"
	[[ $(status) != 200 ]] && body | holds SettingsInvalid || fail "$what: $(status) $(body)"
done <<EOT
brightness 101|<tt:Brightness>101</tt:Brightness>|vsc0
brightness -1|<tt:Brightness>-1</tt:Brightness>|vsc0
brightness 1e30|<tt:Brightness>1e30</tt:Brightness>|vsc0
brightness text|<tt:Brightness>5a</tt:Brightness>|vsc0
empty contrast|<tt:Contrast></tt:Contrast>|vsc0
valid then invalid|<tt:Brightness>10</tt:Brightness><tt:ColorSaturation>200</tt:ColorSaturation>|vsc0
sharpness 101|<tt:Sharpness>101</tt:Sharpness>|vsc0
WDR level 0|<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>0</tt:Level></tt:WideDynamicRange>|vsc0
WDR ON, then a refusal|<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>3</tt:Level></tt:WideDynamicRange><tt:Sharpness>101</tt:Sharpness>|vsc0
red gain 256|<tt:WhiteBalance><tt:Mode>MANUAL</tt:Mode><tt:CrGain>256</tt:CrGain></tt:WhiteBalance>|vsc0
white balance mode|<tt:WhiteBalance><tt:Mode>auto</tt:Mode></tt:WhiteBalance>|vsc0
IR-cut mode|<tt:IrCutFilter>NIGHT</tt:IrCutFilter>|vsc0
WDR mode|<tt:WideDynamicRange><tt:Mode>MAYBE</tt:Mode></tt:WideDynamicRange>|vsc0
39 items|$(for i in $(seq 39); do printf '<tt:Brightness>5</tt:Brightness>'; done)|vsc0
another source|<tt:Brightness>10</tt:Brightness>|vsc1
EOT
after=$(for k in $keys; do nv "$k"; done | tr '\n' ' ')
[[ $after == "$before" ]] || fail "refused requests changed the settings: $before -> $after"
set_image '<tt:Brightness>50.7</tt:Brightness><tt:BacklightCompensation><tt:Mode>OFF</tt:Mode></tt:BacklightCompensation>'
[[ $(status) == 200 && $(nv image.brightnessday) == 50 ]] || fail "brightness 50.7: $(status) $(nv image.brightnessday)"
pass "values out of range, unknown modes, 39 items and another source are SettingsInvalid and store nothing"

# ---- the IR-cut filter drives day and night ----
mark=$("$ctl" journal | wc -l)
set_image '<tt:IrCutFilter>OFF</tt:IrCutFilter>'
[[ $(status) == 200 ]] || fail "IrCutFilter OFF: $(body)"
[[ $(nv image.dn.switch) == 2 ]] || fail "IrCutFilter OFF stored image.dn.switch $(nv image.dn.switch)"
wait_for 30 ir_cut_reads OFF || fail "GetImagingSettings and GetVideoSources after OFF: $(body)"
# The IR-cut filter's pin moves after the request.
wait_for 30 bash -c "'$ctl' journal | tail -n +$((mark + 1)) | grep -q 'boardd gpio 33 set '" ||
	fail "the IR-cut output did not move"
settings
body | holds "<tt:Brightness>$(nv image.brightnessnight).0</tt:Brightness>" || fail "night brightness after OFF: $(body)"
set_image '<tt:IrCutFilter>AUTO</tt:IrCutFilter>'
[[ $(status) == 200 && $(nv image.dn.switch) == 0 ]] || fail "IrCutFilter AUTO: $(nv image.dn.switch) $(body)"
wait_for 30 ir_cut_reads AUTO || fail "GetImagingSettings and GetVideoSources after AUTO: $(body)"
pass "IrCutFilter OFF forces night, AUTO gives it back; the imaging and media services agree"

check_camd_log
