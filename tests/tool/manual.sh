#!/usr/bin/env bash
# manual.sh -- the manual page renders without a warning and names every command the tool
# has; the bash completion loads and completes commands and each command's options.
# Usage: manual.sh MAN_PAGE COMPLETION QUORVEL
set -euo pipefail
page=$1 completion=$2 quorvel=$3
failures=0
check() { if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi; }

warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null)
check "the manual page renders without a warning" [ -z "$warnings" ]
text=$(MANWIDTH=100 man -l "$page" 2>/dev/null)
commands=$("$quorvel" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && $1 { print $1 }')
check "the tool lists its commands" [ -n "$commands" ]
for command in $commands; do
  check "the manual page has a section for $command" grep -q "^   $command\$" <<<"$text"
done
check "the manual page gives every option of render, with its value" bash -c '
  for option in $('"'$quorvel'"' render --help | grep -o -- "--[a-z-]*" | sort -u); do
    grep -q -- "$option" <<<"$0" || { echo "missing $option"; exit 1; }
  done' "$text"
check "the exit codes are documented" grep -q "an output not written" <<<"$text"

complete_words() {  # complete_words WORD...: what the completion offers for the last word
  bash -c 'source "$0"; COMP_WORDS=("${@}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quorvel; printf "%s\n" "${COMPREPLY[@]}"' \
    "$completion" quorvel "$@"
}
export -f complete_words
export completion
check "the completion loads and is bound to quorvel" bash -c "source '$completion' && complete -p quorvel | grep -q _quorvel"
check "commands complete: re -> relabel, render" bash -c "[ \"\$(complete_words re | sort | paste -sd,)\" = relabel,render ]"
check "render's options complete: --out -> --outline, --outline-width, --output" \
  bash -c "[ \"\$(complete_words render x.nii --out | sort | paste -sd,)\" = --outline,--outline-width,--output ]"
check "--max-memory's value is skipped when finding the command" \
  bash -c "complete_words --max-memory 1G volume --var | grep -qx -- --variant"
[ "$failures" -eq 0 ]
