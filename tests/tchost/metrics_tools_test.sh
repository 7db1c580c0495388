#!/usr/bin/env bash
# check --metrics read by the real tools of a Prometheus installation (Debian's prometheus and
# prometheus-node-exporter packages), each case skipped with a message where its tool is absent:
#   metrics_tools_test.sh promtool      TCHOST PLUGIN SOURCE_DIR  every sample's and fixture's
#                                                                   metrics pass promtool's check
#   metrics_tools_test.sh node-exporter TCHOST PLUGIN SOURCE_DIR  the node exporter's textfile
#                                                                   collector serves them
#   metrics_tools_test.sh rules         TCHOST PLUGIN SOURCE_DIR  the README's alert rules load
#                                                                   and fire as they should
# Exit status 77 is a skip.
set -uo pipefail

mode=$1 tchost=$2 plugin=$3 source=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tc-metrics.XXXXXX") || exit 1
exporter=
cleanup() {
    if [ -n "$exporter" ]; then
        kill "$exporter" 2>/dev/null
        wait "$exporter" 2>/dev/null
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

need() {
    command -v "$1" >/dev/null || skip "$1 is not installed (Debian package $2)"
}

# check --metrics on a machine; the metrics file's path.
metrics_of() {
    local machine=$1 file=$scratch/$(basename "$1").prom status
    (cd "$scratch" && "$tchost" "$plugin" check --quiet --metrics "$file" --machine "$machine" \
        >"$scratch/out" 2>&1)
    status=$?
    case $status in
    0 | 1 | 3) ;;
    *) fail "check on $machine exited $status: $(cat "$scratch/out")" ;;
    esac
    [ -f "$file" ] || fail "check on $machine wrote no metrics"
    grep -qx "tcfirewire_check_exit_status $status" "$file" ||
        fail "the metrics of $machine do not give the exit status $status"
    echo "$file"
}

case $mode in
promtool)
    need promtool prometheus
    count=0
    for machine in "$source"/samples/machines/*/ "$source"/tests/fixtures/machines/*/; do
        machine=${machine%/}
        file=$(metrics_of "$machine") || exit 1
        # promtool also lints: any complaint at all fails.
        if ! complaint=$(promtool check metrics <"$file" 2>&1) || [ -n "$complaint" ]; then
            fail "promtool check metrics on the metrics of $machine: $complaint"
        fi
        count=$((count + 1))
    done
    [ "$count" -gt 3 ] || fail "only $count machines were found"
    echo "ok: promtool accepts the metrics of $count machines"
    ;;

node-exporter)
    need prometheus-node-exporter prometheus-node-exporter
    need curl curl
    textfiles=$scratch/textfile
    mkdir "$textfiles"
    file=$(metrics_of "$source/samples/machines/consistent-bus-sysfs") || exit 1
    cp "$file" "$textfiles/tcfirewire.prom"
    # A port that no one holds: an exporter that cannot have it ends at once, and another is tried.
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
            --collector.disable-defaults --collector.textfile \
            --collector.textfile.directory="$textfiles" >"$scratch/exporter.log" 2>&1 &
        exporter=$!
        scraped=
        for _ in $(seq 100); do
            if scraped=$(curl -sf --max-time 5 "http://127.0.0.1:$port/metrics"); then
                break
            fi
            kill -0 "$exporter" 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$scraped" ] && break
        kill "$exporter" 2>/dev/null
        wait "$exporter" 2>/dev/null
        exporter=
    done
    [ -n "$scraped" ] || fail "the node exporter did not answer: $(cat "$scratch/exporter.log")"
    # The collector sorts the labels by name.
    for line in \
        'tcfirewire_test_passed{adapter="0000:05:04.0",device="fwDevice0",guid="424fc0002de51021",test="PortCountTest"} 1' \
        'tcfirewire_test_passed{adapter="0000:05:04.0",device="fwDevice1",guid="0010b90101409990",test="AdapterTest"} 1' \
        'tcfirewire_test_passed{adapter="0000:05:04.0",device="fwDevice0",guid="424fc0002de51021",test="BusStabilityTest"} 1' \
        'tcfirewire_bus_nodes{adapter="0000:05:04.0"} 2' \
        'tcfirewire_bus_ports{adapter="0000:05:04.0"} 4' \
        'tcfirewire_bus_diagnosis_errors{adapter="0000:05:04.0"} 0' \
        'tcfirewire_bus_diagnosis_warnings{adapter="0000:05:04.0"} 1' \
        'tcfirewire_bus_resets{adapter="0000:05:04.0"} 0' \
        'tcfirewire_bus_resets_window_seconds{adapter="0000:05:04.0"} 10' \
        "$(grep '^tcfirewire_check_exit_status ' "$file")" \
        'node_textfile_scrape_error 0'; do
        grep -qxF "$line" <<<"$scraped" || fail "the node exporter does not serve '$line'"
    done
    grep -q '^tcfirewire_check_timestamp_seconds [0-9.e+]*$' <<<"$scraped" ||
        fail "the node exporter serves no check time"
    grep -qx '# TYPE tcfirewire_bus_nodes gauge' <<<"$scraped" ||
        fail "the node exporter lost the type of tcfirewire_bus_nodes"
    echo "ok: the node exporter on 127.0.0.1:$port serves the metrics with their values"
    ;;

rules)
    need promtool prometheus
    # The rules as the README gives them: the YAML block that starts with "groups:".
    awk '/^```yaml$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source/README.md" |
        awk '/^groups:/ { found = 1 } found' >"$scratch/tcfirewire.rules.yml"
    [ -s "$scratch/tcfirewire.rules.yml" ] || fail "the README gives no alert rules"
    promtool check rules "$scratch/tcfirewire.rules.yml" >"$scratch/rules.log" 2>&1 ||
        fail "promtool check rules: $(cat "$scratch/rules.log")"
    cp "$source/tests/fixtures/metrics/alert-rules-test.yml" "$scratch/"
    (cd "$scratch" && promtool test rules alert-rules-test.yml) >"$scratch/test.log" 2>&1 ||
        fail "promtool test rules: $(cat "$scratch/test.log")"
    echo "ok: the README's alert rules load, and fire on a failed test and on unusual resets"
    ;;

*)
    fail "no case '$mode'"
    ;;
esac
