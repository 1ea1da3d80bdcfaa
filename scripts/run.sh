#!/usr/bin/env bash
# Sets up the machine, builds zelvo-service and runs it in a console, in the foreground, on a
# demo machine root (nothing outside the demo folder is touched). Ctrl+C stops it cleanly.
#   scripts/run.sh
#   ZELVO_BUILD_DIR   build folder (default build)
#   ZELVO_DEMO_DIR    demo folder (default <build folder>/demo)
#   ZELVO_DEMO_PORT   first port of the local link (default 44263; the next ten are tried)
#   ZELVO_DEMO_EVENTS_PORT  port of the updater events listener (default 44255; two more tried)
#   ZELVO_SERVICE_BINARY  an already built zelvo-service: no set-up, no build (used by tests)
# The service reads a local demo game configuration with two games ($demo/games/live-games.xml).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZELVO_BUILD_DIR:-build}
if [ -z "${ZELVO_SERVICE_BINARY:-}" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zelvo-service zelvo-reg
  service_binary="$build/service/host/zelvo-service"
else
  service_binary=$ZELVO_SERVICE_BINARY
fi

mkdir -p "$build"
build=$(cd "$build" && pwd)
demo=${ZELVO_DEMO_DIR:-$build/demo}
mkdir -p "$demo/bin" "$demo/root" "$demo/games"
mkdir -p -m 0700 "$demo/temp"
cp "$service_binary" "$demo/bin/zelvo-service"
cat > "$demo/games/live-games.xml" <<'GAMES'
<?xml version="1.0" encoding="UTF-8"?>
<!-- Demo game configuration of zelvo-service (written by scripts/run.sh). -->
<config>
  <versions service_version_min="" service_version_max="" service_version_available=""/>
  <installer url=""/>
  <icons url=""/>
  <game id="101" name="bright-shores" display_name="Bright Shores" key="brightshores" type="mmo"
        install_key="BrightShores" url="http://127.0.0.1:1/distr/brightshores/" version="1.0.3"
        size="1048576" new_updater="1" ex_name="game.exe" opt_name="options.exe"
        game_url="http://127.0.0.1:1/games/brightshores"/>
  <game id="102" name="iron-keep" display_name="Iron Keep" key="ironkeep" type="rpg"
        install_key="IronKeep" url="http://127.0.0.1:1/distr/ironkeep/" version="2.4.0"
        size="2097152" has_light_client="1" stage_sizes="1048576,1048576" ex_name="keep.exe"
        game_url="http://127.0.0.1:1/games/ironkeep">
    <check name="runtime" source="file" path="runtime.dll" compare_type="presence"/>
  </game>
</config>
GAMES
cat > "$demo/bin/zelvo-service.properties" <<PROPERTIES
# Demo configuration of zelvo-service (written by scripts/run.sh).
settings.type = registry
settings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo
mainServer.port = ${ZELVO_DEMO_PORT:-44263}
gueServer.ports = ${ZELVO_DEMO_EVENTS_PORT:-44255};44256;44257
tracking.events.file = $demo/events.dat
game-info-reader.type = local
game-info-reader.local.location = $demo/games/{envname}-games.xml
PROPERTIES

export ZELVO_ROOT="$demo/root" ZELVO_TEMP="$demo/temp"
cat <<INFO
zelvo-service runs in a console on the demo root $demo/root.
  log:       $demo/temp/brvk/logs/service/zelvo-service.log (also shown below)
  port:      ZELVO_ROOT=$demo/root $build/tools/reg/zelvo-reg query 'HKLM\\SOFTWARE\\zelvo\\Config' /v port
  a request: ZELVO_ROOT=$demo/root scripts/link-client.py --reg $build/tools/reg/zelvo-reg '{"name": "getVersions", "data": {}}'
  statuses:  ZELVO_ROOT=$demo/root scripts/link-client.py --reg $build/tools/reg/zelvo-reg getAllStatuses
  games:     $demo/games/live-games.xml (re-read every check.config.freq seconds)
Ctrl+C stops it.
INFO
exec "$demo/bin/zelvo-service" -c
