// Demo page of the Zelvo service's secure WebSocket bridge (a test peer, plain JavaScript).
// It connects to wss://127.0.0.1:<port>/, shows the bridge's notices, asks for every game's
// status once the service is reached, and sends install, pause, resume, cancel and play.
// window.demo exposes what the page has seen, for the browser tests.
"use strict";

const NOTICES = {
  710: "service isn't running",
  711: "service disconnected",
  712: "service cant start",
  713: "cant connect to service, restarting",
  714: "auto update failed",
  801: "auto updating zelvo",
  802: "service started",
  804: "plugin is up",
};
const RETRY_SECONDS = 5;
// After a game error the page asks for the game's status until it has left "progress": the error
// can arrive before the service has settled the failed run.
const SETTLE_ASKS = 40;
const SETTLE_ASK_MS = 500;

const demo = {
  settings: {},      // {port, games: {id: display name}}, from settings.json and the query
  socket: null,
  games: new Map(),  // id -> latest status record
  notices: [],       // codes in the order received
  errors: [],        // "error" data other than notices (game and request errors)
  messages: [],      // every message received, parsed
  closes: [],        // close codes of the page's sockets
  chosenFolders: [], // "setInstallDir" paths in the order received
  choosingFor: undefined, // the game whose "Choose folder" asked last
  settling: new Map(),     // game id -> status requests left after its error
};
window.demo = demo;

function element(id) {
  return document.getElementById(id);
}

function appendLine(id, text, isError) {
  const line = document.createElement("div");
  line.textContent = new Date().toLocaleTimeString() + "  " + text;
  if (isError) line.className = "error";
  element(id).appendChild(line);
  element(id).scrollTop = element(id).scrollHeight;
}

function setConnection(text) {
  element("connection").textContent = text;
}

// --- talking to the bridge -------------------------------------------------------------

function send(name, data) {
  if (!demo.socket || demo.socket.readyState !== WebSocket.OPEN) {
    appendLine("log", "not connected: " + name + " not sent", true);
    return;
  }
  const text = JSON.stringify({ name: name, data: data || {} });
  demo.socket.send(text);
  appendLine("log", ">>> " + text);
}

function connect() {
  const url = "wss://127.0.0.1:" + demo.settings.port + "/";
  element("endpoint").textContent = url;
  setConnection("connecting");
  const socket = new WebSocket(url);
  demo.socket = socket;
  socket.onopen = () => setConnection("open, waiting for the service");
  socket.onmessage = (event) => receive(event.data);
  socket.onclose = (event) => {
    demo.closes.push(event.code);
    element("refresh").disabled = true;
    setConnection("closed (code " + event.code + "), retrying in " + RETRY_SECONDS + " s");
    appendLine("notices", "socket closed, code " + event.code, true);
    setTimeout(connect, RETRY_SECONDS * 1000);
  };
}

function receive(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (error) {
    appendLine("log", "<<< (not JSON) " + text, true);
    return;
  }
  demo.messages.push(message);
  appendLine("log", "<<< " + text);
  // The service may send "data" as an object or as JSON text.
  const data = typeof message.data === "string" ? JSON.parse(message.data) : (message.data || {});
  if (data.code in NOTICES && data.serviceId === undefined) {
    notice(data.code);
  } else if (message.name === "status") {
    (data.services || []).forEach(updateGame);
  } else if (message.name === "error") {
    gameError(data);
  } else if (message.name === "setInstallDir") {
    folderChosen(data);
  }
}

// The service shows the folder dialog on the desktop; its answer names no game, so it goes to
// the row whose button asked last.
function chooseFolder(id, row) {
  demo.choosingFor = id;
  row.querySelector(".chosen").textContent = "choosing ...";
  send("browseDir", { path: row.querySelector(".path").value, caption: "Choose a folder for "
    + row.querySelector(".name").textContent });
}

function folderChosen(data) {
  demo.chosenFolders.push(data.path);
  appendLine("notices", "folder chosen: " + data.path);
  const row = demo.choosingFor !== undefined && element("game-" + demo.choosingFor);
  if (!row) return;
  row.querySelector(".path").value = data.path.replace(/\//g, "\\");
  row.querySelector(".chosen").textContent = "chosen: " + data.path;
}

function notice(code) {
  demo.notices.push(code);
  appendLine("notices", code + " " + NOTICES[code], code < 800);
  if (code === 802) {
    setConnection("connected to the service");
    element("refresh").disabled = false;
    send("getAllStatuses");
  } else if (code !== 804) {
    setConnection(NOTICES[code]);
  }
}

// A game error's "extra" is an object whose members say what failed: "Disk" and "NeedMB"
// for too little space (703), "Internal code", "Stack" and "Description" for a failed run.
// A request error's "extra" is the offending text.
function describeExtra(extra) {
  if (extra === undefined || extra === null) return "";
  if (typeof extra !== "object") return String(extra);
  if (extra.Disk !== undefined) return "needs " + extra.NeedMB + " MB on " + extra.Disk;
  if (extra.Description !== undefined) {
    return extra.Description + (extra["Internal code"] ? " (code " + extra["Internal code"] + ")" : "");
  }
  return Object.keys(extra).map((key) => key + ": " + JSON.stringify(extra[key])).join(", ");
}

function gameError(data) {
  demo.errors.push(data);
  const detail = describeExtra(data.extra);
  const text = "error " + data.code + (data.desc ? " (" + data.desc + ")" : "")
    + (data.serviceId !== undefined ? " for game " + data.serviceId : "")
    + (detail ? ": " + detail : "");
  appendLine("notices", text, true);
  const row = data.serviceId !== undefined && element("game-" + data.serviceId);
  if (!row) return;
  row.querySelector(".error").textContent = "error " + data.code + (detail ? ": " + detail : "");
  // A failed run sends no status of its own: ask, or the row stays where the run left it.
  demo.settling.set(data.serviceId, SETTLE_ASKS);
  send("getStatus", { serviceId: data.serviceId });
}

function askAgainUntilSettled(record) {
  const asks = demo.settling.get(record.serviceId);
  if (asks === undefined) return;
  if (record.status !== "progress" || asks <= 0) {
    demo.settling.delete(record.serviceId);
    return;
  }
  demo.settling.set(record.serviceId, asks - 1);
  setTimeout(() => send("getStatus", { serviceId: record.serviceId }), SETTLE_ASK_MS);
}

// --- the games table -------------------------------------------------------------------

function updateGame(record) {
  const id = record.serviceId;
  const previous = demo.games.get(id) || {};
  // A progress record carries no versions: keep those of the last status record.
  demo.games.set(id, Object.assign({}, previous, record));
  const row = element("game-" + id) || addRow(id);
  const info = record.info || {};
  const progress = parseFloat(info.progress || "0");
  row.dataset.status = record.status;
  row.querySelector(".status").textContent = record.status === "progress"
    ? "updating (" + (record.action || "install") + ")" : record.status;
  if (record.status !== "progress") {
    row.querySelector(".version").textContent =
      (record.currentVersion || "-") + " \u2192 " + (record.newVersion || "-");
  }
  row.querySelector("progress").value = progress;
  row.querySelector(".percent").textContent = progress.toFixed(2) + " %"
    + (info.size ? " of " + formatBytes(info.size) : "");
  askAgainUntilSettled(record);
}

function addRow(id) {
  const name = (demo.settings.games || {})[id] || "Game " + id;
  const row = document.createElement("tr");
  row.id = "game-" + id;
  row.innerHTML = '<td class="name"></td><td><span class="status"></span> <span class="error"></span></td>'
    + '<td class="version"></td><td class="progress"><progress max="100" value="0"></progress> <span class="percent"></span></td>'
    + '<td><input class="path"> <span class="chosen"></span></td><td class="actions"></td>';
  row.querySelector(".name").textContent = name + " (" + id + ")";
  row.querySelector(".path").value = "C:\\Games\\" + name.replace(/[^A-Za-z0-9]/g, "");
  const actions = row.querySelector(".actions");
  addButton(actions, "install", () => send("install", { serviceId: id, path: row.querySelector(".path").value }));
  addButton(actions, "Choose folder", () => chooseFolder(id, row));
  ["pause", "resume", "cancel"].forEach((name) => addButton(actions, name, () => send(name, { serviceId: id })));
  addButton(actions, "play", () => send("play", { serviceId: id, accountId: 1, login: "demo", password: "Pw-4711" }));
  element("games").appendChild(row);
  return row;
}

// A game's error stays shown until the user asks for something else for that game.
function addButton(parent, name, onClick) {
  const button = document.createElement("button");
  button.textContent = name;
  button.className = name.toLowerCase().replace(/ /g, "-");
  button.onclick = () => {
    const row = parent.closest("tr");
    if (row) row.querySelector(".error").textContent = "";
    onClick();
  };
  parent.appendChild(button);
}

function formatBytes(bytes) {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (unit === 0 ? value : value.toFixed(2)) + " " + units[unit];
}

// --- start -----------------------------------------------------------------------------

async function loadSettings() {
  try {
    const answer = await fetch("settings.json", { cache: "no-store" });
    if (answer.ok) demo.settings = await answer.json();
  } catch (error) {
    // No settings file: the query must name the port.
  }
  const port = new URLSearchParams(location.search).get("port");
  if (port) demo.settings.port = parseInt(port, 10);
}

async function start() {
  element("refresh").onclick = () => send("getAllStatuses");
  await loadSettings();
  if (!demo.settings.port) {
    setConnection("no port: open this page with ?port=N");
    return;
  }
  connect();
}

start();
