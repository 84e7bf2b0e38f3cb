#!/usr/bin/env bash
# Renders each man page as man(1) would and fails on any warning from the
# formatter.  Exits 77 (skipped) when neither man nor groff is installed.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: check_man.sh PAGE..." >&2; exit 2; }
if command -v man >/dev/null; then
  render() { MANWIDTH=80 man --warnings -l "$1"; }
elif command -v groff >/dev/null; then
  render() { groff -man -ww -Tutf8 "$1"; }
else
  echo "check_man: neither man nor groff is installed; skipped"
  exit 77
fi
status=0
for page in "$@"; do
  warnings=$(render "$page" 2>&1 >/dev/null)
  text=$(render "$page" 2>/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s: warnings:\n%s\n' "$page" "$warnings" >&2
    status=1
  elif [ -z "$text" ]; then
    echo "$page: rendered nothing" >&2
    status=1
  else
    echo "$page: renders cleanly ($(printf '%s\n' "$text" | wc -l) lines)"
  fi
done
exit $status
