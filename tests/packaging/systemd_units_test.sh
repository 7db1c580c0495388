#!/usr/bin/env bash
# The metrics timer as installed: both units pass systemd-analyze verify, the timer is installed
# but not enabled, and the service's own command lines, run as systemd would run them, check a
# sample machine and put its metrics into a textfile directory whole.
#   systemd_units_test.sh BUILD_DIR CONFIGURED_PREFIX SAMPLE_MACHINE
# Exit status 77 is a skip (no systemd-analyze).
set -uo pipefail

build=$1 prefix=$2 machine=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

command -v systemd-analyze >/dev/null ||
    { echo "SKIP: systemd-analyze is not installed (Debian package systemd)"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tc-units.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
root=$(realpath "$scratch")/root

if ! cmake --install "$build" --prefix "$root" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    fail "cmake --install"
fi
units=$root/lib/systemd/system
service=$units/tcfirewire-check.service
timer=$units/tcfirewire-check.timer
[ -f "$service" ] && [ -f "$timer" ] || fail "the units are not installed under lib/systemd/system"
[ ! -e "$root/etc/systemd" ] || fail "the install enables something: $(find "$root/etc/systemd")"
grep -qx 'WantedBy=timers.target' "$timer" || fail "the timer is not for timers.target"
grep -qx 'OnUnitActiveSec=15min' "$timer" || fail "the timer does not run every 15 minutes"
grep -qx 'DynamicUser=yes' "$service" || fail "the service does not run as a user of its own"

# The units name the installed files where the configured prefix puts them; here they lie in the
# test's own folder, so the copies that are verified name them there.
checked=$scratch/checked
mkdir "$checked"
for unit in "$service" "$timer"; do
    sed "s|$prefix/|$root/|g" "$unit" >"$checked/$(basename "$unit")"
done
grep -q "^ExecStart=$root/" "$checked/tcfirewire-check.service" ||
    fail "the service does not start the installed tchost: $(grep ExecStart "$service")"
# The man page is this package's, not yet on the machine's manual path.
if ! (cd "$scratch" && systemd-analyze verify --man=no "$checked/tcfirewire-check.service" \
    "$checked/tcfirewire-check.timer") >"$scratch/verify.log" 2>&1 || [ -s "$scratch/verify.log" ]; then
    fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
fi
echo "ok: systemd-analyze verify accepts both units"

# The service's two commands as systemd runs them: ExecStart with its variables put in, as the
# user of the test; ExecStopPost ("+": as root under systemd) with $$ read as $.
value_of() { sed -n "s|^$1=||p" "$checked/tcfirewire-check.service"; }
runtime=$scratch/run/tcfirewire-check
textfiles=$scratch/textfile
mkdir -p "$runtime" "$textfiles"
start=$(value_of ExecStart)
start=${start//\/run\/tcfirewire-check\//$runtime/}
start=${start//\$TCFIREWIRE_CHECK_OPTIONS/--machine $machine}
read -ra words <<<"$start"
(cd "$scratch" && env -u LD_LIBRARY_PATH "${words[@]}") >"$scratch/check.log" 2>&1
status=$?
[ "$status" -le 1 ] || fail "the service's check exited $status: $(cat "$scratch/check.log")"
echo 'stale' >"$textfiles/tcfirewire.prom"
post=$(value_of ExecStopPost)
post=${post#+}
post=${post//\$\$/\$}
post=${post//\/run\/tcfirewire-check\//$runtime/}
TCFIREWIRE_TEXTFILE_DIRECTORY=$textfiles eval "$post" || fail "the service's publishing failed"
cmp -s "$runtime/tcfirewire.prom" "$textfiles/tcfirewire.prom" ||
    fail "the textfile directory does not hold the check's metrics"
[ "$(ls -A "$textfiles")" = "tcfirewire.prom" ] ||
    fail "the textfile directory holds more: $(ls -A "$textfiles")"
[ "$(stat -c %a "$textfiles/tcfirewire.prom")" = 644 ] || fail "the metrics are not mode 644"
grep -qx "tcfirewire_check_exit_status $status" "$textfiles/tcfirewire.prom" ||
    fail "the published metrics: $(cat "$textfiles/tcfirewire.prom")"
# A check that wrote nothing publishes nothing: the last metrics stay.
rm "$runtime/tcfirewire.prom"
TCFIREWIRE_TEXTFILE_DIRECTORY=$textfiles eval "$post" || fail "publishing nothing failed"
[ -s "$textfiles/tcfirewire.prom" ] || fail "publishing nothing removed the last metrics"
echo "ok: the service's commands check the sample and publish its metrics whole"
