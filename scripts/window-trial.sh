# Sourced by the scripts that run the real launcher window against a local server:
# builds the programs, publishes a sample client, serves it on 127.0.0.1 and makes
# an out-of-date installation. Everything lives under $work, which the caller
# removes; the servers are stopped by trial_stop.
#   trial_build            builds DuskmereUpdater, duskmere and skinpreview in $build
#   trial_serve NEWS [slow] publishes and serves the tree; NEWS is "page" (a small news
#                          page), or "stall" (a news server that never answers); with
#                          "slow" the archives come at about 6 MB/s, so a pass can be
#                          watched
#   trial_install DIR [UPDATES_URL]
#                          an installation whose start-up pass has files to fetch (from
#                          UPDATES_URL instead of the served tree when given)
#   trial_silent           a server that accepts and never answers, at $silent_url
#   trial_dead             a port that refuses every connection, at $dead_url
#   trial_stop             stops the servers
#   trial_environment      points the user's folders and the hosts file into $work

build=${BUILD_DIR:-build-window}
tool=$PWD/$build/tools/duskmere
launcher=$PWD/$build/app/DuskmereUpdater
preview=$PWD/$build/ui/skinpreview
trial_pids=()

trial_build() {
  [[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja -DDM_WERROR=ON > /dev/null
  cmake --build "$build" --target DuskmereUpdater duskmere skinpreview > /dev/null
}

# Waits for the URL a server prints into its log.
trial_url_of() {
  local log=$1 url=""
  for _ in $(seq 1 100); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$log" | head -1 || true)
    [[ -n $url ]] && break
    sleep 0.1
  done
  [[ -n $url ]] || { cat "$log" >&2; echo "a trial server did not start" >&2; return 1; }
  echo "$url"
}

trial_serve() {
  local news=$1 speed=${2:-fast}
  client=$work/client
  mkdir -p "$client/system" "$client/textures" "$client/maps"
  printf 'Duskmere client 1.1\n' > "$client/version.txt"
  seq 1 200000 | sed 's/^/tile /' > "$client/maps/World01.map"     # the Full Check group
  head -c 300000 /dev/urandom > "$client/system/Engine.dll"
  head -c 120000 /dev/urandom > "$client/system/Core.dll"
  head -c 64000000 /dev/urandom > "$client/textures/Terrain.pak"  # long enough to watch
  "$tool" publish "$client" "$work/tree" --startup 'system/*' --startup version.txt \
    --startup 'textures/*' --server 127.0.0.1 --modify-host > /dev/null
  cat > "$work/tree/news.html" << 'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Duskmere news</title>
<style>body{background:#0d1119;color:#c9c2b0;font:15px Georgia,serif;margin:28px 44px}
h1{color:#d8b25a;font-weight:normal;letter-spacing:2px}h2{color:#8fa7c4;font-weight:normal}
p{line-height:1.55}.date{color:#6b7a8c;font-size:12px}</style></head><body>
<h1>News from the realm of Duskmere</h1>
<h2>Patch 1.1: the Terrain of the Eastern Marches</h2><p class="date">served from 127.0.0.1</p>
<p>The eastern marches open their gates: new terrain, new roads and a rebuilt engine.
The launcher brings your client up to date while you read this page.</p>
<p>Press <b>Full Check</b> to check every file of the client, <b>Settings</b> for the
game options, and <b>START</b> once the bars have run.</p></body></html>
HTML
  if [[ $speed == slow ]]; then
    python3 -u -c '
import functools, http.server, shutil, sys, time
class Slow(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, target):
        while True:
            block = source.read(65536)
            if not block:
                return
            target.write(block)
            time.sleep(0.01)
    def log_message(self, *args):
        pass
handler = functools.partial(Slow, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("http://127.0.0.1:%d/" % server.server_address[1])
server.serve_forever()
' "$work/tree" > "$work/serve.log" 2>&1 &
  else
    "$tool" serve "$work/tree" --port 0 > "$work/serve.log" 2>&1 &
  fi
  trial_pids+=($!)
  updates_url=$(trial_url_of "$work/serve.log")
  if [[ $news == stall ]]; then
    trial_silent
    news_url=${silent_url}news.html  # the page never finishes loading
  else
    news_url=${updates_url}news.html
  fi
}

# Starts a server that accepts every connection and never answers; its URL goes to
# $silent_url.
trial_silent() {
  python3 -u -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("http://127.0.0.1:%d/" % s.getsockname()[1])
held = []
while True:
    c, _ = s.accept(); held.append(c)
' > "$work/silent.log" 2>&1 &
  trial_pids+=($!)
  silent_url=$(trial_url_of "$work/silent.log")
}

# A port on 127.0.0.1 that nothing listens on, as $dead_url: connections are refused.
trial_dead() {
  dead_url=$(python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print("http://127.0.0.1:%d/" % s.getsockname()[1])')
}

trial_install() {
  local dir=$1 updates=${2:-$updates_url}
  rm -rf "$dir"
  mkdir -p "$dir/system" "$dir/textures"
  printf '[main]\r\nNewsUrl=%s\r\nUpdatesUrl=%s\r\n[edit]\r\nEXEPath=system\\game\r\n' \
    "$news_url" "$updates" > "$dir/updater.ini"
  printf 'Duskmere client 1.0\n' > "$dir/version.txt"
  cp "$client/system/Core.dll" "$dir/system/Core.dll"
  head -c 1000 /dev/urandom > "$dir/system/Engine.dll"
  head -c 1000 /dev/urandom > "$dir/textures/Terrain.pak"
}

trial_stop() {
  local p
  # A server ended by the signal reports it as its status: that is no failure here.
  for p in "${trial_pids[@]}"; do kill "$p" 2> /dev/null && { wait "$p" 2> /dev/null || true; }; done
  trial_pids=()
  return 0
}

# The programs keep their files under the user's folders: those lie in $work, and
# Full Check rewrites $work/hosts, never the system's hosts file. Qt WebEngine
# starts only without its sandbox when run as root.
trial_environment() {
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache
  export XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/run
  export DM_HOSTS_FILE=$work/hosts
  [[ -e $DM_HOSTS_FILE ]] || printf '127.0.0.1 localhost\n' > "$DM_HOSTS_FILE"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
}
