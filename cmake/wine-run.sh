#!/usr/bin/env bash
# Runs a 32-bit Windows program under wine for ctest: the cross build's emulator.
#
# Uses $WINEPREFIX when set, otherwise a prefix of its own under the temporary directory (created
# on first use), and silences wine's own diagnostics unless WINEDEBUG says otherwise. The program's
# DLLs (the library and the mingw runtime) lie beside it, where Windows looks first.
set -euo pipefail
command -v wine >/dev/null || { echo "wine-run.sh: wine is not installed (.ci/deps.sh mingw)" >&2; exit 127; }
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/qzxform-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts when the prefix is created.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# A new prefix is made 32-bit; an existing one is used as it is.
if [ ! -d "$WINEPREFIX" ]; then export WINEARCH="${WINEARCH:-win32}"; fi
exec wine "$@"
