"""Screenshots judged once the screen has finished drawing.

A window draws in steps: a page its controls one by one, an open list its rows. A test that
takes a screenshot at the first sign of a change and judges the whole of it sees it half drawn
when the machine is loaded. settle() takes screenshots until the condition holds in two in a
row whose pixels agree (in a region, or the whole screen), with a bounded wait.

A test adds this folder to sys.path and imports the module.
"""
import subprocess
import time

CONVERT = "/usr/bin/convert"
GAP = 0.2  # seconds at least between the two screenshots that must agree


class Screen:
    """A screenshot's pixels, read once through a binary PPM."""

    def __init__(self, path):
        data = subprocess.run([CONVERT, path, "ppm:-"], stdout=subprocess.PIPE, check=True, timeout=60).stdout
        fields = data.split(maxsplit=4)
        assert fields[0] == b"P6"
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = fields[4]
        self.path = path

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.pixels[offset:offset + 3])

    def count(self, rect, predicate):
        x0, y0, x1, y1 = rect
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if predicate(self.pixel(x, y)))

    def rows(self, rect=None):
        """The bytes of the rectangle (left, top, right, bottom), row by row; all by default."""
        x0, y0, x1, y1 = rect or (0, 0, self.width, self.height)
        x0, x1 = max(0, x0), min(self.width, x1)
        return [self.pixels[(y * self.width + x0) * 3:(y * self.width + x1) * 3]
                for y in range(max(0, y0), min(self.height, y1))]


def settle(take, condition=None, timeout=60, region=None):
    """Screenshots from take() (a Screen each) until condition(screen) holds in two in a row,
    taken at least GAP apart, that agree in region (left, top, right, bottom; default the whole
    screen). Returns (the last screen, whether it settled); at the time-out the last screen
    taken and False."""
    deadline = time.monotonic() + timeout
    earlier, earlier_at = None, 0.0
    while True:
        pause = earlier_at + GAP - time.monotonic()
        if earlier is not None and pause > 0:
            time.sleep(pause)
        taken_at = time.monotonic()
        screen = take()
        holds = condition is None or condition(screen)
        if holds and earlier is not None and earlier.rows(region) == screen.rows(region):
            return screen, True
        if time.monotonic() > deadline:
            return screen, False
        earlier, earlier_at = (screen, taken_at) if holds else (None, 0.0)
