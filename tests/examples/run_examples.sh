#!/usr/bin/env bash
# Runs the examples to their end against a server of their own: a fresh installation in a
# temporary folder with the demo company (`init --demo`), the Python example, the C++ one,
# then the shell script. Fails when the server does not start, an example fails, a file
# that was there before the examples (the demo's books) changed, or the server, stopped
# by SIGTERM after the examples, ends with any status but 0 (a crash, a sanitizer's
# report, or an end of its own before it was stopped). The examples are the checkout's,
# on the checkout's Python module; or those installed in EXAMPLES_DIR (tests/packaging),
# which find their module themselves.
#   run_examples.sh QVOLE57_BINARY CPP_EXAMPLE_BINARY SOURCE_DIR [EXAMPLES_DIR]
set -euo pipefail
qvole57="$1"; cpp_example="$2"; source_dir="$3"
examples="$source_dir/examples"; python_path="$source_dir/python"
if [ $# -ge 4 ]; then examples="$4"; python_path=""; fi
work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work"
export QVOLE57_USER_SETTINGS="$work/user.ini" QVOLE57_MACHINE_SETTINGS="$work/machine.ini"
export QVOLE57_LOCAL_APPDATA="$work/local" QVOLE57_COMMON_APPDATA="$work/common"
export QVOLE57_PROGRAM_FILES="$work/programs" QVOLE57_SOCKET="$work/qvole57.sock"
# The demo company is there as a user has it: the examples must leave its books as they were.
"$qvole57" init --demo >"$work/init.log" 2>&1 || { cat "$work/init.log"; exit 1; }
datos="$(sed -n 's/^DATOS_DIR=//p' "$QVOLE57_USER_SETTINGS")"
(cd "$datos" && find . -type f ! -name '*-lock' | sort | xargs md5sum) >"$work/demo.md5"
"$qvole57" serve >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  [ -S "$QVOLE57_SOCKET" ] && break
  sleep 0.1
done
[ -S "$QVOLE57_SOCKET" ] || { cat "$work/serve.log"; echo "the server did not start"; exit 1; }
echo "== examples/python/post_invoice.py"
PYTHONPATH="$python_path" PYTHONDONTWRITEBYTECODE=1 python3 "$examples/python/post_invoice.py"
echo "== examples/cpp/post_invoice.cc"
"$cpp_example" "$QVOLE57_SOCKET"
echo "== examples/shell/post_invoice.qvs"
"$qvole57" shell --strict <"$examples/shell/post_invoice.qvs" | tee "$work/shell.out"
# The value shown after each marker line.
after() { awk -v m="\"$1\"" 'found { print; exit } $0 == m { found = 1 }' "$work/shell.out"; }
[ "$(after "lines read back")" = 3 ] || { echo "the shell script did not read 3 lines back"; exit 1; }
[ "$(after "lines after annulment")" = 0 ] || { echo "the shell script's entry was not annulled"; exit 1; }
(cd "$datos" && md5sum --check --quiet "$work/demo.md5") ||
  { echo "the examples changed files of the demo company"; exit 1; }
echo "== stopping the server"
kill -TERM "$server" 2>/dev/null || true
status=0
wait "$server" || status=$?
server=""
if [ "$status" -ne 0 ]; then
  cat "$work/serve.log"
  note=""
  if [ "$status" -eq 86 ]; then note=" (a sanitizer's report)"; fi
  echo "the server ended with status $status$note"
  exit 1
fi
