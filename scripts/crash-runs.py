#!/usr/bin/env python3
"""Crash runs of the local road: kill -9 at random moments during stage, commit, switch and
sync on a modest working tree, and check after each kill, from a fresh process, that

  - every revision the library acknowledged is still its branch's head (a later commit
    that was killed before its acknowledgement may have moved the head on), and
  - the working copy can commit without force (a probe edits, stages and commits).

Each step is one run of brel_crash_host (examples/crash_host.cpp), which prints what the
library acknowledged as the call returns. Not part of CI: it takes minutes.

  scripts/crash-runs.py --host build/dev/examples/brel_crash_host --kills 300 --files 400

LD_LIBRARY_PATH may point the host at another build of libbrel.so (to compare)."""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time


def run_host(host, args, kill_after=None, env=None):
    """Runs one step; kills it after `kill_after` seconds when given. Gives (lines, killed)."""
    proc = subprocess.Popen([host] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    killed = False
    if kill_after is not None:
        try:
            proc.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            killed = True
    out, _ = proc.communicate(timeout=300)
    return out.decode(errors="replace").splitlines(), killed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--verbose", action="store_true")
    opts = parser.parse_args()

    rnd = random.Random(opts.seed)
    base = opts.dir or tempfile.mkdtemp(prefix="brel-crash-")
    tree = os.path.join(base, "tree")
    env = dict(os.environ)
    env.setdefault("BREL_GLOBAL_PATH", os.path.join(base, "global"))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    lines, _ = run_host(opts.host, ["create", tree, str(opts.files)], env=env)
    if not any(l.startswith("ack commit") for l in lines):
        print("create failed:", lines)
        return 2

    heads = {}             # branch -> its head as the last probe left it
    acked = []             # revisions the library acknowledged, oldest first
    current = "main"
    durations = {"stage": 2.0, "commit": 3.0, "switch": 3.0, "sync": 3.5}
    counts = {"kills": 0, "kills_after_ack": 0, "runs": 0}
    faults = {"lost": 0, "cannot_commit": 0, "probe_failed": 0}
    per_op = {op: 0 for op in durations}
    fault_notes = []

    def note(faults, kind, text):
        faults[kind] += 1
        fault_notes.append(text)
        print("FAULT " + kind + ": " + text, flush=True)

    def probe(seed):
        lines, _ = run_host(opts.host, ["probe", tree, str(seed)], env=env)
        before, after, ack, status, cur = {}, {}, None, [], None
        for l in lines:
            w = l.split()
            if w[0] == "before":
                before[w[1]] = w[2]
            elif w[0] == "head":
                after[w[1]] = w[2]
            elif w[0] == "current":
                cur = w[1]
            elif w[0] == "ack" and w[1] == "commit":
                ack = w[2]
            elif w[0] == "status":
                status.append(l)
        return before, after, ack, status, cur

    _, heads, first, _, cur = probe(1)
    current = cur or current
    if first:
        acked.append(first)

    trial = 0
    def stop(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    try:
        while counts["kills"] < opts.kills:
            trial += 1
            op = rnd.choice(["stage", "commit", "commit", "switch", "sync"])
            if op in ("stage", "commit"):
                args = [op, tree, str(rnd.randrange(1 << 30))]
            elif op == "switch":
                args = [op, tree, "side" if current == "main" else "main"]
            else:
                target = rnd.choice(acked[-5:]) if acked else ""
                if not target:
                    continue
                args = [op, tree, target]
            # Somewhere in the step, or just after it returned.
            delay = rnd.uniform(0.1, durations[op] * 1.1)
            start = time.monotonic()
            lines, killed = run_host(opts.host, args, kill_after=delay, env=env)
            elapsed = time.monotonic() - start
            counts["runs"] += 1
            if not killed:
                durations[op] = 0.7 * durations[op] + 0.3 * elapsed
            else:
                durations[op] = max(durations[op], 0.9 * durations[op] + 0.1 * 1.5 * elapsed)
            step_acks = [l.split() for l in lines if l.startswith("ack ")]
            committed = [w[2] for w in step_acks if w[1] == "commit"]
            if killed:
                counts["kills"] += 1
                per_op[op] += 1
                if any(w[1] in ("commit", "switch", "sync") for w in step_acks):
                    counts["kills_after_ack"] += 1
            acked.extend(committed)

            # The check, from a fresh process: the heads are where the last probe left them, but
            # for the revision this step acknowledged (or, when a commit was killed before its
            # acknowledgement, may have stored); and the working copy commits without force.
            before, after, ack, status, cur = probe(rnd.randrange(1 << 30))
            unacked_commit = killed and op == "commit" and not committed
            for branch, head in heads.items():
                seen = before.get(branch)
                if seen == head:
                    continue
                if seen is not None and (seen in committed or unacked_commit):
                    continue
                note(faults, "lost", f"trial {trial} {op} killed={killed}: {branch} head {seen} expected {head}")
            for revision in committed:
                if revision not in before.values():
                    note(faults, "lost", f"trial {trial} {op} killed={killed}: acknowledged {revision} is no head")
            if ack is None:
                failures = [x for x in status if x.startswith("status commit") or x.startswith("status stage")]
                if failures:
                    note(faults, "cannot_commit", f"trial {trial} {op} killed={killed}: {failures[0]}")
                else:
                    note(faults, "probe_failed", f"trial {trial} {op} killed={killed}: probe {status}")
                heads = before or heads
            else:
                acked.append(ack)
                heads = after
            current = cur or current
            if opts.verbose:
                print(f"trial {trial}: {op} delay {delay:.2f}s killed={killed} acks={len(step_acks)} "
                      f"probe={'ok' if ack else status}", flush=True)

    except KeyboardInterrupt:
        print("stopped before the planned number of kills", flush=True)

    print(f"runs {counts['runs']}, kills {counts['kills']} (after an acknowledgement: {counts['kills_after_ack']}), "
          f"kills per step {per_op}")
    print(f"acknowledged heads lost: {faults['lost']}; probes that could not commit: {faults['cannot_commit']}; "
          f"other probe failures: {faults['probe_failed']}")
    for note in fault_notes[:40]:
        print("  " + note)
    return 0 if not any(faults.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
