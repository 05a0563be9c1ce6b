# Helpers shared by the bench scripts; source it after setting root (the
# source tree), bench_name (the prefix of messages) and, for measure,
# threads, conns and duration (wrk's -t/-c/-d).

# Exits unless the brask to measure is there.
require_brask() {  # PATH
  if [ ! -x "$1" ]; then
    echo "$bench_name: no brask at $1 (configure with -DBRASK_BENCH=ON and build, or set BRASK)" >&2
    exit 1
  fi
}

# Makes the run's temporary directory $tmp and the list $pids of background
# processes; at exit the processes are stopped and the directory removed.
start_run() {  # PREFIX
  tmp=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap stop_run EXIT
}
stop_run() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

# The status code of GET http://127.0.0.1:PORT/PATH, or nothing when no
# server answers there.
http_status() {
  local line
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 0
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  IFS= read -r -t 5 line <&3 || true
  exec 3<&-
  line=${line#HTTP/1.? }
  printf '%s' "${line%% *}"
}

# Waits until NAME answers 200 on PORT's /healthz; else shows LOG and exits.
wait_up() {  # NAME PORT LOG
  for _ in $(seq 1 200); do
    [ "$(http_status "$2" /healthz 2>/dev/null)" = 200 ] && return 0
    sleep 0.05
  done
  echo "$bench_name: $1 did not come up on 127.0.0.1:$2; its log:" >&2
  cat "$3" >&2 || true
  exit 1
}

# Exits when something already answers on one of the ports.
require_free_ports() {  # HINT PORT...
  local hint=$1 port
  shift
  for port in "$@"; do
    if [ -n "$(http_status "$port" / 2>/dev/null)" ]; then
      echo "$bench_name: 127.0.0.1:$port is already in use (set $hint)" >&2
      exit 1
    fi
  done
}

# nginx with bench/nginx.conf on 127.0.0.1:PORT, in the foreground of its
# own prefix under $tmp (config, pid, logs and temporary files all there),
# added to $pids; returns once it answers.
start_nginx() {  # PORT
  mkdir -p "$tmp/nginx/tmp"
  sed "s/127\.0\.0\.1:18480/127.0.0.1:$1/" "$root/bench/nginx.conf" >"$tmp/nginx/nginx.conf"
  /usr/sbin/nginx -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" 2>>"$tmp/nginx/error.log" &
  pids+=($!)
  wait_up nginx "$1" "$tmp/nginx/error.log"
}

# wrk against one URL (with an optional Lua script), with $conns
# connections on $threads threads (fewer when there are fewer connections)
# for $duration: prints "requests/s failures p99", where failures counts
# non-2xx answers and socket errors and p99 is the 99th percentile of the
# latency in microseconds.
measure() {  # URL [SCRIPT]
  local out rps bad p99 t=$threads
  [ "$conns" -lt "$t" ] && t=$conns
  out=$(wrk -t"$t" -c"$conns" -d"$duration" --latency ${2:+-s "$2"} "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {n += $5}
             /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
             END {print n + 0}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; f = 1
               if (v ~ /us$/) f = 1; else if (v ~ /ms$/) f = 1000; else if (v ~ /s$/) f = 1000000
               sub(/[a-z]+$/, "", v); printf "%.0f", v * f}' <<<"$out")
  echo "${rps:-0} $bad ${p99:-0}"
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Builds the Go peer bench/peers/NAME into $tmp/NAME, offline: standard
# library only, no module download, the installed toolchain.
build_go_peer() {  # NAME
  (cd "$root/bench/peers/$1" && GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local go build -o "$tmp/$1" .)
}
