#!/bin/bash
# The session script of Brisko Mirror: one run mirrors one Android device.
#
#   fieldmirror.sh SERIAL SLOT                     a cabled session
#   fieldmirror.sh SERIAL SLOT wifi TARGET NAME    a Wi-Fi session (TARGET is host:port)
#   fieldmirror.sh SERIAL 0 closeleftover          close the adb TCP port a session left open
#
# The application passes ANDROID_ADB_SERVER_PORT (every adb call here uses its server),
# BM_SUPPORT_DIR, BM_LOG and, for sessions, BM_SCREENWH. The script keeps its state files in the
# device folder: lock/pid (its own pid), tessview.pid (the running engine only), status, target,
# battery, hwserial, and `lost` while it waits for a device that went away. It starts the engine
# again when `restart` holds the pid of the engine that just ended, or when a lost device is back,
# and ends with 143 on SIGTERM.
#
# Exit status: 0 the user closed the window, 3 the engine did not start, 4 the device went away
# and did not come back, 143 ended by SIGTERM, 2 wrong arguments.
#
# Nothing read from files, names or targets is ever evaluated: values are only quoted arguments.

set -u
shopt -u patsub_replacement 2>/dev/null || true

serial=${1:-}
slot=${2:-}
mode=${3:-}
S=${BM_SUPPORT_DIR:-}
LOG=${BM_LOG:-/dev/null}

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
ADB=$here/adb
TESSVIEW=$here/../MacOS/tessview

[[ $LOG == */* ]] && mkdir -p -- "${LOG%/*}" 2>/dev/null

log() {
    printf '%s [script] %s\n' "$(date '+%F %T')" "$1" >>"$LOG" 2>/dev/null
}

# A serial names the device folder: letters, digits, ".", "_" and "-", no "..", no leading ".".
valid_serial() {
    [[ $1 =~ ^[A-Za-z0-9._-]+$ && $1 != *..* && $1 != .* ]]
}

# A Wi-Fi target: numeric IPv4 or bracketed IPv6, with a port.
valid_target() {
    local t=$1 o='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
    [[ $t =~ ^$o\.$o\.$o\.$o:[0-9]{1,5}$ ]] && return 0
    [[ $t =~ ^\[[0-9A-Fa-f:.]+(%[A-Za-z0-9_.-]+)?\]:[0-9]{1,5}$ ]]
}

if [[ -z $S ]] || ! valid_serial "$serial" || ! [[ $slot =~ ^[0-9]+$ ]]; then
    log "refused: bad arguments"
    exit 2
fi
D=$S/dev/$serial

# ---- state files ---------------------------------------------------------------------------------

# The trimmed content of a file, "" when missing.
get() {
    local v=''
    [[ -f $1 ]] && IFS= read -r -d '' v <"$1" 2>/dev/null
    v=${v#"${v%%[![:space:]]*}"}
    v=${v%"${v##*[![:space:]]}"}
    printf '%s' "$v"
}

# Writes a file of the device folder atomically (the application may read it at any moment).
put() {
    local f=$D/$1
    local tmp="${f%/*}/.${f##*/}.$$"
    printf '%s\n' "$2" >"$tmp" 2>/dev/null && mv -f -- "$tmp" "$f" 2>/dev/null
    rm -f -- "$tmp" 2>/dev/null
    return 0
}

# ---- texts ---------------------------------------------------------------------------------------

# The text of a strings.tsv key with {1}...{9} filled by the arguments, in one pass: a value
# that an argument brings in is never scanned again.
text() {
    local key=$1 k v='' rest out='' n
    shift
    if [[ -f $S/strings.tsv ]]; then
        while IFS=$'\t' read -r k rest; do
            if [[ $k == "$key" ]]; then v=$rest; break; fi
        done <"$S/strings.tsv"
    fi
    v=${v//'\n'/$'\n'}
    rest=$v
    while [[ $rest == *\{[1-9]\}* ]]; do
        out+=${rest%%\{[1-9]\}*}
        rest=${rest#"${rest%%\{[1-9]\}*}"}
        n=${rest:1:1}
        rest=${rest:3}
        if ((n <= $#)); then out+=${!n}; fi
    done
    printf '%s' "$out$rest"
}

# A notification for the application: written aside, then renamed into the spool.
notify() {
    local dir=$S/notify name
    name=$(date '+%Y%m%d-%H%M%S')-$$-$RANDOM
    mkdir -p -- "$dir" 2>/dev/null || return 0
    printf '%s' "$1" >"$dir/$name.tmp" 2>/dev/null && mv -f -- "$dir/$name.tmp" "$dir/$name"
}

# ---- closing a leftover adb TCP port -------------------------------------------------------------

if [[ $mode == closeleftover ]]; then
    [[ -e $D/port_open ]] || exit 0
    short=${serial:0:4}
    # Reachable under its serial: switch adbd back to USB, which closes port 5555.
    if [[ $("$ADB" -s "$serial" get-state 2>/dev/null) == device ]]; then
        if "$ADB" -s "$serial" usb >/dev/null 2>&1; then
            rm -f -- "$D/port_open"
            log "$short… port 5555 closed"
        fi
        exit 0
    fi
    log "$short… port 5555 not reachable – marker kept"
    exit 0
fi

wifi_target=''
wifi_name=''
if [[ $mode == wifi ]]; then
    wifi_target=${4:-}
    wifi_name=${5:-}
    if ! valid_target "$wifi_target"; then
        log "[$serial] refused: Wi-Fi target is not an address with a port"
        exit 2
    fi
elif [[ -n $mode ]]; then
    log "[$serial] refused: unknown mode"
    exit 2
fi

# ---- the session ---------------------------------------------------------------------------------

mkdir -p -- "$D/lock" 2>/dev/null
put lock/pid "$$"

epid=''
term=0

cleanup() {
    rm -f -- "$D/tessview.pid" "$D/lock/pid" "$D/lost" "$D/.adb.$$" 2>/dev/null
    rmdir -- "$D/lock" 2>/dev/null
}

# SIGTERM (quit, takeover, merge, orphan clean-up): end the engine, wait for it, then end.
on_term() {
    term=1
    # An engine started just before the signal has no $epid yet: it is the last background job
    # (otherwise that is an adb run, which may end as well).
    local p=${epid:-${!:-}} i
    if [[ -n $p ]] && kill -0 "$p" 2>/dev/null; then
        kill -TERM "$p" 2>/dev/null
        for ((i = 0; i < 50; i++)); do
            kill -0 "$p" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
    fi
    cleanup
    exit 143
}
trap on_term TERM INT HUP

# Runs adb with a time limit, its output into $adb_file. In the background, so that SIGTERM is
# handled at once instead of after adb has returned.
adb_file="$D/.adb.$$"
adb_run() {
    timeout 10 "$ADB" "$@" </dev/null >"$adb_file" 2>/dev/null &
    wait "$!"
}

adb_target=$serial
if [[ -n $wifi_target ]]; then
    adb_target=$wifi_target
    adb_run connect "$wifi_target"
fi
put target "$adb_target"
# Markers meant for an earlier session.
rm -f -- "$D/usbnow" "$D/wifinow" "$D/restart" 2>/dev/null

# What the device says of itself: model, hardware serial and battery, in one adb call.
read_device() {
    local line level='' powered=0
    adb_run -s "$adb_target" shell 'getprop ro.product.model; getprop ro.serialno; dumpsys battery'
    model=''
    hwserial=''
    local n=0
    while IFS= read -r line; do
        line=${line%$'\r'}
        case $n in
        0) model=$line ;;
        1) hwserial=$line ;;
        *)
            case $line in
            *'level:'*) level=${line##*level: } ;;
            *'AC powered: true'* | *'USB powered: true'* | *'Wireless powered: true'*) powered=1 ;;
            esac
            ;;
        esac
        n=$((n + 1))
    done <"$adb_file"
    rm -f -- "$adb_file"
    [[ -n $hwserial ]] && put hwserial "$hwserial"
    [[ $level =~ ^[0-9]+$ ]] && put battery "$level $powered"
    return 0
}

# The recordings folder: the one chosen in the settings, else the videos folder's own.
recordings_dir() {
    local dir line
    dir=$(get "$S/recdir")
    if [[ -n $dir && -d $dir && -w $dir ]]; then
        printf '%s' "$dir"
        return
    fi
    dir=''
    local dirs=${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs
    if [[ -f $dirs ]]; then
        while IFS= read -r line; do
            if [[ $line =~ ^XDG_VIDEOS_DIR=\"(.*)\"$ ]]; then
                dir=${BASH_REMATCH[1]}
                # Only $HOME is expanded, literally; nothing else of the file is interpreted.
                [[ $dir == \$HOME* ]] && dir=$HOME${dir#\$HOME}
            fi
        done <"$dirs"
    fi
    [[ $dir == /* ]] || dir=$HOME/Videos
    printf '%s' "$dir/Brisko Mirror"
}

# The engine's arguments from the option files as they are now.
build_args() {
    args=(-s "$adb_target")
    local title q tile fs
    title="[$label] $name"
    args+=("--window-title=$title")

    q=$(get "$D/quality")
    [[ -z $q ]] && q=$(get "$S/quality")
    if [[ $q == high ]]; then
        args+=(--video-bit-rate=16M --max-size=1920 --max-fps=60)
    else
        args+=(--video-bit-rate=8M --max-size=1280 --max-fps=30)
    fi

    fs=$(get "$D/fullscreen")
    tile=$(get "$D/tile")
    if [[ $fs =~ ^(-?[0-9]+)\ (-?[0-9]+)$ ]]; then
        args+=("--window-x=${BASH_REMATCH[1]}" "--window-y=${BASH_REMATCH[2]}" --fullscreen)
    elif [[ $tile =~ ^(-?[0-9]+)\ (-?[0-9]+)\ ([0-9]+)\ ([0-9]+)$ ]]; then
        args+=(--window-borderless "--window-x=${BASH_REMATCH[1]}" "--window-y=${BASH_REMATCH[2]}"
            "--window-width=${BASH_REMATCH[3]}" "--window-height=${BASH_REMATCH[4]}")
    fi

    if [[ $(get "$S/ontop") == 1 && $(get "$S/presentation_notop") != 1 ]]; then
        args+=(--always-on-top)
    fi
    local pt
    pt=$(get "$S/presentation_timeout")
    if [[ $pt =~ ^[0-9]+$ ]] && ((pt > 0)); then
        args+=("--screen-off-timeout=$(((pt + 999) / 1000))")
    fi

    [[ $(get "$D/audio") == 1 ]] || args+=(--no-audio)

    recording=0
    if [[ $(get "$D/recording") == 1 || $(get "$S/recording") == 1 ]]; then
        local dir safe
        dir=$(recordings_dir)
        if mkdir -p -- "$dir" 2>/dev/null; then
            safe=${name//[\/:\\]/-}
            safe=${safe//[[:cntrl:]]/-}
            [[ -z $safe ]] && safe=Headset
            args+=("--record=$dir/$safe $(date '+%Y-%m-%d %H.%M.%S').mp4")
            recording=1
        fi
    fi
}

write_status() {
    local parts
    parts="[$label] $name"
    if [[ -n $wifi_target ]]; then
        parts+=" · $(text script.wifi)"
    else
        parts+=" · $(text script.usb)"
    fi
    ((recording)) && parts+=" · $(text script.recording)"
    put status "$parts"
}

# Waits for the engine; a trapped signal interrupts `wait` only while the engine still runs.
wait_engine() {
    local st
    while :; do
        wait "$epid"
        st=$?
        if ((st > 128)) && kill -0 "$epid" 2>/dev/null; then continue; fi
        break
    done
    engine_status=$st
}

# How long a session waits for a device that went away, in seconds (BM_LOST_SECONDS for runs
# that cannot wait that long); time while the computer sleeps does not count.
lost_limit=300
[[ ${BM_LOST_SECONDS:-} =~ ^[0-9]{1,6}$ ]] && lost_limit=$BM_LOST_SECONDS

# The device went away: wait for it under the `lost` marker, which tells the application that it
# may take the session over on Wi-Fi (by SIGTERM). True when the device is back: on USB (the
# application's `usbnow`, which also ends a Wi-Fi session's wait on the cable), or, for a Wi-Fi
# session, at its address again.
wait_for_device() {
    local waited=0 state
    put lost ''
    log "[$serial] device lost – waiting for it"
    while ((waited < lost_limit)); do
        if [[ -e $D/usbnow ]]; then
            rm -f -- "$D/usbnow"
            if [[ -n $wifi_target ]]; then
                wifi_target=''
                adb_target=$serial
                put target "$adb_target"
            fi
        elif [[ -n $wifi_target ]] && ((waited % 5 == 0)); then
            adb_run connect "$wifi_target"
        fi
        adb_run -s "$adb_target" get-state
        state=$(get "$adb_file")
        rm -f -- "$adb_file"
        if [[ $state == device ]]; then
            rm -f -- "$D/lost"
            log "[$serial] device back"
            return 0
        fi
        sleep 1 &
        wait "$!"
        [[ $(get "$S/sleep") == 1 ]] || waited=$((waited + 1))
    done
    rm -f -- "$D/lost"
    return 1
}

failures=0
while :; do
    read_device
    label=$(get "$D/label")
    name=$(get "$D/name")
    [[ -z $name ]] && name=$wifi_name
    [[ -z $name ]] && name=$model
    [[ -z $name ]] && name=$(get "$D/model")
    [[ -z $name ]] && name=$serial
    [[ -z $model ]] && model=$(get "$D/model")
    [[ -z $model ]] && model=$name
    build_args
    write_status

    if [[ -n $wifi_target ]]; then via=$(text script.wifi); else via=$(text script.usb); fi
    log "tessview -> $serial ([$label] ${model:0:40} · $via)"
    BRISKO_SERIAL=$serial BRISKO_DEV_DIR=$D TESSVIEW_ICON_DIR=$D/icon ADB=$ADB \
        "$TESSVIEW" "${args[@]}" </dev/null >/dev/null 2>&1 &
    epid=$!
    put tessview.pid "$epid"
    wait_engine
    # The pid file names only a running engine.
    rm -f -- "$D/tessview.pid"
    ended=$epid
    epid=''
    ((term)) && on_term

    if [[ $(get "$D/restart") == "$ended" ]]; then
        rm -f -- "$D/restart"
        log "[$serial] engine restarted with the current options"
        failures=0
        continue
    fi

    case $engine_status in
    0)
        log "[$serial] window closed"
        cleanup
        exit 0
        ;;
    1)
        failures=$((failures + 1))
        if ((failures < 3)); then
            log "[$serial] engine did not start (attempt $failures) – trying again"
            sleep 1
            continue
        fi
        log "[$serial] engine did not start – giving up"
        notify "$(text script.startFailed "$name")"
        cleanup
        exit 3
        ;;
    2)
        if wait_for_device; then
            failures=0
            continue
        fi
        log "[$serial] device did not come back"
        cleanup
        exit 4
        ;;
    *)
        log "[$serial] device disconnected (engine status $engine_status)"
        cleanup
        exit 4
        ;;
    esac
done
