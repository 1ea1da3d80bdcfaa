#!/usr/bin/env bash
# The whole demo in one command: sets up the machine, builds what the demo runs, installs the
# programs into the demo's bin folder (cmake --install), generates a local distribution for each demo game,
# serves it and the demo page with nginx on 127.0.0.1, and runs zelvo-service in a console, in
# the foreground, on a demo machine root (nothing outside the demo folder is touched). Open
# the printed URL, install a game. Ctrl+C stops everything, the programs the service started
# for the session user (tray, launcher, folder dialog, games) too.
#   scripts/run.sh
#   ZELVO_BUILD_DIR   the demo's build folder, without tests and benchmarks (default build-demo)
#   ZELVO_DEMO_DIR    demo folder (default <build folder>/demo)
#   ZELVO_DEMO_PORT   first port of the local link (default 44263; the next ten are tried)
#   ZELVO_DEMO_EVENTS_PORT  port of the updater events listener (default 44255; two more tried)
#   ZELVO_DEMO_BRIDGE_PORT  port of the secure WebSocket bridge (default 44290)
#   ZELVO_DEMO_WEB_PORT     port of nginx serving the page and the distributions (default 44291)
#   ZELVO_SESSION_USER      the user games are installed for (default: the calling user; as
#                           root the tests' user, see tests/support/session-user.sh)
#   ZELVO_INSTALLED_DIR   an installed folder (cmake --install) copied as the demo's bin folder:
#                         no set-up, no build, no distribution and no nginx; only its service
#                         with the demo configuration, stopped as the full demo is (tests)
#   ZELVO_DEMO_DISTRIBUTION  with ZELVO_INSTALLED_DIR: this zelvo-demo-distribution makes the
#                         distributions, and nginx serves them and the page, as in the full demo
# The service reads a local demo game configuration with two games ($demo/games/live-games.xml).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

build=${ZELVO_BUILD_DIR:-build-demo}
full_demo=1
installed=""
generator=${ZELVO_DEMO_DISTRIBUTION:-}
if [ -z "${ZELVO_INSTALLED_DIR:-}" ]; then
  bash scripts/setup.sh
  # Only what the demo runs: the installed programs and libraries, the distribution tool and the
  # registry tool its printed request uses; no tests, benchmarks or installer plug-in.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_TESTS=OFF -DZELVO_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zelvo-service zelvoupdater qivUpdater zelvo-launcher zelvo-tray \
    zelvo-ui nppluginzelvo zelvo-skin-uninstall zelvo-cert-tool zelvo-demo-distribution zelvo-reg
  generator=$build/demo/distribution/zelvo-demo-distribution
else
  installed=$(cd "$ZELVO_INSTALLED_DIR" && pwd)
  [ -n "$generator" ] || full_demo=0
fi

mkdir -p "$build"
build=$(cd "$build" && pwd)
demo=${ZELVO_DEMO_DIR:-$build/demo}
bridge_port=${ZELVO_DEMO_BRIDGE_PORT:-44290}
web_port=${ZELVO_DEMO_WEB_PORT:-44291}
mkdir -p "$demo/bin" "$demo/root" "$demo/games"
mkdir -p -m 0700 "$demo/temp"
demo=$(cd "$demo" && pwd)
if [ -n "$installed" ]; then
  cp -R "$installed/." "$demo/bin/"
else
  cmake --install "$build" --prefix "$demo/bin" >/dev/null
fi
# The tray starts beside the service (with its icons and the English texts) when the service has
# a notice for the desktop; its site item opens the demo page.
for part in zelvo-tray icons/zelvo-tray-130.png language-files/english.lang; do
  [ -e "$demo/bin/$part" ] || { echo "the installation lacks $part" >&2; exit 1; }
done
printf 'tray.homePage = http://127.0.0.1:%s/\n' "$web_port" > "$demo/bin/zelvo-tray.properties"
# The demo games' program: logs how it was started, password masked, to $demo/played.log, which
# the session user writes (games run as that user).
install -m 0755 "$source_dir/demo/game/demo-game.py" "$demo/bin/demo-game"
touch "$demo/played.log"
chmod 0666 "$demo/played.log"
demo_game="Z:${demo//\//\\}\\bin\\demo-game"
www=$demo/www
distributions="http://127.0.0.1:$web_port/distr"

# The demo games: id, name, display name, install key, version, files, bytes per file.
games=(
  "101 bright-shores Bright_Shores BrightShores 1.0.3 48 524288"
  "102 iron-keep Iron_Keep IronKeep 2.4.0 24 524288"
)

game_entries=""
for game in "${games[@]}"; do
  read -r id name display key version files size <<<"$game"
  game_entries+="  <game id=\"$id\" name=\"$name\" display_name=\"${display//_/ }\" key=\"${key,,}\" type=\"mmo\"
        install_key=\"$key\" url=\"$distributions/$name/\" version=\"$version\"
        size=\"$((files * size))\" new_updater=\"1\" ex_name=\"$demo_game\"
        ln_params=\"-login %LOGIN% -password %PASS%\"
        game_url=\"http://127.0.0.1:$web_port/games/$name\"/>
"
done
cat > "$demo/games/live-games.xml" <<GAMES
<?xml version="1.0" encoding="UTF-8"?>
<!-- Demo game configuration of zelvo-service (written by scripts/run.sh). -->
<config>
  <versions service_version_min="" service_version_max="" service_version_available=""/>
  <installer url=""/>
  <icons url=""/>
$game_entries</config>
GAMES
cat > "$demo/bin/zelvo-service.properties" <<PROPERTIES
# Demo configuration of zelvo-service (written by scripts/run.sh): a development bridge that
# lets pages on 127.0.0.1 in, over http too.
settings.type = registry
settings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo
mainServer.port = ${ZELVO_DEMO_PORT:-44263}
gueServer.ports = ${ZELVO_DEMO_EVENTS_PORT:-44255};44256;44257
tracking.events.file = $demo/events.dat
game-info-reader.type = local
game-info-reader.local.location = $demo/games/{envname}-games.xml
WsHTTPSServer.ports = $bridge_port
WsHTTPSServer.allowLoopbackOrigins = true
PROPERTIES

export ZELVO_ROOT="$demo/root" ZELVO_TEMP="$demo/temp"
ca_certificate="$demo/root/var/lib/zelvo/drive_c/ProgramData/zelvo/zelvo-ca.pem"

service_pid="" nginx_pid=""
# Whether a process still runs: one that ended but was not waited for yet does not.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
# SIGTERM to the processes, then SIGKILL to those that still run after the given seconds.
end_processes() {
  local seconds=$1 pid alive
  shift
  [ "$#" -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq $((seconds * 10))); do
    alive=0
    for pid in "$@"; do
      if running "$pid"; then alive=1; fi
    done
    [ "$alive" -eq 1 ] || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}
# The service ends first: it stops a running install and records it as interrupted, which it
# could not once the downloads had lost their server.
stop_service() {
  if [ -n "$service_pid" ]; then end_processes 60 "$service_pid"; fi
  service_pid=""
}
stop_nginx() {
  if [ -n "$nginx_pid" ]; then end_processes 10 "$nginx_pid"; fi
  nginx_pid=""
}
# The processes that run a program of the demo's bin folder: its executable is there, or it
# runs a script from there (the demo's game is one).
demo_programs() {
  local entry exe path
  local -a arguments
  for entry in /proc/[0-9]*; do
    exe=$(readlink "$entry/exe" 2>/dev/null) || exe=""
    arguments=()
    mapfile -d '' -n 2 arguments 2>/dev/null <"$entry/cmdline" || true
    for path in "$exe" "${arguments[@]}"; do
      if [[ $path == "$demo/bin/"* && ($path == "$exe" || (-f $path && -x $path)) ]]; then
        echo "${entry#/proc/}"
        break
      fi
    done
  done
}
# What the service started from there (tray, launcher, folder dialog, updater, game) runs as the
# session user in sessions of its own and outlives the service: it ends with the demo, or it
# would greet the next one.
stop_demo_programs() {
  local -a pids
  mapfile -t pids < <(demo_programs)
  end_processes 5 "${pids[@]}"
}
on_signal() {
  if [ -n "$service_pid" ]; then stop_service; else exit 130; fi
}
trap on_signal INT TERM
trap 'stop_service; stop_nginx; stop_demo_programs' EXIT
run_service() {
  "$demo/bin/zelvo-service" -c &
  service_pid=$!
  # A trapped signal ends a wait early: the service is waited for until it has ended.
  while [ -n "$service_pid" ] && running "$service_pid"; do wait "$service_pid" || true; done
  service_pid=""
}

if [ "$full_demo" -eq 0 ]; then
  run_service
  exit 0
fi

# --- the full demo: distributions, nginx ---------------------------------------------------
if [ "$(id -u)" -eq 0 ] && [ -z "${ZELVO_SESSION_USER:-}" ]; then
  ZELVO_SESSION_USER=$(bash tests/support/session-user.sh)
  export ZELVO_SESSION_USER
fi

rm -rf "$www"
mkdir -p -m 0755 "$www" "$www/distr"
cp "$source_dir/demo/web/index.html" "$source_dir/demo/web/demo.js" "$www/"
names_json=""
for game in "${games[@]}"; do
  read -r id name display key version files size <<<"$game"
  echo "Generating the demo distribution of $name $version ..."
  "$generator" --out "$www/distr/$name" --version "$version" \
    --files "$files" --size "$size" --seed "$id"
  names_json+="${names_json:+, }\"$id\": \"${display//_/ }\""
done
echo "{\"port\": $bridge_port, \"games\": {$names_json}}" > "$www/settings.json"
chmod -R a+rX "$www"

nginx_dir="$demo/nginx"
mkdir -p "$nginx_dir"
nginx_user=""
# As root nginx's workers run as nobody, who may not reach a build folder under a private home.
if [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -r "$www/index.html" 2>/dev/null; then
  nginx_user="user root;"
fi
cat > "$nginx_dir/nginx.conf" <<NGINX
# The demo's web server (written by scripts/run.sh): the page and the distributions.
daemon off;
$nginx_user
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events {}
http {
  access_log $nginx_dir/access.log;
  client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi; uwsgi_temp_path $nginx_dir/uwsgi; scgi_temp_path $nginx_dir/scgi;
  types { text/html html; application/javascript js; application/json json; text/plain txt; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$web_port;
    root $www;
    # Slow enough to watch the progress bar, pause and resume.
    location /distr/ { limit_rate 1m; }
  }
}
NGINX
# In a session of its own: Ctrl+C reaches the terminal's process group, the service, which must
# end before the downloads lose their server.
setsid nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$nginx_pid" 2>/dev/null; then
  echo "nginx did not start on 127.0.0.1:$web_port (ZELVO_DEMO_WEB_PORT chooses another port):" >&2
  cat "$nginx_dir/error.log" >&2
  exit 1
fi

cat <<INFO

zelvo-service runs in a console on the demo root $demo/root.
  the demo page:  http://127.0.0.1:$web_port/
  its bridge:     wss://127.0.0.1:$bridge_port/ (the browser must trust the service's local CA,
                  $ca_certificate: see README.md; in one command, for you:
                  ZELVO_DEMO_DIR=$demo scripts/trust-demo-ca.sh)
  games install into C:\\Games\\... = $demo/root/var/lib/zelvo/drive_c/Games/...
  session user:   ${ZELVO_SESSION_USER:-$(id -un)}
  Choose folder:  the page's button opens zelvo-ui's folder dialog as the session user on
                  DISPLAY=${DISPLAY:-(none: no dialog)}; the page shows the folder chosen
  tray:           $demo/bin/zelvo-tray, started on the session user's desktop (DISPLAY) with a notice
  log:            $demo/temp/brvk/logs/service/zelvo-service.log (also shown below)
  a request:      ZELVO_ROOT=$demo/root scripts/link-client.py --reg $build/tools/reg/zelvo-reg getAllStatuses
  games:          $demo/games/live-games.xml (re-read every check.config.freq seconds)
Ctrl+C stops the service (an install under way is recorded as interrupted), then nginx and every
program the service started from $demo/bin.

INFO
run_service
