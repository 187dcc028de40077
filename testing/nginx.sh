#!/usr/bin/env bash
# A throwaway nginx on 127.0.0.1 for integration tests and benchmarks.
#
#   testing/nginx.sh start DIR    serves DIR on a free port; prints "PORT STATEFOLDER"
#   testing/nginx.sh start DIR --tls CERT KEY
#                                 the same over TLS with HTTP/2 (ALPN h2, http/1.1
#                                 for clients that ask for it), with the PEM
#                                 certificate CERT and its key KEY (testing/make_ca.sh
#                                 makes a throwaway pair)
#   testing/nginx.sh edge URL [--tls CERT KEY]
#                                 a caching proxy in front of the server at URL
#                                 (http://127.0.0.1:PORT/, an origin or another
#                                 edge), as docs/server.md sets one up: content/,
#                                 chunks/ and blocks/ kept as long as the server's
#                                 Cache-Control says, one fetch for clients that
#                                 miss at once; everything else passed through, the
#                                 client's validators and ranges with it (with
#                                 --tls, to its clients over TLS with HTTP/2);
#                                 prints "PORT STATEFOLDER"
#   testing/nginx.sh stop STATE   stops that nginx by its process id and removes STATE
#
# Everything nginx writes (configuration, pid file, logs, temp folders) lives in the
# fresh STATE folder; STATE/access.log records each request with its User-Agent,
# STATE/sent.log each request's address and the bytes sent for it, headers included,
# STATE/conn.log each request's connection (nginx's serial number of it), the
# request's number on it, when it ended (seconds since 1970, to the millisecond)
# and its address.
# Works as root or as an ordinary user. DM_NGINX_HTTP adds directives to the http
# block (e.g. "send_timeout 1s;"), DM_NGINX_LISTEN parameters to the listen line
# (e.g. "sndbuf=32k"), DM_NGINX_SERVER directives to the server block and
# DM_NGINX_LOCATION to its "location /"; DM_NGINX_CONNECTIONS sets
# worker_connections (default 256). DM_NGINX_CACHE_HEADERS=1 makes a server send the
# Cache-Control headers of docs/server.md (no-cache for the list, archives and
# indexes; a year and immutable for content/, chunks/ and blocks/). An edge's cache
# lies in STATE/cache.
set -euo pipefail

die() {
  echo "nginx.sh: $*" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The server block's directives: files of dir, or (dir empty) a caching proxy of
# the upstream address $4.
server_body() {
  local dir=$1 upstream=${2:-}
  if [[ -z $upstream ]]; then
    echo "root \"$dir\";"
    if [[ ${DM_NGINX_CACHE_HEADERS:-} == 1 ]]; then
      cat <<'EOF2'
    location = /updates.lst { add_header Cache-Control "no-cache"; }
    location ~ \.(zip|cidx|minisig)$ { add_header Cache-Control "no-cache"; }
EOF2
      local folder
      for folder in content chunks blocks; do
        echo "    location ^~ /$folder/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }"
      done
    fi
    return
  fi
  cat <<EOF2
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    # One copy of a name, whatever query a client adds.
    proxy_cache_key \$uri;
EOF2
  local folder
  for folder in content chunks blocks; do
    cat <<EOF2
    location ^~ /$folder/ {
      proxy_pass ${upstream%/};
      proxy_cache edge;
      proxy_cache_revalidate on;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 60s;
      proxy_cache_lock_age 60s;
      add_header X-Cache \$upstream_cache_status;
    }
EOF2
  done
}

write_config() {
  local state=$1 dir=$2 port=$3 cert=${4:-} key=${5:-} upstream=${6:-} user="" listen tls="" body
  local cache="" pass=""
  listen="listen 127.0.0.1:$port${DM_NGINX_LISTEN:+ $DM_NGINX_LISTEN};"
  if [[ -n $cert ]]; then
    listen="listen 127.0.0.1:$port ssl http2${DM_NGINX_LISTEN:+ $DM_NGINX_LISTEN};"
    tls="ssl_certificate \"$cert\"; ssl_certificate_key \"$key\";"
  fi
  # As root the workers would switch to "nobody", who cannot read a private temp
  # folder; an ordinary user's nginx keeps its own identity anyway.
  [[ $(id -u) -eq 0 ]] && user="user root;"
  body=$(server_body "$dir" "$upstream")
  if [[ -n $upstream ]]; then
    cache="proxy_cache_path \"$state/cache\" levels=1:2 keys_zone=edge:16m max_size=8g inactive=30d use_temp_path=off;"
    pass="proxy_pass ${upstream%/};"
  fi
  cat >"$state/nginx.conf" <<EOF
daemon off;
$user
worker_processes 1;
pid "$state/nginx.pid";
error_log "$state/error.log" warn;
events { worker_connections ${DM_NGINX_CONNECTIONS:-256}; }
http {
  access_log "$state/access.log" combined;
  # What each response weighed on the wire, headers included.
  log_format sent '\$request_uri \$bytes_sent';
  access_log "$state/sent.log" sent;
  # Which connection each request came on, and when it ended.
  log_format conn '\$connection \$connection_requests \$msec \$request_uri';
  access_log "$state/conn.log" conn;
  client_body_temp_path "$state/tmp/body";
  proxy_temp_path "$state/tmp/proxy";
  fastcgi_temp_path "$state/tmp/fastcgi";
  uwsgi_temp_path "$state/tmp/uwsgi";
  scgi_temp_path "$state/tmp/scgi";
  types { }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  ${DM_NGINX_HTTP:-}
  # Many requests on one kept connection, as a pass makes them.
  keepalive_requests 100000;
  http2_max_requests 100000;
  $cache
  server {
    $listen
    $tls
    $body
    ${DM_NGINX_SERVER:-}
    location / { $pass ${DM_NGINX_LOCATION:-} }
  }
}
EOF
}

# True while the process runs (a zombie that nobody reaped yet counts as gone).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# True once nginx answers on the port (over TLS when $2 is "https"; the probe
# does not check the certificate, the callers do).
answers() {
  curl -s -k -o /dev/null --max-time 1 "${2:-http}://127.0.0.1:$1/" 2>/dev/null
}

start() {
  local dir="" cert="" key="" scheme=http upstream=""
  if [[ ${1:-} == --edge ]]; then
    upstream=${2:-}
    [[ $upstream =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || die "edge: not an http://127.0.0.1:PORT/ address: $upstream"
    shift 2
    set -- / "$@"
  fi
  [[ -d ${1:-} ]] || die "start: no such folder: ${1:-}"
  [[ -z $upstream ]] && dir=$(cd "$1" && pwd -P)
  if [[ ${2:-} == --tls ]]; then
    [[ -f ${3:-} && -f ${4:-} ]] || die "start: --tls needs a certificate and a key file"
    cert=$(cd "$(dirname "$3")" && pwd -P)/$(basename "$3")
    key=$(cd "$(dirname "$4")" && pwd -P)/$(basename "$4")
    [[ $cert$key == *[\"\\\$]* ]] && die "start: file name holds a quote, backslash or dollar"
    scheme=https
  fi
  [[ $dir == *[\"\\\$]* ]] && die "start: folder name holds a quote, backslash or dollar: $dir"
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || die "nginx is not installed"
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  local state
  state=$(mktemp -d "${TMPDIR:-/tmp}/dm-nginx-XXXXXX")
  mkdir -p "$state/tmp"
  local attempt port pid
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    write_config "$state" "$dir" "$port" "$cert" "$key" "$upstream"
    : >"$state/error.log"
    : >"$state/access.log"
    "$nginx" -p "$state" -e "$state/error.log" -c "$state/nginx.conf" \
      </dev/null >"$state/stdout.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/master.pid"
    local i
    for i in $(seq 1 100); do
      # Answered and logged: another server that took the port in the meantime
      # answers too, but not into this nginx's log.
      if answers "$port" "$scheme" && [[ -s $state/access.log ]]; then
        # The logs start empty: the probe above is no request of the caller's.
        : >"$state/access.log"
        : >"$state/sent.log"
        : >"$state/conn.log"
        echo "$port $state"
        return 0
      fi
      alive "$pid" || break
      sleep 0.05
    done
    # Another program took the port between the choice and the bind: try another.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cat "$state/error.log" "$state/stdout.log" >&2 || true
  rm -rf "$state"
  die "start: nginx did not come up"
}

stop() {
  local state=${1:-}
  [[ -f $state/master.pid ]] || die "stop: no nginx state in: $state"
  local pid
  pid=$(cat "$state/master.pid")
  if alive "$pid"; then
    kill -TERM "$pid"
    local i
    for i in $(seq 1 100); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then kill -KILL "$pid"; fi
  fi
  rm -rf "$state"
}

case ${1:-} in
  start) start "${2:-}" "${3:-}" "${4:-}" "${5:-}" ;;
  edge) start --edge "${2:-}" "${3:-}" "${4:-}" "${5:-}" ;;
  stop) stop "${2:-}" ;;
  *) die "usage: nginx.sh start DIR [--tls CERT KEY] | nginx.sh edge URL [--tls CERT KEY] | nginx.sh stop STATEFOLDER" ;;
esac
