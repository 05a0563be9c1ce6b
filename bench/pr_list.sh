#!/usr/bin/env bash
# Whole-process time of `brask pr list` against a Forgejo stand-in on
# 127.0.0.1 over HTTPS, next to curl making the same request (the floor: one
# process, one TLS handshake, one GET, no decoding) and a minimal Go client
# doing the same GET, decoding and table (bench/peers/go_pr_list). nginx
# serves a fixed answer of 20 pull requests with a throwaway certificate.
# The three commands take turns, one run each, RUNS times, so all see the
# same background load; the table shows the median wall time of each and the
# ratios brask/curl and brask/Go.
#
#   bench/pr_list.sh                              # build-bench/brask
#   BRASK=/path/to/brask RUNS=100 bench/pr_list.sh
#
# Settings (environment): BRASK, RUNS (60), WARMUP (5), PORT (18497).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brask=${BRASK:-$root/build-bench/brask}
runs=${RUNS:-60}
warmup=${WARMUP:-5}
port=${PORT:-18497}

"$root/scripts/setup.sh" nginx curl golang-go
bench_name=pr_list
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_brask "$brask"
require_free_ports PORT "$port"
start_run brask-prlist
# nginx's worker runs as an unprivileged user and reads the answer from here.
chmod 755 "$tmp"

# A throwaway CA and a certificate for 127.0.0.1 (P-256, as most servers now
# present).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$tmp/srv.key" -out "$tmp/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext" -out "$tmp/srv.pem" 2>/dev/null

# 20 pull requests shaped as Forgejo writes them (about 1.5 KiB each).
{
  printf '['
  for i in $(seq 1 20); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"id":%d,"url":"https://forge/tenvik/brask/pulls/%d","number":%d,' $((1000 + i)) "$i" "$i"
    printf '"user":{"id":7,"login":"brask-bot-%d","full_name":"Bot %d","email":"bot%d@example.org","avatar_url":"https://forge/avatars/%d","language":"","is_admin":false,"created":"2024-01-01T00:00:00Z","restricted":false,"active":true},' \
      "$i" "$i" "$i" "$i"
    printf '"title":"feat: change number %d to the scaffold and its tests","body":"%s","labels":[],"milestone":null,"assignees":null,"state":"open","is_locked":false,"comments":%d,' \
      "$i" "Closes #$i. This change adds the thing and the tests that show it works, as discussed." "$i"
    printf '"html_url":"https://forge/tenvik/brask/pulls/%d","diff_url":"https://forge/tenvik/brask/pulls/%d.diff","mergeable":true,"merged":false,' "$i" "$i"
    printf '"base":{"label":"main","ref":"main","sha":"0123456789abcdef0123456789abcdef01234567","repo_id":1},'
    printf '"head":{"label":"feat/%d","ref":"feat/%d","sha":"89abcdef0123456789abcdef0123456789abcdef","repo_id":1},' "$i" "$i"
    printf '"created_at":"2024-03-%02dT14:05:09+01:00","updated_at":"2024-03-%02dT15:00:00+01:00"}' "$i" "$i"
  done
  printf ']\n'
} >"$tmp/pulls.json"

mkdir -p "$tmp/nginx/tmp"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tmp/srv.pem;
    ssl_certificate_key $tmp/srv.key;
    location = /api/v1/repos/o/r/pulls {
      default_type application/json;
      alias $tmp/pulls.json;
    }
  }
}
CONF
/usr/sbin/nginx -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" 2>>"$tmp/nginx/error.log" &
pids+=($!)

build_go_peer go_pr_list

url="https://127.0.0.1:$port/api/v1/repos/o/r/pulls?state=open&limit=20"
for _ in $(seq 1 100); do
  curl -sf --cacert "$tmp/ca.pem" -o /dev/null "$url" && break
  sleep 0.05
done

export FORGEJO_TOKEN=bench-token SSL_CERT_FILE=$tmp/ca.pem HOME=$tmp
cmd_curl=(curl -sS --cacert "$tmp/ca.pem" -H "Authorization: token $FORGEJO_TOKEN" -H "Accept: application/json" -o /dev/null "$url")
cmd_brask=("$brask" pr list --host "127.0.0.1:$port" --repo o/r)
cmd_go=("$tmp/go_pr_list" --host "127.0.0.1:$port" --repo o/r)

# The same table from brask and Go, or the comparison means nothing.
"${cmd_brask[@]}" >"$tmp/brask.out"
"${cmd_go[@]}" >"$tmp/go.out"
if ! cmp -s "$tmp/brask.out" "$tmp/go.out"; then
  echo "pr_list: brask and the Go peer print different tables:" >&2
  diff "$tmp/brask.out" "$tmp/go.out" >&2 || true
  exit 1
fi
"${cmd_curl[@]}"

# Wall time of one run in microseconds, fork and exec included.
time_us() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null
  t1=$EPOCHREALTIME
  echo $(((${t1/./} - ${t0/./})))
}

for _ in $(seq 1 "$warmup"); do
  "${cmd_curl[@]}"; "${cmd_brask[@]}" >/dev/null; "${cmd_go[@]}" >/dev/null
done
: >"$tmp/curl.t"; : >"$tmp/brask.t"; : >"$tmp/go.t"
for _ in $(seq 1 "$runs"); do
  time_us "${cmd_curl[@]}" >>"$tmp/curl.t"
  time_us "${cmd_brask[@]}" >>"$tmp/brask.t"
  time_us "${cmd_go[@]}" >>"$tmp/go.t"
done

c=$(median <"$tmp/curl.t")
b=$(median <"$tmp/brask.t")
g=$(median <"$tmp/go.t")
printf '%-28s %12s\n' "command ($runs runs each)" "median µs"
printf '%-28s %12s\n' "curl (same GET, no output)" "$c"
printf '%-28s %12s\n' "brask pr list" "$b"
printf '%-28s %12s\n' "Go client (GET + table)" "$g"
awk -v b="$b" -v c="$c" -v g="$g" 'BEGIN { printf "brask/curl %.2f   brask/Go %.2f\n", b / c, b / g }'
