# sandbox-lib.sh: shell functions shared by scripts/screenshot and
# scripts/demo, which run the real programs of a sandbox build on one machine.
# Source it after setting:
#   me          the script's name, for messages
#   root_dir    the project's root
#   build_dir   the sandbox build (absolute)
#   work        a private work directory (logs, display number, runtime dirs)
# It sets app, standin, helper, ferryd, spool_receipt, receipt_filter,
# receipt_monitor, capture_backend, the build's fixed
# paths (sandbox_root, config_file, account_file, helper_socket, spool_dir),
# and the pids of what it starts (xvfb_pid, app_pid, standin_pid, helper_pid,
# ferryd_pid), which stop_all ends. A script that runs installed programs
# sets app, standin, helper and ferryd itself after sourcing it.

PATH="$PATH:/usr/sbin:/sbin:/usr/bin:/bin"
# ImageMagick by full path: another `convert` may come first on PATH.
import=/usr/bin/import
convert=/usr/bin/convert

app=$build_dir/src/app/Tallyra/CorvelCloudServices
standin=$build_dir/src/tools/corvel-cloud-standin
helper=$build_dir/src/tools/tallyra-write-file-helper
spool_receipt=$build_dir/src/tools/tallyra-spool-receipt
ferryd=$build_dir/src/ferryd/ferryd/ferryd
upload_query=$build_dir/src/tools/tallyra-upload-query
queue_tool=$build_dir/src/tools/tallyra-queue
receipt_filter=$build_dir/src/producer/tallyra-receipt-filter
receipt_monitor=$build_dir/src/producer/tallyra-receipt-monitor
# A backend of the tests' own that writes every job's bytes to its file.
capture_backend=$root_dir/tests/fixtures/capture-backend
constants=$build_dir/generated/InstallationConstants.h

xvfb_pid=
cupsd_started=
app_pid=
standin_pid=
helper_pid=
ferryd_pid=
query_pid=
display=

fail() {
    echo "$me: $*" >&2
    exit 1
}

# The fixed paths of the build.
constant() {
    sed -n "s/^inline constexpr const char $1\[\] = \"\(.*\)\";$/\1/p" "$constants"
}
read_constants() {
    [ -r "$constants" ] || fail "no $constants (build the sandbox build first)"
    sandbox_root=$(constant kRoot)
    config_file=$(constant kConfigFile)
    account_file=$(constant kAccountFile)
    helper_socket=$(constant kHelperSocket)
    spool_dir=$(constant kSpoolDirectory)
    notify_dir=$(constant kNotifyDirectory)
    notification_name=$(constant kNotificationName)
    query_socket=$(constant kQuerySocket)
    spooler_user=$(constant kSpoolerUser)
    [ -n "$sandbox_root" ] || fail "$build_dir is not a sandbox build (its paths are the real installation's)"
}

# Waits up to SECONDS for a shell condition; fails with MESSAGE otherwise.
wait_until() {  # SECONDS MESSAGE CONDITION...
    limit=$(($1 * 10))
    message=$2
    shift 2
    n=0
    until "$@"; do
        n=$((n + 1))
        [ "$n" -le "$limit" ] || fail "$message"
        sleep 0.1
    done
}

running() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Ends process PID (TERM, then KILL after five seconds) and reaps it.
end_pid() {  # PID
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null || return 0
    n=0
    while kill -0 "$1" 2>/dev/null; do
        n=$((n + 1))
        if [ "$n" -ge 50 ]; then
            kill -KILL "$1" 2>/dev/null
            break
        fi
        sleep 0.1
    done
    wait "$1" 2>/dev/null
    return 0
}

stop_all() {
    end_pid "$app_pid"
    app_pid=
    end_pid "$ferryd_pid"
    ferryd_pid=
    end_pid "$helper_pid"
    helper_pid=
    end_pid "$query_pid"
    query_pid=
    end_pid "$standin_pid"
    standin_pid=
    end_pid "$xvfb_pid"
    xvfb_pid=
}

# A private CUPS scheduler in $work/cupsd, ended with this shell, with the
# queues Counter and Kitchen (supported receipt printers) and Office (another
# printer); sets cups_address.
start_cups_with_queues() {
    cups_address=$("$root_dir/scripts/private-cupsd" start "$work/cupsd" --watch $$ 2>"$work/cupsd.log") ||
        fail "the private CUPS scheduler did not start: $(cat "$work/cupsd.log")"
    cupsd_started=yes
    # The receipt printer PPD of the tests, with another make-and-model text.
    for ppd in "receipt|Corvel RC-80 Receipt" "laser|Generic Laser"; do
        sed "s|^\*NickName:.*|*NickName: \"${ppd#*|}\"|" "$root_dir/tests/fixtures/receipt-printer.ppd" \
            >"$work/${ppd%%|*}.ppd" || fail "cannot write $work/${ppd%%|*}.ppd"
    done
    for queue in "Counter|receipt|Front Counter" "Kitchen|receipt|Kitchen Receipts" "Office|laser|Office Laser"; do
        name=${queue%%|*}
        rest=${queue#*|}
        lpadmin -h "$cups_address" -p "$name" -E -v file:/dev/null -P "$work/${rest%%|*}.ppd" \
            -D "${rest#*|}" 2>>"$work/cupsd.log" || fail "cannot add the queue $name"
    done
}
# A private CUPS scheduler in $cups_dir/cupsd, ended with this shell, that
# prints for real: the receipt queues Counter and Kitchen (supported printers
# whose jobs go through the rasteriser and a pass-through "driver" to a file,
# $cups_dir/out-QUEUE.prn) and Reference, a queue of the same PPD under another
# printer's name that no registration touches: its bytes are what the
# printer gets without the producer. FILTER is the receipt filter to run
# (empty: the scheduler's own filters, an installed filter among them).
# MONITOR, when given, is the raw receipt capture's port monitor to install;
# the queues then print through the capture backend (capt:FILE), since a
# file: device writes nothing for a raw job (lp -o raw), which passes no
# filter. Sets cups_address and cups_dir: a directory of its own, not $work,
# since the filters below it run as the spooler's user, who must reach them
# (and must not reach $work).
start_cups_printing() {  # [FILTER [MONITOR]]
    device=file
    cups_options="--filter $root_dir/tests/fixtures/passthrough-driver${1:+ --filter $1}"
    if [ -n "${2:-}" ]; then
        cups_options="$cups_options --monitor $2 --backend capt=$capture_backend"
        device=capt
    fi
    cups_dir=$(mktemp -d /tmp/tly-cups-XXXXXX) && chmod 0755 "$cups_dir" ||
        fail "cannot make a directory for the scheduler"
    # shellcheck disable=SC2086 # cups_options: words on purpose (no path holds a space)
    cups_address=$("$root_dir/scripts/private-cupsd" start "$cups_dir/cupsd" --watch $$ $cups_options 2>"$work/cupsd.log") ||
        fail "the private CUPS scheduler did not start: $(cat "$work/cupsd.log")"
    cupsd_started=yes
    sed "s|^\*NickName:.*|*NickName: \"Reference Raster Printer\"|" "$root_dir/tests/fixtures/receipt-raster.ppd" \
        >"$cups_dir/reference.ppd" || fail "cannot write $cups_dir/reference.ppd"
    for queue in "Counter|$root_dir/tests/fixtures/receipt-raster.ppd|Front Counter" \
        "Kitchen|$root_dir/tests/fixtures/receipt-raster.ppd|Kitchen Receipts" \
        "Reference|$cups_dir/reference.ppd|Reference printer"; do
        name=${queue%%|*}
        rest=${queue#*|}
        lpadmin -h "$cups_address" -p "$name" -E -v "$device:$cups_dir/out-$name.prn" -P "${rest%%|*}" \
            -D "${rest#*|}" 2>>"$work/cupsd.log" || fail "cannot add the queue $name"
    done
}

# Prints FILE on QUEUE with lp (and its further OPTIONS, e.g. -o raw) and
# waits until the job completed; sets job_id.
print_job() {  # QUEUE FILE [OPTION]...
    print_queue=$1
    print_file=$2
    shift 2
    job_id=$(lp -h "$cups_address" -d "$print_queue" "$@" "$print_file" 2>>"$work/cupsd.log" |
        sed -n "s/^request id is $print_queue-\([0-9]*\) .*/\1/p")
    [ -n "$job_id" ] || fail "lp did not take the job on $print_queue"
    wait_until 30 "job $print_queue-$job_id did not complete: $(lpstat -h "$cups_address" -l -o "$print_queue" 2>&1 | tr '\n' ' ')" \
        sh -c "lpstat -h '$cups_address' -W completed -o '$print_queue' | grep -q '^$print_queue-$job_id '"
}

# The spool as the package makes it: root:SPOOLER 1770.
make_spool() {
    mkdir -p "$spool_dir" || fail "cannot make $spool_dir"
    chown "root:$spooler_user" "$spool_dir" && chmod 1770 "$spool_dir" ||
        fail "cannot give $spool_dir to $spooler_user"
}

# The upload-setting service, which tells the receipt filter whether a queue
# uploads.
start_upload_query() {
    "$upload_query" 2>"$work/query.log" &
    query_pid=$!
    wait_until 10 "the upload-setting service did not start: $(cat "$work/query.log" 2>/dev/null)" \
        test -S "$query_socket"
}

stop_cups() {
    if [ -n "$cupsd_started" ]; then
        "$root_dir/scripts/private-cupsd" stop "${cups_dir:-$work}/cupsd" >/dev/null 2>&1
    fi
    cupsd_started=
    if [ -n "${cups_dir:-}" ]; then
        case "$cups_dir" in /tmp/tly-cups-*) rm -rf "$cups_dir" ;; esac
        cups_dir=
    fi
}

# The sandbox configuration, with the cloud at ORIGIN.
write_config() {  # ORIGIN CIPHER-KEY CIPHER-IV
    mkdir -p "$(dirname "$config_file")" || fail "cannot make $(dirname "$config_file")"
    cat >"$config_file" <<CONF
# Written by scripts/$me
cipher_key = $2
cipher_iv = $3
cloud_api_origin = $1
device_api_origin = $1
dashboard_origin = https://dashboard.corvel-cloud.example
service_site_url = https://www.corvel-cloud.example/
CONF
}

hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }

# The account file's plain text, decrypted with the configuration's key.
decrypt_account() {  # CIPHER-KEY CIPHER-IV
    openssl enc -d -aes-128-cbc -K "$(hex "$1")" -iv "$(hex "$2")" -in "$account_file"
}

# The stand-in with retailers from ACCOUNTS (a JSON file); sets standin_origin.
start_standin() {  # ACCOUNTS INBOX
    "$standin" --inbox "$2" --accounts "$1" >"$work/standin.out" 2>"$work/standin.log" &
    standin_pid=$!
    wait_until 10 "the stand-in did not start: $(cat "$work/standin.log" 2>/dev/null)" \
        grep -q '^listening on ' "$work/standin.out"
    standin_origin=$(sed -n 's/^listening on //p' "$work/standin.out" | head -n 1)
}

# The file-writing helper (root saves; so do members of lpadmin).
start_helper() {
    "$helper" 2>"$work/helper.log" &
    helper_pid=$!
    wait_until 10 "the helper did not start: $(cat "$work/helper.log" 2>/dev/null)" \
        test -S "$helper_socket"
}

# A virtual display with a black root window, so that a picture of the whole
# screen trims to the windows on it.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1280x900x24 -br -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    wait_until 10 "Xvfb did not start: $(cat "$work/xvfb.log" 2>/dev/null)" test -s "$work/display"
    display=:$(cat "$work/display")
}

app_window_shown() {
    DISPLAY=$display xwininfo -name "Corvel Cloud Services" >/dev/null 2>&1 || {
        running "$app_pid" || fail "the application ended: $(cat "$work/app.log")"
        return 1
    }
}

# Starts the application on the virtual display (CUPS_ADDRESS: its scheduler)
# and waits for its window; gives the window the keyboard focus. With
# app_user set it runs as that user.
start_app() {  # CUPS-ADDRESS
    mkdir -p -m 0700 "$work/runtime" "$work/home"
    runner=env
    if [ -n "${app_user:-}" ]; then
        chown "$app_user" "$work/runtime" "$work/home" || fail "cannot give $work's folders to $app_user"
        runner="runuser -u $app_user -- env"
    fi
    # shellcheck disable=SC2086 # app_env: further VAR=VALUE words, on purpose
    $runner DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime HOME=$work/home \
        CUPS_SERVER=$1 ${app_env:-} "$app" >"$work/app.log" 2>&1 &
    app_pid=$!
    wait_until 10 "the window did not appear: $(cat "$work/app.log")" app_window_shown
    app_wid=$(DISPLAY=$display xdotool search --onlyvisible --name '^Corvel Cloud Services$' | head -n 1)
    focus_app
    wait_painted
}

# Without a window manager nobody gives the focus back when an alert closes,
# and the keyboard goes where the pointer is: give the main window both.
focus_app() {
    DISPLAY=$display xdotool mousemove --window "$app_wid" 20 20 windowfocus --sync "$app_wid"
}

stop_app() {
    end_pid "$app_pid"
    app_pid=
}

# Whether at least COUNT windows of the application are on the screen (the
# main window and the alerts or sheets over it).
windows_shown() {  # COUNT
    [ "$(DISPLAY=$display xdotool search --onlyvisible --name '^(Corvel Cloud Services|Enter Password)$' 2>/dev/null | wc -l)" -ge "$1" ]
}
wait_windows() {  # COUNT
    wait_until 15 "the application showed no further window: $(cat "$work/app.log")" windows_shown "$1"
    wait_painted
}
# Whether fewer than COUNT windows of the application are on the screen (an
# alert or sheet has closed).
windows_fewer() {  # COUNT
    ! windows_shown "$1"
}

# Whether the screen (or the window settle_window names) has settled: a
# picture of it holds more colours than an unpainted window can (the text
# of a painted one is smoothed), and it is the picture of one of the two
# taken before it, so nothing on it is still changing but, at most, a text
# cursor blinking.
screen_settled() {
    DISPLAY=$display "$import" -window "${settle_window:-root}" "$work/settle.png" 2>/dev/null ||
        return 1
    settled_now=$("$convert" "$work/settle.png" -format '%k %#' info: 2>/dev/null) || return 1
    settled_before=${settled_last:-}
    settled_last=${settled_now}
    [ "${settled_now%% *}" -gt 16 ] || return 1
    [ "$settled_now" = "$settled_before" ] || [ "$settled_now" = "${settled_earlier:-}" ] || {
        settled_earlier=$settled_before
        return 1
    }
}

# Whether the screen shows something else than it did when wait_painted
# last saw it settle (either state of a blinking text cursor), for a screen
# that never settles (a busy indicator moves).
screen_changed() {
    DISPLAY=$display "$import" -window root "$work/changed.png" 2>/dev/null || return 1
    changed_now=$("$convert" "$work/changed.png" -format '%k %#' info: 2>/dev/null) || return 1
    [ "$changed_now" != "$settled_last" ] && [ "$changed_now" != "${settled_before:-}" ] &&
        [ "$changed_now" != "${settled_earlier:-}" ]
}

# Waits until the windows on the screen have painted (screen_settled).
wait_painted() {
    settled_last=
    settled_earlier=
    wait_until 10 "the screen did not settle: $(cat "$work/app.log")" screen_settled
}

keys() { DISPLAY=$display xdotool "$@"; }

# The whole screen, trimmed to the windows on it.
shoot_screen() {  # PNG
    DISPLAY=$display "$import" -window root "$work/screen.png" || fail "the screenshot failed"
    "$convert" "$work/screen.png" -trim +repage -bordercolor "#9a9a9a" -border 1 "$1" ||
        fail "cannot write $1"
}

# The main window alone, framed as a window manager would.
shoot_window() {  # PNG
    DISPLAY=$display "$import" -window "Corvel Cloud Services" "$work/shot.png" ||
        fail "the screenshot failed"
    "$convert" "$work/shot.png" -bordercolor "#9a9a9a" -border 1 "$1" || fail "cannot write $1"
}

# Types user name and password into the unregistered view (the user name
# field has the focus; Tab leads to the password field) and presses
# "Register Device" (Alt+R).
type_registration() {  # USER PASSWORD
    keys type --delay 20 "$1"
    keys key Tab
    keys type --delay 20 "$2"
    keys key alt+r
}
