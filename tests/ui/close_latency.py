#!/usr/bin/env python3
"""How long the program lives on after Esc closed its window during a measurement.

Figures for the report, not a test. Starts the real program TRIES times, measures HOST from the
dialog, presses Esc after a delay spread over the measurement's phases (name lookup, the
runs, the capacity phase) and times, from the moment the window is no longer viewable, how
long the process takes to exit. Needs an X display with a window manager (run it through
scripts/with-display.sh), xdotool and xwininfo.

    scripts/with-display.sh tests/ui/close_latency.py BINARY HOST [TRIES [COUNT [LAST_S]]]

Esc comes at a random moment within the first LAST_S seconds (default 5) of the measurement of
COUNT probes per size (default 2), the same moments on every call.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

POLL_SECONDS = 0.005
LIMIT_SECONDS = 15


def run(*command):
    return subprocess.run(command, capture_output=True, text=True).stdout


def window_of(pid):
    deadline = time.monotonic() + LIMIT_SECONDS
    while time.monotonic() < deadline:
        found = run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()
        if found:
            return found[0]
        time.sleep(0.05)
    return None


def viewable(window):
    return "IsViewable" in run("xwininfo", "-id", window)


def one_try(binary, host, count, delay, home):
    # The measurements it closes go to the results file: into home, not the user's.
    env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home)
    process = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
    window = window_of(process.pid)
    if window is None:
        process.kill()
        process.wait()
        raise RuntimeError("the window never showed")
    run("xdotool", "windowactivate", "--sync", window)
    # The host box has the focus; the count box is two Tab stops on.
    run("xdotool", "type", "--delay", "5", host)
    run("xdotool", "key", "Tab", "ctrl+a")
    run("xdotool", "type", str(count))
    run("xdotool", "key", "Return")
    time.sleep(delay)
    title = run("xdotool", "getwindowname", window).strip()
    pressed = time.monotonic()
    run("xdotool", "key", "Escape")
    deadline = time.monotonic() + LIMIT_SECONDS
    while viewable(window) and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    gone = time.monotonic()
    while process.poll() is None and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    exited = time.monotonic()
    if process.poll() is None:
        process.kill()
        process.wait()
    return title, gone - pressed, exited - gone


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, host = sys.argv[1], sys.argv[2]
    tries = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    last = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
    random.seed(1)
    lags = []
    with tempfile.TemporaryDirectory(prefix="ostrel-close-") as home:
        for attempt in range(tries):
            delay = random.uniform(0.0, last)
            title, hiding, lag = one_try(binary, host, count, delay, home)
            lags.append(lag)
            print(f"try {attempt + 1:2}: Esc after {delay:4.2f} s ({title}), window gone in "
                  f"{hiding * 1000:4.0f} ms, exited {lag * 1000:5.0f} ms after", flush=True)
    lags.sort()
    slow = sum(1 for lag in lags if lag > 0.5)
    print(f"{host}: {tries} closes, {slow} lived on over 0.5 s; median {lags[len(lags) // 2] * 1000:.0f} ms, "
          f"longest {lags[-1] * 1000:.0f} ms")


if __name__ == "__main__":
    main()
