#!/usr/bin/env bash
# The bash completion of tchost, driven as bash drives it on a Tab: COMP_WORDS and COMP_CWORD
# set, the completion function called, COMPREPLY read. Names come from the built tchost and the
# component on the sample machine.
#   tchost_completion_test.sh COMPLETION TCHOST LIBRARY MACHINE
set -uo pipefail

completion=$1 tchost=$2 library=$3 machine=$4

bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -r "$bash_completion" ]; then
    echo "needs the bash-completion package (scripts/bootstrap test installs it)" >&2
    exit 1
fi
# shellcheck disable=SC1090
source "$bash_completion"
# shellcheck disable=SC1090
source "$completion"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tc-completion.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

failures=0

# Completes the last of the words given, as a Tab at the end of that line does.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tchost
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect "WHAT" "EXPECTED (one per line)" WORDS...
expect() {
    local what=$1 expected=$2
    shift 2
    local got
    got=$(complete_words "$@")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: $what" >&2
        echo "  words:    $*" >&2
        echo "  expected: $(echo "$expected" | tr '\n' ' ')" >&2
        echo "  got:      $(echo "$got" | tr '\n' ' ')" >&2
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

# expect_including "WHAT" INCLUDED EXCLUDED WORDS...: one offer that must be there, one that
# must not.
expect_including() {
    local what=$1 included=$2 excluded=$3
    shift 3
    local got
    got=$(complete_words "$@")
    if ! grep -qxF -- "$included" <<<"$got" || grep -qxF -- "$excluded" <<<"$got"; then
        echo "FAIL: $what: expected $included and not $excluded among: $(echo "$got" | tr '\n' ' ')" >&2
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

commands=$(printf '%s\n' capture catalog check diagnose help identify run topology version watch)
expect "the commands after the library" "$commands" "$tchost" "$library" ""
expect "a command from its start" "check" "$tchost" "$library" "ch"
expect "a command without a library" "$(printf '%s\n' capture catalog check)" "$tchost" "c"
expect "the devices with the installed component" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" run --machine "$machine" ""
expect "the devices with --library" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" --library "$library" -m "$machine" run ""
expect "the options of capture, its own only" "$(printf '%s\n' --anonymize --help --machine --watch)" \
    "$tchost" capture --
expect "a command for help" "run" "$tchost" help "ru"
expect "the devices of the machine" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" "$library" run --machine "$machine" ""
expect "the tests of the device named" "PortCountTest" \
    "$tchost" "$library" run --machine "$machine" fwDevice1 "Po"
expect "the parameters of the test named, with --machine=DIR" \
    "$(printf '%s\n' minports= retries=)" \
    "$tchost" "$library" run "--machine=$machine" fwDevice0 PortCountTest --set ""
expect "a device of diagnose, and nothing after it" "" \
    "$tchost" "$library" diagnose --machine "$machine" fwDevice0 ""
expect "a device of topology" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" "$library" topology --machine "$machine" ""
expect "a device of watch" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" "$library" watch --machine "$machine" ""
expect "a number is not taken for a device" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" "$library" run --retries 2 --machine "$machine" ""
expect "nothing is offered for a number" "" "$tchost" "$library" run --retries ""
expect_including "the options of check" --metrics --picture "$tchost" "$library" check --
expect_including "the options of run" --set --no-such-option "$tchost" "$library" run --

# Paths, from a folder of the test's own.
mkdir "$scratch/work" "$scratch/work/a-machine" && touch "$scratch/work/libplugin.so" \
    "$scratch/work/notes.txt" || exit 1
cd "$scratch/work" || exit 1
expect "the first word: a command, or a library's shared object or folder" \
    "$(printf '%s\n' $commands a-machine libplugin.so | sort)" "$tchost" ""
expect "capture's folder: folders only" "a-machine" "$tchost" capture ""
expect "a machine: folders only" "a-machine" "$tchost" libplugin.so check --machine ""

# identify saves the state when it is given one: completing must never write the user's file.
state=$scratch/work/user.state
expect "devices with --state given" "$(printf '%s\n' fwDevice0 fwDevice1)" \
    "$tchost" "$library" run --state "$state" --machine "$machine" ""
if [ -e "$state" ]; then
    echo "FAIL: completing wrote the state file named with --state" >&2
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures completion checks failed" >&2
    exit 1
fi
