#!/usr/bin/env bash
# Runs a build command with its whole output kept in a log file, and shows how far the build is on the terminal:
# the build tool's [n/N] count on one line rewritten in place (on a terminal), or a line per tenth of the steps
# (in a pipe or CI log). Lines starting with "setup:" (what scripts/setup.sh is installing) are shown as they come.
# On failure it prints the log's last lines and its name, and exits with the command's status.
#
#   scripts/build_progress.sh LOG COMMAND [ARGS...]
set -uo pipefail
log=$1
shift

tty=0
[ -t 1 ] && tty=1
width=$(( $(tput cols 2>/dev/null || echo 100) - 1 ))

show() {
    local line shown=-10 open=0 n total pct step
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
            n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} step=${BASH_REMATCH[3]}
            # ninja's check of its own build files (CMake's CONFIGURE_DEPENDS globs) has a count of its own
            # ("[0/2] Re-checking globbed directories..."): only the build's steps are counted.
            case $step in "Re-checking globbed directories"* | "Re-running CMake"*) continue ;; esac
            pct=$(( 100 * n / total ))
            if [ $tty = 1 ]; then
                line=$(printf '  building: %d/%d steps (%d%%), %dm%02ds: %s' "$n" "$total" "$pct" \
                       $((SECONDS / 60)) $((SECONDS % 60)) "$step")
                printf '\r\033[K%s' "${line:0:width}"
                open=1
            elif [ $(( pct / 10 )) != $(( shown / 10 )) ] || [ "$n" = "$total" ]; then
                printf '  building: %d/%d steps (%d%%), %dm%02ds\n' "$n" "$total" "$pct" \
                       $((SECONDS / 60)) $((SECONDS % 60))
                shown=$pct
            fi
        elif [[ $line == setup:* ]]; then
            [ $open = 1 ] && printf '\r\033[K'
            open=0
            printf '  %s\n' "$line"
        fi
    done
    [ $open = 1 ] && printf '\n'
    return 0
}

"$@" 2>&1 | tee "$log" | show
status=${PIPESTATUS[0]}
if [ "$status" != 0 ]; then
    echo "---- last lines of $log ----"
    tail -n 40 "$log"
    echo "build failed (exit $status): the full output is in $log"
fi
exit "$status"
