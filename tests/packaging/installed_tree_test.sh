#!/usr/bin/env bash
# Installs the build into a folder of the test's own, as `cmake --install` does for a package,
# and runs the installed tchost on the installed sample machine: the installed binaries must
# find the installed libraries and catalogs, never those of the build tree.
#   installed_tree_test.sh BUILD_DIR PRIVATE_LIBDIR DATADIR LOCALEDIR BINDIR MANDIR LOCALE_PROBE
set -uo pipefail

build=$1 libdir=$2 datadir=$3 localedir=$4 bindir=$5 mandir=$6 probe=$7

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tc-installed.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
root=$(realpath "$scratch")/root

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! cmake --install "$build" --prefix "$root" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    fail "cmake --install"
fi

tchost=$root/$bindir/tchost
library=$root/$libdir/libtcfirewire.so
machine=$root/$datadir/tcfirewire/machines/consistent-bus-sysfs
for file in "$tchost" "$library" "$root/$libdir/liborvcommon.so" "$machine/pci.lspci" \
    "$root/$localedir/de/LC_MESSAGES/tcfirewire.mo" \
    "$root/$datadir/bash-completion/completions/tchost" \
    "$root/$datadir/tcfirewire/schemas/tchost-check.schema.json"; do
    [ -e "$file" ] || fail "not installed: ${file#"$root"/}"
done
echo "ok: the files are installed"

# Each binary's own search path must lead to the installed framework library.
for binary in "$tchost" "$library"; do
    resolved=$(env -u LD_LIBRARY_PATH ldd "$binary" | sed -n 's/^[[:space:]]*liborvcommon\.so => \([^ ]*\) .*/\1/p')
    [ -n "$resolved" ] && [ "$(realpath "$resolved")" = "$root/$libdir/liborvcommon.so" ] ||
        fail "${binary#"$root"/} finds liborvcommon.so at '$resolved'"
done
echo "ok: the installed binaries find the installed framework library"

# Without a library named, the installed tchost loads the installed component.
output=$(cd "$scratch" && env -u LD_LIBRARY_PATH -u TCHOST_LIBRARY "$tchost" check --machine "$machine" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "the installed tchost check exited $status: $output"
grep -q 'passed' <<<"$output" || fail "the installed tchost check shows no passed test: $output"
version=$(cd "$scratch" && env -u LD_LIBRARY_PATH -u TCHOST_LIBRARY "$tchost" --version 2>&1)
grep -qF "from $library" <<<"$version" ||
    fail "the installed tchost --version names no installed component: $version"
echo "ok: the installed tchost checks the installed sample machine with the installed component"

probe_output=$(LD_LIBRARY_PATH=$root/$libdir LANGUAGE=de "$probe")
expected=$(printf '%s\n%s' "$root/$localedir" "Ungültiges XML")
[ "$probe_output" = "$expected" ] ||
    fail "the installed framework library: expected '$expected', got '$probe_output'"
echo "ok: the installed framework library reads the installed catalogs"

if [ -e "$build/man/tchost.1.gz" ]; then
    page=$root/$mandir/man1/tchost.1.gz
    [ -e "$page" ] || fail "the man page is built but not installed"
    # Each command's own options are there: --set is run's, never one of every command.
    gzip -dc "$page" | grep -q '^\.SH COMMANDS' || fail "the man page has no COMMANDS section"
    gzip -dc "$page" | grep -qF '\fB\-\-set\fR' || fail "the man page does not name --set"
    for section in SYNOPSIS COMMANDS ENVIRONMENT FILES '"EXIT STATUS"' EXAMPLES '"SEE ALSO"'; do
        gzip -dc "$page" | grep -qx "\.SH $section" || fail "the man page has no $section section"
    done
    gzip -dc "$page" | grep -q '^\.SS "tchost capture' || fail "the man page does not explain capture"
    echo "ok: the man page is installed with every command's options"
fi
