#!/usr/bin/python3
"""A page in QtWebKit (the engine that still loads NPAPI plug-ins) with the plug-in element.

The page comes from setHtml with the given base URL, so its origin is that URL's. It records
every "onmessage" event and, once the service link is up (802), asks for every game's status.
Prints {"got": [message texts], "send": typeof element.send} when a "status" message has
arrived, or after the given seconds.

Usage (under xvfb-run, with QTWEBKIT_PLUGIN_PATH at the module's folder):
    qtwebkit_page.py <base url> <seconds>
"""
import json
import sys

from PyQt5.QtCore import QTimer, QUrl
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebView
from PyQt5.QtWidgets import QApplication

PAGE = """<html><body>
<embed id="zelvo" type="application/x-zelvo-plugin" width="1" height="1">
<script>
window.got = [];
var plugin = document.getElementById("zelvo");
plugin.onmessage = function (kind, text) {
    window.got.push(text);
    if (text.indexOf('"code": 802') >= 0)
        plugin.send("getAllStatuses", "{}");
};
window.sendType = typeof plugin.send;
</script></body></html>"""


def main():
    base, seconds = sys.argv[1], float(sys.argv[2])
    app = QApplication(sys.argv[:1])
    settings = QWebSettings.globalSettings()
    settings.setAttribute(QWebSettings.PluginsEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptEnabled, True)
    view = QWebView()
    view.setHtml(PAGE, QUrl(base))
    result = {}

    def state():
        frame = view.page().mainFrame()
        return json.loads(frame.evaluateJavaScript("JSON.stringify({got: window.got || [], send: window.sendType})"))

    def poll():
        current = state()
        result.update(current)
        if any('"name":"status"' in text.replace(" ", "") for text in current["got"]):
            app.quit()

    timer = QTimer()
    timer.timeout.connect(poll)
    timer.start(100)
    QTimer.singleShot(int(seconds * 1000), app.quit)
    app.exec_()
    result.update(state())
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
