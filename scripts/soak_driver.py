#!/usr/bin/env python3
"""The soak's runner (scripts/soak.sh): one long capture while the companion fails in every way a lab
sees, one fault per interval, on the native build or on the Windows build under Wine.

Builds the preset (linux-release, or windows with --windows), lays out a sandbox, and runs ferrox-host
with --reconnect for M minutes, writing every frame's block number (--frames). ferrox-host changes
"AppRunMode" only when the device has not taken a new connection by itself within
RECONNECT_AFTER_SECONDS. Every S seconds the next fault of FAULTS begins, each step timed on the system
clock. tcpdump records the stream port for the whole run. Every SAMPLE_EVERY seconds the runner reads the
resident memory and open descriptors of the process that runs ferrox-host (under Wine: the Wine process
hosting ferrox-host.exe) from outside.

The output folder is a run folder (session_support.RUN_FILES): everything the judge needs, so that
scripts/judge.sh can give the verdict again later. The runner decides nothing itself: it prints the
judge's rules (scripts/judge.py) with their figures, a row per connection, and writes soak.json (the
schedule, the events and the verdict) and soak.png.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import judge
import session_support as support
from session_support import Interrupted, Processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT_FILES = ("soak.json", "soak.png", "series.csv", "companion-restarts.log", "stress-ng.log",
                "go") + support.RUN_FILES
SIM_SETTINGS = {"FERROX_SIM_SENSORS": 32, "FERROX_SIM_MODE": "EMG plus Accelerometer",
                "FERROX_SIM_LATENCY_STAMP": 1, "FERROX_SIM_SEQUENCE": 1}
SAMPLE_EVERY = 2
# No fault begins this close to the end: the last one must be over before the closing reading.
QUIET_END_SECONDS = 15
# ferrox-host is ended when it still runs this long after its capture should have ended.
OVERRUN_SECONDS = 120
# ferrox-host leaves the device this long to take a new connection by itself (it tries every 100 ms
# once a stream has ended or stalled); any "AppRunMode" change after it shows the device did not. It is
# short of the judge's limit on zeros, so that the rest of the run still measures a device that needs
# the change.
RECONNECT_AFTER_SECONDS = 0.75
# The fault kinds, in the order they rotate. Each step runs at a fraction of the interval: an action
# of Soak (step_<action>) with the companion settings it starts a new companion with, if any. The judge
# reads the steps from run.json: those of COMPANION_STEPS explain zeros and stream ends after them, and
# a companion a step started must be shown within its limit.
FAULTS = (
    {"name": "companion ended", "starts": "ended by its pid, a new one started", "ends": "-",
     "steps": ((0.0, "replace", {}),)},
    {"name": "companion hung", "starts": "SIGSTOP, a new one started beside it",
     "ends": "SIGCONT at 40 %, ended by its pid at 50 %",
     "steps": ((0.0, "hang", {}), (0.4, "resume", None), (0.5, "end_hung", None))},
    {"name": "Nagle on", "starts": "a new companion, Nagle's algorithm on", "ends": "the next fault",
     "steps": ((0.0, "replace", {"FERROX_SIM_NODELAY": 0}),)},
    {"name": "bursts of 10", "starts": "a new companion writing 10 blocks every 10 ms", "ends": "the next fault",
     "steps": ((0.0, "replace", {"FERROX_SIM_BURST": 10}),)},
    {"name": "clock +2 %, -0.05 %", "starts": "a new companion 2 % fast", "ends": "0.05 % slow from 50 %",
     "steps": ((0.0, "replace", {"FERROX_SIM_CLOCK_PPM": 20000}), (0.5, "replace", {"FERROX_SIM_CLOCK_PPM": -500}))},
    {"name": "send jitter 3 ms", "starts": "a new companion delaying each write 0-3 ms", "ends": "the next fault",
     "steps": ((0.0, "replace", {"FERROX_SIM_JITTER_MS": 3}),)},
    {"name": "two CPU hogs", "starts": "a new companion, stress-ng --cpu 2", "ends": "stress-ng ended by pid at 75 %",
     "steps": ((0.0, "replace", {}), (0.0, "hogs", None), (0.75, "end_hogs", None))},
    {"name": "held 60 ms every 3 s", "starts": "a new companion holding its writes 60 ms every 3 s, then sending "
     "what fell due back to back", "ends": "the next fault",
     "steps": ((0.0, "replace", {"FERROX_SIM_HOLD_MS": 60, "FERROX_SIM_HOLD_EVERY_S": 3}),)},
)
STARTS_COMPANION = ("replace", "hang")

# Under Wine the Windows build runs by Linux's scheduling, not Windows'. Wine accepts a thread's joining
# the multimedia class ("Pro Audio", high) without raising it, and the socket and wait work that Windows'
# kernel does ahead of every thread is done by the wineserver, a process of normal priority that two
# CPU hogs share the processors with. With --windows the run gives them, from outside, what Windows
# would: the threads that joined the multimedia class (the device's capture thread, the simulator's
# stream thread) run at the level the native build takes for them, the wineserver of the run's prefix
# one above. --wine-scheduling leaves Wine's own, a run harder on the device than Windows would be.
class WindowsScheduling:
    THREADS = ("ferrox-capture", "ferrox-stream")
    THREAD_PRIORITY = 10  # SCHED_FIFO, as the native build's real-time priority
    SERVER_PRIORITY = THREAD_PRIORITY + 1
    SCAN_EVERY = 0.25

    def __init__(self, prefix):
        self.prefix = os.path.realpath(prefix)
        self.ours = {}      # pid: (start time, whether it runs in the run's prefix)
        self.raised = []    # (seconds, pid, tid, name, priority)
        self.refused = []
        self.next_scan = 0.0

    def _in_prefix(self, pid):
        started = support.start_time(pid)
        known = self.ours.get(pid)
        if known and known[0] == started:
            return known[1]
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().decode(errors="replace").split("\0")
            mine = any(e.startswith("WINEPREFIX=") and os.path.realpath(e[len("WINEPREFIX="):]) == self.prefix
                       for e in environment)
        except OSError:
            mine = False
        self.ours[pid] = (started, mine)
        return mine

    def apply(self, t):
        if t < self.next_scan:
            return
        self.next_scan = t + self.SCAN_EVERY
        for pid in support.pids():
            if not self._in_prefix(pid):
                continue
            try:
                server = os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("wineserver")
                tids = [int(tid) for tid in os.listdir(f"/proc/{pid}/task")]
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm") as f:
                        name = f.read().strip()
                    if not server and name not in self.THREADS:
                        continue
                    if os.sched_getscheduler(tid) == os.SCHED_FIFO:
                        continue
                    priority = self.SERVER_PRIORITY if server else self.THREAD_PRIORITY
                    os.sched_setscheduler(tid, os.SCHED_FIFO, os.sched_param(priority))
                    self.raised.append((round(t, 3), pid, tid, name, priority))
                except ProcessLookupError:
                    continue
                except OSError as error:
                    if len(self.refused) < 8:
                        self.refused.append(f"{name} {tid}: {error}")

    def description(self):
        return (f"Windows' modelled: SCHED_FIFO {self.THREAD_PRIORITY} for {', '.join(self.THREADS)}, "
                f"{self.SERVER_PRIORITY} for the wineserver; {len(self.raised)} threads raised")


# On a virtual machine a processor that has gone idle waits for the hypervisor to run it again: here a
# real-time thread woken every millisecond from idle was over 1 ms late 64 times in 15 s (up to 7.8 ms),
# and 6 times (up to 2 ms) with the processors kept busy at SCHED_IDLE, which gives way to any other
# thread at once. A stream under Wine wakes several threads and processes per block, so the soak keeps
# the processors of a virtual machine awake that way, as a lab PC's are. --idle-processors does not.
def virtual_machine():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " hypervisor" in line for line in f)
    except OSError:
        return False


def stolen_seconds():
    """The time the hypervisor has held this machine's processors from it so far, summed over them
    (/proc/stat's steal), or None where the system does not say."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def last_line(path, prefix):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [line.rstrip("\r\n") for line in f if line.startswith(prefix)]
    except OSError:
        return ""
    return lines[-1] if lines else ""


def schedule(seconds, every):
    """The fault intervals: (start, end, kind index), one after the other from `every` on, each over
    before the quiet end."""
    intervals = []
    start = every
    while start + every <= seconds - QUIET_END_SECONDS:
        intervals.append((float(start), float(start + every), len(intervals) % len(FAULTS)))
        start += every
    return intervals


class Soak:
    def __init__(self, args, out, sandbox, bin_dir):
        self.args = args
        self.windows = args.windows
        self.out = out
        self.sandbox = sandbox
        self.bin = bin_dir
        self.seconds = args.minutes * 60
        self.processes = Processes(wine=self.windows)
        self.processes.companion_paths.append(sandbox["companion"])
        extra = dict(SIM_SETTINGS)
        if self.windows:
            extra.update({"WINEPREFIX": os.path.join(ROOT, "build", "windows", "wineprefix"), "WINEDEBUG": "-all"})
        self.env = support.sandbox_environment(sandbox, **extra)
        self.scheduling = (WindowsScheduling(extra["WINEPREFIX"])
                           if self.windows and not args.wine_scheduling else None)
        self.keep_awake = virtual_machine() and not args.idle_processors
        self.stolen = None     # seconds the hypervisor held the processors during the capture
        self.awake = None
        self.console = os.path.join(out, "host-console.log")
        self.wire = None
        self.isolated = None
        self.namespaced = False
        self.current = None    # the companion streaming now: (pid, start time), the plug-in's at first
        self.hung = None       # a stopped companion, until it is ended
        self.hogs = None
        self.started = []      # (seconds, settings, pid) of each companion started here
        self.running_ours = {} # pid: Popen of those started here and not yet ended by this run
        self.events = []       # each step: its time (s into capture, and on the system clock), what it did
        self.unexpected = 0
        self.left = []

    def host_command(self):
        summary = os.path.join(self.out, "summary.json")
        frames = os.path.join(self.out, "frames.csv")
        common = ["--configuration", "1", "--latency-stamp", "--reconnect", "--reconnect-after",
                  str(RECONNECT_AFTER_SECONDS), "--seconds", str(self.seconds), "--connect-timeout", "60"]
        if self.args.delay is not None:
            common += ["--delay", f"{self.args.delay:g}"]
        if not self.windows:
            return [os.path.join(self.bin, "ferrox-host"), "--plugin", os.path.join(self.bin, "libFerroxEMG.so"),
                    *common, "--summary", summary, "--frames", frames]
        w = support.to_windows
        return [support.WINE, os.path.join(self.bin, "ferrox-host.exe"),
                "--plugin", w(os.path.join(self.bin, "FerroxEMG.dll")),
                "--program-files", w(self.sandbox["PROGRAMFILES"]), "--program-data", w(self.sandbox["ProgramData"]),
                "--app-data", w(self.sandbox["APPDATA"]), *common, "--summary", w(summary), "--frames", w(frames)]

    def start_host(self):
        """ferrox-host in namespaces of its own where the system allows it (natively), with tcpdump on
        its loopback started before the host may begin; elsewhere both on the machine's loopback, the
        capture filtered on the stream port."""
        self.enter = []
        self.namespaced = not self.windows and support.namespaces_allowed()
        if not self.namespaced and not self.windows:
            print("note: no namespaces here: the run shares loopback port 35692 with other sessions, and the")
            print("      plug-in's unload ends every SabletBase.exe on this machine")
        with open(self.console, "w") as log:
            if self.namespaced:
                self.isolated = support.IsolatedHost(self.processes, self.host_command(), os.path.join(self.out, "go"),
                                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                                     env=self.env)
                self.launcher = self.isolated.launcher
                self.host_pid = self.isolated.pid
                self.enter = self.isolated.enter
                self.wire = support.WireRecorder(self.processes, self.out, enter=self.enter)
                self.isolated.go()
            else:
                self.wire = support.WireRecorder(self.processes, self.out)
                self.launcher = self.processes.start(self.host_command(), stdin=subprocess.DEVNULL, stdout=log,
                                                     stderr=subprocess.STDOUT, env=self.env)
                self.host_pid = self.launcher.pid

    def running(self):
        return self.launcher.poll() is None

    def wait_for_capture(self):
        # The schedule counts from the start of capture, not from the plug-in's load: enumeration waits
        # for the companion's report first.
        while self.running() and not last_line(self.console, "capturing for "):
            time.sleep(0.1)
        if not self.running():
            with open(self.console, encoding="utf-8", errors="replace") as f:
                tail = f.readlines()[-5:]
            raise RuntimeError(f"ferrox-host ended before capture; see {self.console}\n" + "".join(tail))
        print("capture started", flush=True)
        return time.monotonic()

    # The companions, each by its pid and start time.

    def plugin_companion(self):
        live = self.processes.live_companions()
        return (live[0], self.processes.companions[live[0]]) if live else None

    def start_companion(self, at, settings):
        env = {**self.env, "FERROX_SIM_IGNORE_STDIN": "1", **{k: str(v) for k, v in settings.items()}}
        if self.windows:
            env.update({"FERROX_SIM_PROGRAM_DATA": support.to_windows(self.sandbox["ProgramData"]),
                        "FERROX_SIM_APP_DATA": support.to_windows(self.sandbox["APPDATA"])})
        program = [support.WINE, self.sandbox["companion"]] if self.windows else [self.sandbox["companion"]]
        with open(os.path.join(self.out, "companion-restarts.log"), "a") as log:
            sim = self.processes.start(self.enter + program + [self.sandbox["pipe_name"]], stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, env=env)
        started = None
        for _ in range(50):
            started = support.start_time(sim.pid)
            if started:
                break
            time.sleep(0.01)
        self.started.append((at, settings, sim.pid))
        self.running_ours[sim.pid] = sim
        self.current = (sim.pid, started)
        return sim.pid

    def take_current(self):
        """The companion streaming now, taken out of `current`; the plug-in's own before any fault."""
        current, self.current = self.current or self.plugin_companion(), None
        if current and support.start_time(current[0]) != current[1]:
            self.unexpected += 1
            return None
        return current

    def signal(self, process, signum):
        if process and support.start_time(process[0]) == process[1]:
            try:
                os.kill(process[0], signum)
                return True
            except ProcessLookupError:
                pass
        return False

    def end(self, process):
        if process:
            self.running_ours.pop(process[0], None)
        if self.signal(process, signal.SIGKILL):
            # Ours are reaped by Popen; the plug-in's own by ferrox-host.
            self.processes.reap(process[0])

    def note_own_exits(self, t):
        """Companions started here that ended by themselves, each an event with its exit status."""
        for pid, sim in list(self.running_ours.items()):
            code = sim.poll()
            if code is None:
                continue
            del self.running_ours[pid]
            status = f"signal {-code}" if code < 0 else f"exit code {code}"
            self.events.append({"seconds": round(t, 3), "kind": "companion exited by itself", "action": "none",
                                "settings": {}, "detail": f"{pid}: {status}"})
            print(f"at {t:6.1f} s  companion {pid} exited by itself ({status})", flush=True)

    # The steps of FAULTS.

    def step_replace(self, at, settings):
        old = self.take_current()
        self.end(old)
        return f"ended {old[0] if old else 'nothing'}, started {self.start_companion(at, settings)}"

    def step_hang(self, at, settings):
        self.hung = self.take_current()
        stopped = self.signal(self.hung, signal.SIGSTOP)
        return f"stopped {self.hung[0] if stopped else 'nothing'}, started {self.start_companion(at, settings)}"

    def step_resume(self, _at, _settings):
        return f"resumed {self.hung[0]}" if self.signal(self.hung, signal.SIGCONT) else "nothing to resume"

    def step_end_hung(self, _at, _settings):
        hung, self.hung = self.hung, None
        self.end(hung)
        return f"ended {hung[0] if hung else 'nothing'}"

    def step_hogs(self, _at, _settings):
        self.hogs = support.Load(self.processes, 2, os.path.join(self.out, "stress-ng.log"))
        return f"stress-ng {self.hogs.parent.pid}, workers {', '.join(map(str, self.hogs.workers))}"

    def end_loads(self):
        """Ends the CPU hogs and the processors' keep-awake workers, whichever run."""
        for load in (self.hogs, self.awake):
            if load:
                load.end()
        self.hogs = self.awake = None

    def step_end_hogs(self, _at, _settings):
        hogs, self.hogs = self.hogs, None
        if hogs:
            hogs.end()
        return f"ended stress-ng {hogs.parent.pid if hogs else 'nothing'}"

    def run(self):
        if self.keep_awake:
            self.awake = support.Load(self.processes, os.cpu_count() or 1, os.path.join(self.out, "stress-ng.log"),
                                      policy="idle")
        self.start_host()
        capture_start = self.wait_for_capture()
        stolen_before = stolen_seconds()
        sampler = support.ResourceSampler(self.out, self.host_pid, SAMPLE_EVERY)
        steps = sorted((start + fraction * (end - start), start, kind, action, settings)
                       for start, end, kind in self.intervals
                       for fraction, action, settings in FAULTS[kind]["steps"])
        while self.running():
            t = time.monotonic() - capture_start
            self.note_own_exits(t)
            if self.scheduling:
                self.scheduling.apply(t)
            while steps and t >= steps[0][0]:
                _due, start, kind, action, settings = steps.pop(0)
                # The step's time is taken before it acts: what it causes (zeros as a companion ends)
                # may begin before the action returns.
                stepped = time.time()
                detail = getattr(self, "step_" + action)(t, settings or {})
                self.events.append({"seconds": round(t, 3), "unix_time": stepped, "interval_start": start,
                                    "kind": FAULTS[kind]["name"], "action": action, "settings": settings or {},
                                    "starts_companion": action in STARTS_COMPANION, "detail": detail})
                print(f"at {t:6.1f} s  {FAULTS[kind]['name']}: {action}: {detail}", flush=True)
            # Read while the capture runs only: once it is over, ferrox-host builds its summary of every
            # frame, which is no growth of the plug-in's.
            if t < self.seconds - 1.0:
                reading = sampler.sample(t, self.current[0] if self.current else "")
                if reading and int(t) % 60 < SAMPLE_EVERY:
                    print(f"at {t:6.1f} s  resident {reading[0]} kB, {reading[1]} descriptors; "
                          f"{last_line(self.console, 'capturing:')}", flush=True)
            if t > self.seconds + OVERRUN_SECONDS:
                print("ferrox-host still runs 2 minutes after its capture should have ended; ending it",
                      file=sys.stderr)
                self.launcher.kill()
            time.sleep(0.05)
        host_exit = self.launcher.wait()
        self.wire.end()
        stolen_after = stolen_seconds()
        if stolen_before is not None and stolen_after is not None:
            self.stolen = stolen_after - stolen_before
        for process in (self.hung, self.current if self.started else None):
            if process and support.start_time(process[0]) != process[1]:
                self.unexpected += 1
            self.end(process)
        self.end_loads()
        # The plug-in's unload ends its own companion; under Wine it ends when ferrox-host's pipe closes.
        deadline = time.monotonic() + 5.0
        while self.processes.live_companions() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.left = self.processes.live_companions()
        with open(self.console, encoding="utf-8", errors="replace") as f:
            for line in f.readlines()[-4:]:
                if not line.startswith("[host] log"):
                    print(line.rstrip("\r\n"))
        return host_exit


# The report: the judge's verdict on the run folder, and what the runner saw.

def write_run(out, args, soak, host_exit, intervals):
    """run.json: what the judge needs beside the witnesses, and what the runner did."""
    support.write_run_json(
        out, kind="soak", build="windows" if args.windows else "native", stream_port=support.STREAM_PORT,
        delay_ms=args.delay, capture_seconds=soak.seconds, namespaced=soak.namespaced, host_exit=host_exit,
        every_seconds=args.every, faults=FAULTS_JSON,
        intervals=[{"kind": FAULTS[kind]["name"], "start": start, "end": end} for start, end, kind in intervals],
        fault_steps=soak.events,
        companions_started=[{"seconds": t, "settings": s, "pid": p} for t, s, p in soak.started],
        companions_left=soak.left, unexpected_companion_exits=soak.unexpected,
        processors_kept_awake=soak.keep_awake, stolen_seconds=soak.stolen,
        scheduling=None if not soak.scheduling else {
            "model": soak.scheduling.description(), "refused": soak.scheduling.refused,
            "raised": [{"seconds": t, "pid": p, "tid": tid, "name": n, "fifo_priority": prio}
                       for t, p, tid, n, prio in soak.scheduling.raised]})


def kind_at(events, unix_time):
    """The fault kind whose step came last before `unix_time`, or "before faults"."""
    kind = "before faults"
    for event in events:
        if event["unix_time"] <= unix_time and event.get("starts_companion"):
            kind = event["kind"]
    return kind


def report(out, args, soak, host_exit, intervals):
    write_run(out, args, soak, host_exit, intervals)
    try:
        verdict = judge.judge(out)
    except judge.Unreadable as error:
        print(f"soak: no verdict: {error}", file=sys.stderr)
        return 1
    with open(os.path.join(out, "verdict.json"), "w", encoding="utf-8") as f:
        json.dump(verdict, f, indent=2)
        f.write("\n")
    with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
        summary = json.load(f)
    capture = summary.get("capture") or {}

    build = "Windows build under Wine" if args.windows else "native build"
    print()
    print(f"== Soak report ({build}); the verdict again later: scripts/judge.sh {out}")
    print("processors  " + ("kept awake at SCHED_IDLE (a virtual machine)" if soak.keep_awake else
                            "left idle (--idle-processors)" if virtual_machine() else "left idle")
          + ("" if soak.stolen is None else f"; {soak.stolen:.1f} s stolen by the hypervisor during the capture"))
    if args.windows:
        print("scheduling  " + (soak.scheduling.description() if soak.scheduling else "Wine's own (--wine-scheduling)"))
    print(f"minutes     {args.minutes} (capture {capture.get('seconds', 0):.1f} s), a fault every {args.every} s: "
          f"{len(intervals)} faults; {'own namespaces' if soak.namespaced else 'the machine loopback'}")
    print(f"frames      {capture.get('frames')}, {verdict['wire_connections']} connections on the wire, "
          f"{len(soak.started)} companions started and the plug-in's own; D {verdict['delay_ms']:g} ms")
    if soak.left or soak.unexpected:
        print(f"companions  {len(soak.left)} left running after unload, {soak.unexpected} ended by themselves")
    print()
    header = ("conn", "fault kind", "wire", "shown", "late drop", "drift drop", "other drop", "rep late",
              "rep drift", "hold-ups", "longest ms", "drift/allowed", "sched ms")
    rows = [header]
    for c in verdict["connections"]:
        dropped, repeated = c.get("ledger_dropped") or {}, c.get("ledger_repeated") or {}
        rows.append((str(c.get("connection")), kind_at(soak.events, c["wire_start_unix"]), str(c["wire_blocks"]),
                     str(c.get("shown_frames_distinct", 0)), str(dropped.get("late", 0)), str(dropped.get("drift", 0)),
                     str(sum(v for k, v in dropped.items() if k not in ("late", "drift"))),
                     str(repeated.get("late", 0)), str(repeated.get("drift", 0)), str(c.get("hold_ups", 0)),
                     f"{c.get('longest_hold_up_ms', 0.0):.1f}",
                     f"{c.get('drift_slips_ledger', 0)}/{c.get('drift_allowance', 0.0):.0f}",
                     "-" if c.get("schedule_delay_median_ms") is None else f"{c['schedule_delay_median_ms']:.2f}"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  " + "  ".join(cell.ljust(widths[i]) if i < 2 else cell.rjust(widths[i]) for i, cell in enumerate(r)))
    print()
    judge.print_rules(verdict)

    samples = [{"seconds": t, "resident_bytes": rss, "open_fds": fds}
               for t, rss, fds in judge.read_samples(os.path.join(out, "samples.csv"))]
    plot_error = draw(out, summary, intervals, samples, capture.get("seconds", 0.0))
    if plot_error:
        print(f"soak.png: {plot_error}", file=sys.stderr)
    with open(os.path.join(out, "soak.json"), "w", encoding="utf-8") as f:
        json.dump({"build": "windows" if args.windows else "native", "minutes": args.minutes,
                   "every_seconds": args.every, "faults": FAULTS_JSON, "events": soak.events,
                   "verdict": verdict, "pass": verdict["pass"]}, f, indent=2)
        f.write("\n")
    return 0 if verdict["pass"] else 1


FAULTS_JSON = [{"name": f["name"], "starts": f["starts"], "ends": f["ends"],
                "steps": [{"at_fraction": at, "action": action, "settings": settings} for at, action, settings in f["steps"]]}
               for f in FAULTS]
COLOURS = ("#e41a1c", "#377eb8", "#4daf4a", "#984ea3", "#ff7f00", "#a65628", "#f781bf")


def draw(out, summary, intervals, samples, seconds):
    """soak.png: latency, live or zero state, resident memory and handles over the whole run, with one
    band per fault marked with its kind."""
    per_second = ((summary.get("capture") or {}).get("timing") or {}).get("per_second") or {}
    series = os.path.join(out, "series.csv")
    with open(series, "w", encoding="utf-8") as f:
        f.write("second,frames,zero_frames,latency_median_ms,latency_max_ms\n")
        for i, n in enumerate(per_second.get("frames", [])):
            median = per_second["latency_median_ms"][i]
            worst = per_second["latency_max_ms"][i]
            f.write(f"{i},{n},{per_second['zero_frames'][i]},{'' if median is None else median},"
                    f"{'' if worst is None else worst}\n")
    bands = []
    for n, (start, end, kind) in enumerate(intervals):
        bands.append(f"set object {n + 1} rect from {start},graph 0 to {end},graph 1 behind "
                     f"fc rgb '{COLOURS[kind % len(COLOURS)]}' fs transparent solid 0.15 noborder")
    labels = [f"set label {n + 1} '{FAULTS[kind]['name']}' at {start + 0.5},graph 0.97 rotate by -90 font ',8'"
              for n, (start, _end, kind) in enumerate(intervals)]
    samples_path = os.path.join(out, "samples.csv")
    handles = [s["open_fds"] for s in samples] or [0]
    resident_mb = max([s["resident_bytes"] / 1048576.0 for s in samples] or [1.0])
    nl = "\n"
    script = f"""
set terminal pngcairo size 1600,1000 font ',10'
set output '{os.path.join(out, 'soak.png')}'
set datafile separator ','
set datafile missing ''
set key outside right
set lmargin at screen 0.06
set rmargin at screen 0.84
set xrange [0:{max(seconds, 1.0):.1f}]
set multiplot layout 3,1 title 'FerroxEMG soak: one band per fault'
{nl.join(bands)}
{nl.join(labels)}
set ylabel 'latency (ms)'
set logscale y
plot '{series}' using 1:5 every ::1 with lines lc rgb '#bbbbbb' title 'max per second', \\
     '' using 1:4 every ::1 with lines lc rgb '#000000' title 'median per second'
unset logscale y
unset label
set ylabel 'frames of zeros per second'
set yrange [0:*]
plot '{series}' using 1:3 every ::1 with steps lc rgb '#d62728' title 'zeros (no live data)'
set xlabel 'capture time (s)'
set ylabel 'resident (MB)'
set yrange [0:{resident_mb * 1.25:.1f}]
set y2label 'handles'
set y2tics 1
set y2range [{min(handles) - 1}:{max(handles) + 1}]
plot '{samples_path}' using 1:($2/1024.0) every ::1 with linespoints pt 7 ps 0.4 title 'resident memory', \\
     '' using 1:3 every ::1 axes x1y2 with steps title 'open handles'
unset multiplot
"""
    if not shutil.which("gnuplot"):
        return "gnuplot is not installed"
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        return f"gnuplot failed: {getattr(error, 'stderr', '') or error}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10, help="capture time (default 10)")
    parser.add_argument("--every", "--restart-every", dest="every", type=int, default=60,
                        help="seconds from one fault to the next (default 60)")
    parser.add_argument("--windows", action="store_true", help="the Windows build, under Wine")
    parser.add_argument("--wine-scheduling", action="store_true",
                        help="with --windows: leave Wine's scheduling as it is (see WindowsScheduling)")
    parser.add_argument("--idle-processors", action="store_true",
                        help="on a virtual machine: let the processors go idle (see virtual_machine)")
    parser.add_argument("--delay", type=float, help="the device's \"Delay\" in ms (default: the device's own)")
    parser.add_argument("--out", help="output folder; default out/soak (out/soak-windows with --windows)")
    args = parser.parse_args()
    if args.minutes <= 0 or args.every < 4:
        parser.error("--minutes must be above 0 and --every 4 or more")
    intervals = schedule(args.minutes * 60, args.every)
    if not intervals:
        parser.error(f"no fault fits: {args.minutes} min leave no interval of {args.every} s before the quiet end")

    default_out = os.path.join(ROOT, "out", "soak-windows" if args.windows else "soak")
    try:
        out = support.claim_output(args.out or default_out, "soak.sh", OUTPUT_FILES, ("sandbox",),
                                   default=args.out is None)
    except support.OutputRefused as refused:
        print(refused, file=sys.stderr)
        return 2
    preset = "windows" if args.windows else "linux-release"
    targets = ("FerroxEMG", "ferrox-host", "companion-sim")
    if subprocess.run(["bash", os.path.join(ROOT, "scripts", "build.sh"), preset, *targets], cwd=ROOT).returncode:
        return 1
    bin_dir = os.path.join(ROOT, "build", preset, "bin")
    if args.windows:
        os.environ.update({"WINEPREFIX": os.path.join(ROOT, "build", "windows", "wineprefix"), "WINEDEBUG": "-all"})
        os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
    sandbox = support.lay_out_sandbox(os.path.join(out, "sandbox"), bin_dir, windows=args.windows)

    kinds = ", ".join(FAULTS[k]["name"] for k in sorted({kind for _s, _e, kind in intervals}))
    print(f"== soak ({'Windows build under Wine' if args.windows else 'native'}): {args.minutes:g} min capture, "
          f"{len(intervals)} faults, one every {args.every} s ({kinds}); output in {out}", flush=True)
    support.raise_on_signals()
    soak = Soak(args, out, sandbox, bin_dir)
    soak.intervals = intervals
    try:
        host_exit = soak.run()
    except Interrupted as e:
        print(f"soak: interrupted by {e}", file=sys.stderr)
        return 130
    except (RuntimeError, OSError) as e:
        print(f"soak: {e}", file=sys.stderr)
        return 1
    finally:
        support.ignore_signals()
        if soak.hung:
            soak.signal(soak.hung, signal.SIGCONT)
        soak.end_loads()
        if soak.wire:
            soak.wire.end()
        soak.processes.end_all()
        if args.windows:
            support.wait_for_wineserver()

    if not os.path.exists(os.path.join(out, "summary.json")):
        print(f"ferrox-host wrote no summary (exit {host_exit}); see {soak.console}", file=sys.stderr)
        return 1
    return report(out, args, soak, host_exit, intervals)


if __name__ == "__main__":
    sys.exit(main())
