# board/devices/models.sh - sourced by board/init: start_device_models starts
# the serial device models that the model's module settings name and binds
# each one's port. Uses init's start, wait_ready, bind_serial and $build.

# ini_get FILE KEY SECTION...: the key's value in the first of the sections
# that has it (blanks around names and values dropped); status 1 when none.
ini_get() {
	local file=$1 key=$2 section
	shift 2
	ini_load "$file"
	for section; do
		[[ -n ${ini_values["[$section]$key"]:-} ]] && { echo "${ini_values["[$section]$key"]}"; return 0; }
	done
	return 1
}

# ini_load FILE: FILE's values by "[section]key", read by bash itself (a
# boot looks up some twenty keys: one awk each cost a second of it). Only
# the first value of a key in a section counts; blanks around the key and
# the value are not part of them.
declare -gA ini_values=()
ini_file=
ini_load() {
	[[ $ini_file == "$1" ]] && return 0
	local line section= name value
	ini_values=()
	ini_file=$1
	[[ -r $1 ]] || return 0
	while IFS= read -r line || [[ -n $line ]]; do
		if [[ $line =~ ^[[:blank:]]*\[ ]]; then
			section=${line//[[:blank:]]/}
			continue
		fi
		[[ -n $section && $line == *=* ]] || continue
		name=${line%%=*}
		name=${name//[[:blank:]]/}
		[[ -v ini_values["$section$name"] ]] && continue
		value=${line#*=}
		value=${value#"${value%%[!$' \t']*}"}
		value=${value%"${value##*[!$' \t\r']}"}
		ini_values["$section$name"]=$value
	done <"$1"
}

# The pin of a hardware-configuration value "gpio-<n>[,...]", or nothing.
hw_gpio_pin() {
	[[ ${1,,} =~ ^[[:space:]]*gpio-([0-9]+) ]] && echo "${BASH_REMATCH[1]}"
}

start_device_models() {
	local defaults=/etc/ipcam/default_nvram model logo file lens tty hw reset boot slave
	[[ -x $build/bin/nvram_tool ]] || return 0
	model=$("$build/bin/nvram_tool" get MODEL_TYPE 2>/dev/null) || return 0
	logo=$("$build/bin/nvram_tool" get WEB_LOGO 2>/dev/null) || logo=0
	file=$defaults/model.$model.conf
	[[ -f $file ]] || return 0
	# Loaded here, so the lookups in command substitutions find it read.
	ini_load "$file"

	# The lens microcontroller: zf_lens_type_0 = TMPM342_<lens>,<vin sync>,<ttyS>.
	lens=$(ini_get "$file" zf_lens_type_0 "web_log_$logo" common) || lens=
	lens=${lens//[[:space:]]/}
	if [[ ${lens^^} == TMPM342* && $lens =~ ,[0-9]+,([0-4])$ && -x $build/bin/board_lensmcu ]]; then
		tty=${BASH_REMATCH[1]}
		hw=$(ini_get "$file" hw_conf "web_log_$logo" common) || hw=
		reset= boot=
		if [[ -n $hw && -f $defaults/$hw ]]; then
			reset=$(hw_gpio_pin "$(ini_get "$defaults/$hw" lens_mcu_reset "model_$model" common)")
			boot=$(hw_gpio_pin "$(ini_get "$defaults/$hw" lens_mcu_boot "model_$model" common)")
		fi
		mkdir -p /run/board/serial
		start lensmcu "$build/bin/board_lensmcu" --reset-gpio "${reset:--1}" --boot-gpio "${boot:--1}" \
			/run/board/serial "$tty"
		wait_ready "/run/board/serial/ttyS$tty" $! 10
		read -r slave <"/run/board/serial/ttyS$tty" 2>/dev/null && bind_serial "$tty" "$slave"
		# Its vin sync pin pulses once a frame: counted, not journaled.
		[[ $lens =~ ,([0-9]+),[0-4]$ && -x $build/bin/board_video_tool ]] &&
			"$build/bin/board_video_tool" lens pulse "${BASH_REMATCH[1]}" >/dev/null
	fi
	# The I/O board: the UART of the first ur731t point, "ur731t_<kind>-<pin>-<pin
	# 2>,<active>,<uart>" (or "...-<pin>-<pin 2>,<uart>").
	hw=$(ini_get "$file" hw_conf "web_log_$logo" common) || hw=
	if [[ -n $hw && -f $defaults/$hw && -x $build/bin/board_db731t ]]; then
		tty=$(awk -v want="[model_$model]" '
			/^[ \t]*\[/ { gsub(/[ \t]/, ""); inside = ($0 == want || $0 == "[common]"); next }
			inside && /=[ \t]*ur731t_/ {
				v = substr($0, index($0, "=") + 1); gsub(/[ \t\r]/, "", v)
				n = split(v, f, ","); split(f[1], p, "-")
				if (p[3] == "") next
				u = (n >= 3) ? f[3] : (n == 2 ? f[2] : "")
				if (u ~ /^[0-4]$/) { print u; exit }
			}' "$defaults/$hw")
		if [[ -n $tty ]] && ! mountpoint -q "/dev/ttyS$tty"; then
			mkdir -p /run/board/serial
			start db731t "$build/bin/board_db731t" /run/board/serial "$tty"
			wait_ready "/run/board/serial/ttyS$tty" $! 10
			read -r slave <"/run/board/serial/ttyS$tty" 2>/dev/null && bind_serial "$tty" "$slave"
		fi
	fi
	start_lens_chip "$file" "$logo" "$model"
	start_rs485_sink "$file" "$logo" "$model"
	start_ptz_models "$file" "$logo"
	return 0
}

# With features.rs485.support, a sink on the UART of the "rs485" point
# ("uart-<n>") journals what the lens frame sender writes ("rs485 rx ...");
# the journal's "gpio <pin> set" lines of rs485_control_out around it show
# the transmitter enabled.
start_rs485_sink() { # start_rs485_sink MODEL_FILE LOGO MODEL
	local file=$1 logo=$2 model=$3 support hw port slave
	local defaults=/etc/ipcam/default_nvram
	support=$(ini_get "$file" features.rs485.support "web_log_$logo" common) || return 0
	((support > 0)) 2>/dev/null || return 0
	hw=$(ini_get "$file" hw_conf "web_log_$logo" common) || return 0
	[[ -f $defaults/$hw && -x $build/bin/board_serial_sink ]] || return 0
	port=$(ini_get "$defaults/$hw" rs485 "model_$model" common) || return 0
	[[ ${port,,} =~ ^uart-([0-4])$ ]] || return 0
	port=${BASH_REMATCH[1]}
	mountpoint -q "/dev/ttyS$port" && return 0
	mkdir -p /run/board/serial
	start rs485 "$build/bin/board_serial_sink" rs485 /run/board/serial "$port"
	wait_ready "/run/board/serial/ttyS$port" $! 10
	read -r slave <"/run/board/serial/ttyS$port" 2>/dev/null && bind_serial "$port" "$slave"
}

# The MS41909 lens chip in boardd: zf_lens_type_0 = MS41909_<lens>,0.1 with
# zoom_ic_vd and zoom_ic_reset on SoC GPIOs.
start_lens_chip() { # start_lens_chip MODEL_FILE LOGO MODEL
	local file=$1 logo=$2 model=$3 lens id hw vd reset
	local defaults=/etc/ipcam/default_nvram
	lens=$(ini_get "$file" zf_lens_type_0 "web_log_$logo" common) || return 0
	lens=${lens//[[:space:]]/}
	[[ ${lens,,} =~ ,0\.1$ ]] || return 0
	case ${lens%%,*} in
	[Mm][Ss]41909_[Qq][Mm]6291_[Ww]7[Kk]24_[Ii][Rr]5362_3[Mm]) id=1 ;;
	[Mm][Ss]41909_[Qq][Mm]6291_[Ww]7[Kk]24_[Ii][Rr]5362_5[Mm]) id=2 ;;
	[Mm][Ss]41909_[Qq][Mm]74816_3[Mm]) id=3 ;;
	[Mm][Ss]41909_[Gg][Ww]581460_4[Mm][Pp]) id=5 ;;
	[Mm][Ss]41909_[Qq][Mm]74829_8[Mm][Pp]) id=6 ;;
	[Mm][Ss]41909_[Qq][Mm]74870_8[Mm][Pp]) id=7 ;;
	[Mm][Ss]41909_[Qq][Mm]74835_4[Mm][Pp]) id=8 ;;
	[Mm][Ss]41909_[Tt][Ee][Ss][Tt]) id=9 ;;
	*) return 0 ;;
	esac
	hw=$(ini_get "$file" hw_conf "web_log_$logo" common) || return 0
	[[ -f $defaults/$hw ]] || return 0
	vd=$(hw_gpio_pin "$(ini_get "$defaults/$hw" zoom_ic_vd "model_$model" common)")
	reset=$(hw_gpio_pin "$(ini_get "$defaults/$hw" zoom_ic_reset "model_$model" common)")
	[[ -n $vd && -n $reset && -x $build/bin/board_video_tool ]] || return 0
	"$build/bin/board_video_tool" lens setup "$id" "$vd" "$reset" >/dev/null
}

# The model of the module a PTZ module setting's protocol names: head, zoom,
# or rs485 for the remote-control port (whatever protocol it names): the
# keyboard line with the I/O extension board on it.
ptz_model_name() { # ptz_model_name KEY PROTOCOL
	local proto=${2,,}
	case $1 in
	PTZF_REMOTE_CONTROL_MODULE) echo rs485 ;;
	*)
		case $proto in
		tavik_pt_*) echo head ;;
		tavik_zf_* | tavik_molvex_* | tavik_kp3716m_* | wonwoo_* | tavik_r8146_*) echo zoom ;;
		esac
		;;
	esac
}

# Starts one model per port that the PTZ module settings name ("<protocol>,
# Uart-<n>|RS485-<n>,..."); the first setting naming a port chooses its
# model. Until a module's own model exists, a sink holds its port.
start_ptz_models() { # start_ptz_models MODEL_FILE LOGO
	local file=$1 logo=$2 key value proto itf name port slave
	local -A claimed=()
	[[ -x $build/bin/board_serial_sink ]] || return 0
	for key in PTZF_PAN_MODULE PTZF_TILT_MODULE PTZF_ZOOM_MODULE PTZF_FOCUS_MODULE PTZF_VIDEO_AAA_MODULE \
		PTZF_REMOTE_CONTROL_MODULE; do
		value=$(ini_get "$file" "$key" "web_log_$logo" common) || continue
		value=${value//[[:space:]]/}
		proto=${value%%,*}
		[[ $value == *,* ]] || continue
		itf=${value#*,}
		itf=${itf%%,*}
		[[ ${itf,,} =~ ^(uart|rs485)-([0-4])$ ]] || continue
		port=${BASH_REMATCH[2]}
		[[ -n ${claimed[$port]:-} ]] && continue
		name=$(ptz_model_name "$key" "$proto")
		[[ -n $name ]] || continue
		claimed[$port]=$name
		mkdir -p /run/board/serial
		if [[ $name == head && -x $build/bin/board_serial_head ]]; then
			local tmin tmax
			tmin=$(ini_get "$file" PTZF_MIN_TILT_POSITION "web_log_$logo" common) || tmin=-1000
			tmax=$(ini_get "$file" PTZF_MAX_TILT_POSITION "web_log_$logo" common) || tmax=9000
			start "$name" "$build/bin/board_serial_head" /run/board/serial "$port" "${tmin//[[:space:]]/}" "${tmax//[[:space:]]/}"
		elif [[ $name == zoom && -x $build/bin/board_zoom ]]; then
			start zoom "$build/bin/board_zoom" /run/board/serial "$port"
		elif [[ $name == rs485 && -x $build/bin/board_rs485 ]]; then
			start rs485 "$build/bin/board_rs485" /run/board/serial "$port"
		else
			start "$name" "$build/bin/board_serial_sink" "$name" /run/board/serial "$port"
		fi
		wait_ready "/run/board/serial/ttyS$port" $! 10
		read -r slave <"/run/board/serial/ttyS$port" 2>/dev/null && bind_serial "$port" "$slave"
	done
	return 0
}
