#!/usr/bin/env bash
# The local sandbox: sets up, builds brask, and runs the whole loop on
# 127.0.0.1 with a fake relay and a fake Forgejo (dev/fake_peers.cpp): a
# dispatcher, two slot listeners, a "/claude fix the flaky test" comment on
# issue 42, the acknowledgement, the slot's WAKEUP lines, the slot table, the
# agent signing off, and a clean stop. Nothing leaves the machine.
#
#   dev/run.sh                       BRASK_SANDBOX_KEEP=1 keeps the logs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRASK_TESTS=OFF -DBRASK_DEV=ON >/dev/null
ninja -C build brask brask_net brask_dev_peers

brask=$root/build/brask
peers=$root/build/brask_dev_peers
repo=tenvik/brask
work=$(mktemp -d "${TMPDIR:-/tmp}/brask-sandbox.XXXXXX")
mkdir -m 700 "$work/home"
cd "$work"

# --- plumbing -----------------------------------------------------------------

names=()  # what each started process is, by its position in pids
pids=()
started() { names+=("$1"); pids+=("$2"); }

# SIGTERM to one process, then wait (at most 15 s) for its exit status.
stop_one() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  return "$rc"
}

finished=0
cleanup() {
  local rc=$? i
  trap - EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [ -n "${pids[i]}" ] && { stop_one "${pids[i]}" || true; }
  done
  if [ "$finished" = 1 ] && [ -z "${BRASK_SANDBOX_KEEP:-}" ]; then
    rm -rf "$work"
  else
    echo "Logs and state: $work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'fail "line $LINENO: a command failed"' ERR

fail() {
  echo >&2
  echo "sandbox: $*" >&2
  for f in "$work"/*.log; do
    echo "--- ${f##*/}" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

# Waits (at most 20 s) until FILE holds TEXT.
wait_for_text() {
  local file=$1 text=$2 i
  for ((i = 0; i < 200; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "timed out waiting for \"$text\" in ${file##*/}"
}

# brask and the peers run with a home of their own and no inherited tokens or
# slot settings, so nothing of the developer's own configuration (credential
# store, tea logins, Matrix tokens, proxies) reaches them. Started in the
# background as one simple command, so that $! is the program itself.
isolated=(env -i "PATH=$PATH" "HOME=$work/home")
[ -z "${TZ:-}" ] || isolated+=("TZ=$TZ")

bold='' plain=''
[ -t 1 ] && bold=$'\033[1m' plain=$'\033[0m'
indent() { sed 's/^/    /'; }
heading() { printf '\n%s[%s] %s%s\n' "$bold" "$1" "$2" "$plain"; }

# --- start --------------------------------------------------------------------

bot_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
alice_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

"${isolated[@]}" "$peers" serve --urls-file "$work/peers.urls" --account "brask-bot=$bot_token" \
  --account "alice=$alice_token" --title "42=The login test is flaky" 2>"$work/peers.log" &
started "fake relay and Forgejo" $!
for ((i = 0; i < 200; i++)); do [ -s "$work/peers.urls" ] && break; sleep 0.1; done
[ -s "$work/peers.urls" ] || fail "the fake peers did not start"
relay=$(sed -n 's/^relay=//p' "$work/peers.urls")
forge=$(sed -n 's/^forge=//p' "$work/peers.urls")

ports=($("$peers" ports 3))
dport=${ports[0]} port1=${ports[1]} port2=${ports[2]}
dispatcher=http://127.0.0.1:$dport
declare -A slot_port=([brask-slot-1]=$port1 [brask-slot-2]=$port2)
declare -A wakeup_url=([dispatcher]=$dispatcher/wakeup [brask-slot-1]=http://127.0.0.1:$port1/wakeup
  [brask-slot-2]=http://127.0.0.1:$port2/wakeup)

for slot in brask-slot-1 brask-slot-2; do
  port=${slot_port[$slot]}
  # The agent session's input: a named pipe that a reader keeps open.
  mkfifo "$work/events-$slot"
  cat 0<>"$work/events-$slot" >"$work/session-$slot.jsonl" &
  started "session reader $slot" $!
  # The relay sends the listeners every forge event of the repository; the
  # event filter keeps the dispatcher's messages as their WAKEUP lines.
  "${isolated[@]}" "$brask" agent wakeup --all --slot "$slot" --port "$port" --url "http://127.0.0.1:$port/wakeup" \
    --relay "$relay" --repo "$repo" --dispatcher-url "$dispatcher" --log-file "$work/wakeup-$slot.log" \
    --events dispatch,stop --event-pipe "$work/events-$slot" 2>"$work/listener-$slot.log" &
  started "$slot" $!
done
for slot in brask-slot-1 brask-slot-2; do
  wait_for_text "$work/listener-$slot.log" "wakeup listener ready on :${slot_port[$slot]}"
done

"${isolated[@]}" FORGEJO_TOKEN="$bot_token" "$brask" dispatcher run --repo "$repo" --relay "$relay" \
  --self-url "$dispatcher" --port "$dport" --forgejo-url "$forge" --state-file "$work/state.json" \
  --slot "brask-slot-1=http://127.0.0.1:$port1" --slot "brask-slot-2=http://127.0.0.1:$port2" \
  2>"$work/dispatcher.log" &
started dispatcher $!
wait_for_text "$work/dispatcher.log" "dispatcher: listening on :$dport"

printf '%sbrask sandbox%s: the whole loop on 127.0.0.1, with a fake relay and a fake Forgejo\n' "$bold" "$plain"
printf '    %-13s %-24s %s\n' \
  "fake Forgejo" "$forge" "repository $repo" \
  "fake relay" "$relay" "forwards Forgejo events to registered URLs" \
  dispatcher "$dispatcher" "brask dispatcher run" \
  brask-slot-1 "http://127.0.0.1:$port1" "brask agent wakeup" \
  brask-slot-2 "http://127.0.0.1:$port2" "brask agent wakeup"

# --- the loop -----------------------------------------------------------------

heading 1 'alice comments on issue 42: "/claude fix the flaky test"'
"${isolated[@]}" DEV_FORGE_TOKEN="$alice_token" "$peers" comment "$forge" "$repo" 42 "/claude fix the flaky test" ||
  fail "the comment was refused"
echo "    Forgejo -> relay -> dispatcher /wakeup -> identity check and dispatch to a free slot"

for ((i = 0; i < 200; i++)); do
  comments=$("$peers" comments "$forge" "$repo" 42)
  grep -q 'Picked up by' <<<"$comments" && break
  sleep 0.1
done
grep -q 'Picked up by' <<<"$comments" || fail "no acknowledgement on issue 42"
slot=$(grep -o 'Picked up by \*\*[^*]*\*\*' <<<"$comments" | sed 's/.*\*\*\(.*\)\*\*/\1/')
echo "    The dispatcher's log:"
grep -F 'dispatcher: assigned issue=42' "$work/dispatcher.log" | sed 's/^/      /'

heading 2 "The comments on issue 42 in Forgejo"
indent <<<"$comments"

heading 3 "What $slot received"
echo "    Its WAKEUP log (wakeup-$slot.log, followed by the session's monitor):"
grep '^WAKEUP ' "$work/wakeup-$slot.log" | sed 's/^/      /'
echo "    Its event pipe (the running session's input):"
for ((i = 0; i < 50; i++)); do [ -s "$work/session-$slot.jsonl" ] && break; sleep 0.1; done
sed 's/^/      /' "$work/session-$slot.jsonl"

heading 4 "The slot table (GET $dispatcher/slots)"
"$peers" slots "$dispatcher" | indent

heading 5 "The agent signs off"
echo "    \$ BRASK_SLOT=$slot brask agent done --dispatcher-url $dispatcher"
"${isolated[@]}" BRASK_SLOT="$slot" "$brask" agent done --dispatcher-url "$dispatcher" | sed 's/^/    /'
"$peers" slots "$dispatcher" | indent

heading 6 "Stopping everything (SIGTERM)"
status=0
for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
  name=${names[i]}
  rc=0
  stop_one "${pids[i]}" || rc=$?
  pids[i]=""
  case $name in
  "session reader"*) continue ;;
  dispatcher | brask-slot-*)
    [ "$rc" = 0 ] || { echo "    $name exited with status $rc"; status=1; continue; }
    if grep -qF "relay: deregistered ${wakeup_url[$name]}" "$work/peers.log"; then
      printf '    %-22s stopped, relay registration withdrawn\n' "$name"
    else
      printf '    %-22s stopped\n' "$name"
    fi
    ;;
  *) printf '    %-22s stopped\n' "$name" ;;
  esac
done
[ "$status" = 0 ] || fail "a service did not stop cleanly"
finished=1
echo
echo "Done: the request went from a comment to a slot and back."
echo "The services' own logs stay in the work directory with BRASK_SANDBOX_KEEP=1."
