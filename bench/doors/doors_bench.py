#!/usr/bin/python3
"""Times new pages' greetings during another account's storms of the link; see run.sh. The
service, the storms and the pages are those of tests/service/door_storm_test.py.

Usage: doors_bench.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
                      <door-storm-peer> <seconds of each storm>"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "service"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import door_storm_test  # noqa: E402
import servicetest  # noqa: E402

GOAL_MEDIAN = 0.02  # seconds
GOAL_MAX = 0.3


def main():
    installed, reg, link_client, session_script, peer, seconds = sys.argv[1:7]
    if os.geteuid() != 0:
        print("needs root: another account storms the doors")
        return
    door_storm_test.INSTALLED, door_storm_test.REG = installed, reg
    door_storm_test.SESSION_USER_SCRIPT, door_storm_test.STORM_PEER = session_script, peer
    door_storm_test.link = servicetest.load_link_client(link_client)
    case = door_storm_test.DoorStorm("test_a_new_page_is_greeted_at_once_while_another_account_storms_the_link")
    try:
        case.setUp()
        for mode, count in (("churn", 0), ("idle", door_storm_test.IDLE_CONNECTIONS)):
            took = case.greetings_during(case.storm(mode, int(seconds), [case.link_port], count))
            served = sorted(t for t in took if t is not None)
            if not served:
                print(f"{mode}: none of {len(took)} greetings served")
                continue
            p95 = served[min(len(served) - 1, int(len(served) * 0.95))]
            print(f"{mode}: {len(served)} of {len(took)} greetings served; median {statistics.median(served):.4f} s "
                  f"(goal {GOAL_MEDIAN} s), p95 {p95:.4f} s, max {served[-1]:.4f} s (goal {GOAL_MAX} s)")
    finally:
        case.doCleanups()


if __name__ == "__main__":
    main()
