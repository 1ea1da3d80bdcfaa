#!/usr/bin/python3
"""Times a play right after a page's 100 "setData" against one without them, and SIGTERM right
after bursts of "setData"; see run.sh.

Usage: settings_bench.py <work folder with bin/> <zelvo-reg> <link-client.py> <session-user.sh> <plays>"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launch"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from launch_bench import BenchService, describe  # noqa: E402
import servicetest  # noqa: E402

DATA_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\data"


def write_burst(link, names):
    """setData of each name in order, its position as value; then until the service served them."""
    for index, name in enumerate(names):
        link.send("setData", {"name": name, "value": str(index)})
    link.send("probe")
    link.wait_for(lambda m: m.get("name") == "error" and servicetest.data_of(m).get("extra") == "probe", 120)


def stored_items(bench):
    out = subprocess.run([bench.reg, "query", DATA_KEY], capture_output=True, text=True, env=bench.env).stdout
    items = {}
    for line in out.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[1] == "REG_SZ":
            items[fields[0]] = fields[2]
    return items


def main():
    work, reg, link_client, session_script, plays = sys.argv[1:6]
    plays = int(plays)
    bench = BenchService(work, reg, link_client, session_script)
    plain, after_writes = [], []
    try:
        if not bench.start():
            print("the service did not serve")
            return
        for round_number in range(plays):
            for times, writes in ((plain, 0), (after_writes, 100)):
                # The same names each round (the pages keep at most 1,000 items), new values.
                names = [f"play{index}" for index in range(writes)]

                def before_play(names=names, round_number=round_number):
                    for name in names:
                        bench.link.send("setData", {"name": name, "value": str(round_number)})
                took = bench.play(before_play)
                if took is None:
                    print("a play started nothing")
                    return
                times.append(took)
    finally:
        if bench.process:
            bench.stop()
    median, p95 = describe(plain)
    written_median, written_p95 = describe(after_writes)
    print(f"play -> start                   median {median * 1000:8.1f} ms   p95 {p95 * 1000:8.1f} ms   "
          f"({plays} plays)")
    print(f"100 setData, play -> start      median {written_median * 1000:8.1f} ms   p95 {written_p95 * 1000:8.1f} ms")
    ratio = written_median / median if median > 0 else float("inf")
    print(f"median ratio {ratio:.2f} (goal: within 1.2x) {'met' if ratio <= 1.2 else 'NOT met'}")

    for case, names in (("5,000 setData of one name", ["burst"] * 5000),
                        ("900 setData of new names", [f"name{index}" for index in range(900)])):
        # The pages keep at most 1,000 items: each burst begins with none.
        subprocess.run([bench.reg, "delete", DATA_KEY, "/f"], capture_output=True, env=bench.env)
        if not bench.start():
            print("the service did not serve")
            return
        write_burst(bench.link, names)
        took = bench.stop()
        last = {name: str(index) for index, name in enumerate(names)}
        items = stored_items(bench)
        kept = all(items.get(name) == value for name, value in last.items())
        print(f"{case}, SIGTERM -> end  {took * 1000:8.1f} ms (goal: within 2 s) {'met' if took <= 2 else 'NOT met'}; "
              f"last values {'stored' if kept else 'NOT stored'}")


if __name__ == "__main__":
    main()
