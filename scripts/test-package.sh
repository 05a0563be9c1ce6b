#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it the way an
# operator meets it: what it installs where, with which modes, what it
# depends on and what lintian says; then, unpacked into a temporary root, the
# installed brask, its HTTP modules, man pages and shell completion, and the
# systemd units. Ends with "N passed, N failed"; exits 1 on any failure.
#
#   scripts/test-package.sh            build, then check
#   scripts/test-package.sh --no-build check build-deb/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --no-build ]; then
  scripts/package.sh
else
  scripts/setup.sh
fi
debs=(build-deb/brask_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "test-package: want exactly one build-deb/brask_*.deb, found: ${debs[*]}" >&2
  exit 1
}
deb=$PWD/${debs[0]}

work=$(mktemp -d "${TMPDIR:-/tmp}/brask-package.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAILED: $1" >&2
  [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/    /' >&2
}
# expect NAME WANT GOT
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true)"; fi
}
# expect_in NAME NEEDLE HAYSTACK
expect_in() {
  if [[ $3 == *"$2"* ]]; then pass "$1"; else fail "$1" "no \"$2\" in:"$'\n'"$3"; fi
}

root=$work/root
dpkg-deb -x "$deb" "$root"
mkdir -m 700 "$work/home"
# The installed programs run with nothing of this machine's own setup.
clean_env=(env -i "PATH=$root/usr/bin:/usr/bin:/bin" "HOME=$work/home" "LANG=C.UTF-8")
brask=$root/usr/bin/brask

# --- contents ------------------------------------------------------------------

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 !~ /^\.\/usr\/share\/man\/man1\/brask-/ {print $1, $2, $6}')
expect "files, modes and owners" "$(LC_ALL=C sort <<<"-rw------- root/root ./etc/brask/dispatcher.env
-rw-r--r-- root/root ./etc/brask/wakeup.env
-rw-r--r-- root/root ./lib/systemd/system/brask-dispatcher.service
-rw-r--r-- root/root ./lib/systemd/system/brask-wakeup@.service
-rwxr-xr-x root/root ./usr/bin/brask
-rw-r--r-- root/root ./usr/lib/brask/libbrask_net.so
-rw-r--r-- root/root ./usr/lib/brask/libbrask_pg.so
-rw-r--r-- root/root ./usr/lib/brask/libbrask_server.so
-rw-r--r-- root/root ./usr/lib/sysusers.d/brask.conf
-rw-r--r-- root/root ./usr/share/bash-completion/completions/brask
-rw-r--r-- root/root ./usr/share/doc/brask/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/brask/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/brask/copyright
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/brask.fish
-rw-r--r-- root/root ./usr/share/lintian/overrides/brask
-rw-r--r-- root/root ./usr/share/man/man1/brask.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_brask")" "$(LC_ALL=C sort <<<"$files")"

modes=$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/share\/man\/man1\/brask-/ {print $1, $2}' | sort -u)
expect "man pages are plain files of root's, mode 0644" "-rw-r--r-- root/root" "$modes"
expect "/etc/brask's files are conffiles" "/etc/brask/dispatcher.env
/etc/brask/wakeup.env" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort)"

# --- dependencies ----------------------------------------------------------------

# Every library that the executable and the modules name must come from a
# package the package depends on; dpkg-shlibdeps computed the list.
# The package that ships a library, whether it lists the file under /lib or
# /usr/lib.
owner_of() {
  local p found
  for p in "$1" "/usr$1" "${1#/usr}"; do
    if [ -n "$p" ] && found=$(dpkg -S "$p" 2>/dev/null); then
      found=${found%%:*}
      echo "${found%%,*}"
      return
    fi
  done
}
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for elf in "$brask" "$root"/usr/lib/brask/*.so; do
  declare -A path_of=()
  # ldd says "name => path (address)", or "path (address)" for the loader.
  while read -r line; do
    if [[ $line =~ ^([^ ]+)\ =\>\ (/[^ ]+) ]]; then
      path_of[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    elif [[ $line =~ ^(/[^ ]+) ]]; then
      path_of[${BASH_REMATCH[1]##*/}]=${BASH_REMATCH[1]}
    fi
  done < <(ldd "$elf")
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=${path_of[$lib]:-}
    owner=""
    [ -z "$path" ] || owner=$(owner_of "$path")
    if [ -n "$owner" ] && [[ ", $depends" == *", $owner "* || ", $depends," == *", $owner,"* ]]; then
      pass "${elf#"$root"} needs $lib: Depends names $owner"
    else
      fail "${elf#"$root"} needs $lib (${path:-not found}, package ${owner:-unknown}), not in Depends"
    fi
  done
  unset path_of
done
expect_in "the client module's libcurl is a dependency" "libcurl4 (" "$depends"
expect_in "the database module's libpq is a dependency" "libpq5 (" "$depends"
# libpq is loaded with the database module alone, by a dispatcher with a
# database URL.
expect "the executable does not name libpq" "" \
  "$(readelf -d "$brask" | sed -n 's/.*(NEEDED).*\[\(libpq[^]]*\)\]/\1/p')"
# The server is our own code: its module needs the C library alone.
expect "the server module needs the C library alone" $'ld-linux-x86-64.so.2\nlibc.so.6' \
  "$(readelf -d "$root/usr/lib/brask/libbrask_server.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)"

# --- lintian --------------------------------------------------------------------------

if lint=$(lintian --fail-on error "$deb" 2>&1); then
  pass "lintian reports no errors"
else
  fail "lintian reports errors" "$lint"
fi
[ -z "$lint" ] || printf 'lintian:\n%s\n' "$lint"

# --- the installed brask ---------------------------------------------------------------

out=$("${clean_env[@]}" "$brask" --help)
expect_in "brask --help" $'Usage:\n  brask [command]' "$out"

out=$("${clean_env[@]}" BRASK_SLOT=kube-slot-9 "$brask" agent slot-info)
expect "agent slot-info from BRASK_SLOT" $'slot=kube-slot-9\nport=19999' "$out"
mkdir -p "$work/brask-slot-3/src"
out=$(cd "$work/brask-slot-3/src" && "${clean_env[@]}" "$brask" agent slot-info)
# A host name with a kube-slot-N part names the slot before the directory.
[[ $(hostname) == *kube-slot-* ]] || expect "agent slot-info in a slot's worktree" $'slot=brask-slot-3\nport=20001' "$out"

# A dispatcher and a client from the unpacked root: the server and the
# client module come from ../lib/brask beside the executable.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${clean_env[@]}" "$brask" dispatcher run --no-relay --port "$port" --self-url "http://127.0.0.1:$port" \
  --slot slot-1=http://127.0.0.1:1 --forgejo-token test --state-file "$work/state.json" 2>"$work/dispatcher.log" &
dispatcher=$!
pids+=("$dispatcher")
for _ in $(seq 100); do
  grep -q "listening on :$port" "$work/dispatcher.log" 2>/dev/null && break
  kill -0 "$dispatcher" 2>/dev/null || break
  sleep 0.1
done
out=$("${clean_env[@]}" "$brask" dispatcher broadcast --dispatcher-port "$port" --message hello 2>&1 || true)
expect "dispatcher broadcast through the installed modules" '{"failed":1,"sent":0}' "$out"
kill -TERM "$dispatcher"
status=0
wait "$dispatcher" || status=$?
expect_in "the dispatcher says it stops on SIGTERM" "dispatcher: shutting down..." "$(cat "$work/dispatcher.log")"
expect "the dispatcher's exit status after SIGTERM" 0 "$status"

mv "$root/usr/lib/brask" "$work/module-away"
out=$("${clean_env[@]}" "$brask" dispatcher broadcast --dispatcher-port "$port" 2>&1 || true)
mv "$work/module-away" "$root/usr/lib/brask"
expect_in "without /usr/lib/brask the request cannot be made" "load HTTP module libbrask_net.so" "$out"

# --- man pages ----------------------------------------------------------------------------

# The package holds the pages of the tree its brask has, one per runnable
# command and brask(1), and each renders without a warning.
"${clean_env[@]}" "$brask" __man "$work/man1"
packaged=$(cd "$root/usr/share/man/man1" && ls | sed 's/\.gz$//' | sort)
expect "man pages: one per command of the installed tree" "$(cd "$work/man1" && ls | sort)" "$packaged"
warnings=""
for page in "$root"/usr/share/man/man1/*.1.gz; do
  w=$(MANWIDTH=80 LANG=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || w+=" (failed)"
  [ -z "$w" ] || warnings+="${page##*/}: $w"$'\n'
done
expect "every man page renders without warnings" "" "$warnings"
out=$(MANPATH=$root/usr/share/man MANWIDTH=80 LANG=C.UTF-8 man -P cat brask-pr-create 2>&1 | col -b)
expect_in "man brask-pr-create" "brask pr create [flags]" "$out"
expect_in "man brask-pr-create: an inherited option and its default" "--host string" "$out"

# --- shell completion from the installed files ---------------------------------------------

export_dirs=("XDG_DATA_DIRS=$root/usr/share")
out=$("${clean_env[@]}" "${export_dirs[@]}" bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  COMP_WORDS=(brask pr cr); COMP_CWORD=2; COMP_LINE="brask pr cr"; COMP_POINT=${#COMP_LINE}
  _completion_loader brask
  fn=$(complete -p brask | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
  "$fn" brask cr pr
  printf "%s\n" "${COMPREPLY[@]}"')
expect "bash completes brask pr cr" "create" "$out"

out=$(cd "$work" && "${clean_env[@]}" "${export_dirs[@]}" fish -c 'complete -C "brask pr cr"')
expect "fish completes brask pr cr" $'create\tCreate a pull request' "$out"

# zsh, as at a prompt: compinit finds _brask in the package's folder, and
# TAB completes the word on the line.
cat >"$work/zsh-tab.zsh" <<'EOF'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D; PROMPT='> '"
zpty -w -n z $'brask pr cr\t'
seen=""
for i in {1..100}; do
  zpty -r -t z chunk && seen+=$chunk
  [[ $seen == *"brask pr create"* ]] && { print "brask pr create"; break; }
  sleep 0.1
done
zpty -d z
EOF
out=$(cd "$work" && "${clean_env[@]}" zsh -f "$work/zsh-tab.zsh" "$root/usr/share/zsh/vendor-completions" 2>&1)
expect "zsh completes brask pr cr" "brask pr create" "$out"

# --- systemd units --------------------------------------------------------------------------

# Verified as installed, but with ExecStart on the unpacked brask, and the
# units' Documentation= pages looked up in the package's man pages.
units=$work/units
mkdir -p "$units"
for unit in brask-dispatcher.service brask-wakeup@.service; do
  sed "s|/usr/bin/brask|$brask|" "$root/lib/systemd/system/$unit" >"$units/$unit"
done
if out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$units/brask-dispatcher.service" \
  "$units/brask-wakeup@.service" 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify on both units"
else
  fail "systemd-analyze verify on both units" "$out"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
