#!/usr/bin/env python3
"""The judge (scripts/judge.py) fails a run for the right rule: a small run folder made here by a model
of a device that keeps its fixed delay, then copies of it each doctored the way a fault would show in
one witness, each judged by the rule that must catch it; the undoctored folder passes.

Usage: JudgeTest.py SCRIPTS_DIR   (run by ctest)
"""

import json
import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

SCRIPTS = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts"))
sys.path.insert(0, SCRIPTS)
import judge  # noqa: E402

PORT = 35692
RATE = 1000.0
PERIOD = 1.0 / RATE
DELAY_MS = 10
CAPTURE_START = 1_700_000_000.0   # system clock, s
STEADY_OFFSET_NS = 1_699_000_000 * 10**9 + 123_456  # system ns - steady ns
FRAMES = 3000
LEAD_BLOCKS = 300                 # blocks that arrive before capture starts
HOLD_AT, HOLD_BLOCKS = 1800, 25   # blocks HOLD_AT..+24 held, then sent back to back
# The sender's schedule lies 0.4 ms off the frames' grid, so that no block is due exactly at a frame.
ORIGIN = CAPTURE_START - LEAD_BLOCKS * PERIOD - 0.0004


def ledger_line(scope, **fields):
    return "[FerroxEMG] Ledger " + json.dumps({"scope": scope, **fields}, separators=(",", ":"))


def make_run(folder):
    """A run of 3 s with one connection: the sender's schedule starts 0.3 s before capture, its blocks
    land 0.1-0.3 ms after they are due, except one hold-up of 25 ms. The device counts the blocks that
    arrive while the capture runs; each frame shows block floor((t - a - D) r) where that block has
    arrived, zeros until the first can be shown, the frame before otherwise, and a block whose frame has
    passed is dropped."""
    origin = ORIGIN
    end = CAPTURE_START + FRAMES * PERIOD
    arrivals = []
    n = 0
    while True:
        due = origin + n * PERIOD
        if HOLD_AT <= n < HOLD_AT + HOLD_BLOCKS:
            arrive = origin + (HOLD_AT + HOLD_BLOCKS - 1) * PERIOD + 0.00001 * (n - HOLD_AT + 1)
        else:
            arrive = due + 0.0001 + 0.0002 * ((n * 7) % 10) / 10.0
        if arrive > end + 0.2:
            break
        arrivals.append(arrive)
        n += 1
    counted = [n for n, t in enumerate(arrivals) if CAPTURE_START <= t < end]

    frames, shown, repeated_late, zeros_waiting, last = [], set(), 0, 0, "zeros"
    for f in range(FRAMES):
        t = CAPTURE_START + f * PERIOD
        due = math.floor((t - origin - DELAY_MS / 1000.0) / PERIOD)
        if due >= counted[0] and arrivals[due] <= t:
            block = due
            shown.add(block)
        elif last == "zeros":
            block = "zeros"
            zeros_waiting += 1
        else:
            block = last
            repeated_late += 1
        frames.append(block)
        last = block
    top = max(shown)
    dropped_late = sum(1 for b in counted if b < top and b not in shown)
    counts = {"received": len(counted), "shown": len(shown),
              "dropped": {"late": dropped_late, "drift": 0, "reanchor": 0, "overflow": 0, "unshown": 0},
              "waiting": sum(1 for b in counted if b > top)}
    frame_counts = {"written": FRAMES, "new_block": len(shown), "repeated": {"late": repeated_late, "drift": 0},
                    "zeros": {"waiting": zeros_waiting, "stale": 0, "no_stream": 0}}
    common = {"delivery": "every-sample", "delay_ms": DELAY_MS, "device_rate_hz": RATE, "fitted_rate_hz": 1000.0,
              "reanchors": 0, "reanchor_blocks": 0, "stalls": 0, "first_frame": 0, "last_frame": FRAMES - 1,
              "blocks": counts, "frames": frame_counts}
    capture = {"ticks": FRAMES, "late_ticks": 0, "worst_lateness_ms": 0.1, "frames_given_up": 0,
               "frames_refused": 0, "connections_refused": 0, "connections_unused": 0}
    seen = int((end + 0.05) * 1e9)
    log = [{"level": 0, "text": "[FerroxEMG] Sample stream connected from 127.0.0.1:40000, sender x",
            "seen_unix_ns": int((CAPTURE_START - 0.2) * 1e9)},
           {"level": 0, "text": ledger_line("connection", connection=1, open=True, **common), "seen_unix_ns": seen},
           {"level": 0, "text": ledger_line("capture", connection=1, **common, capture=capture), "seen_unix_ns": seen}]
    summary = {"device": {"rate": RATE}, "log": log, "errors": [], "exit_code": 0,
               "clock_pairs": [{"steady_ns": int(CAPTURE_START * 1e9) - 1_000_000 - STEADY_OFFSET_NS,
                                "system_ns": int(CAPTURE_START * 1e9) - 1_000_000},
                               {"steady_ns": int(end * 1e9) + 5_000_000 - STEADY_OFFSET_NS,
                                "system_ns": int(end * 1e9) + 5_000_000}]}
    write_json(folder, "summary.json", summary)
    write_json(folder, "run.json", {"kind": "test", "stream_port": PORT, "delay_ms": DELAY_MS, "fault_steps": [],
                                    "host_exit": 0})
    write_frames(folder, [(f, int((CAPTURE_START + f * PERIOD) * 1e9) + 20_000 + (f % 5) * 10_000
                           - STEADY_OFFSET_NS, b) for f, b in enumerate(frames)])
    write_pcap(os.path.join(folder, "stream.pcap"), [(t, n) for n, t in enumerate(arrivals)],
               origin - 0.01)
    with open(os.path.join(folder, "tcpdump.log"), "w") as f:
        f.write(f"{len(arrivals) + 1} packets captured\n{len(arrivals) + 1} packets received by filter\n"
                f"0 packets dropped by kernel\n")
    with open(os.path.join(folder, "samples.csv"), "w") as f:
        f.write("seconds,resident_kb,open_fds,companion_pid\n")
        for i in range(1, 7):
            f.write(f"{i * 0.5:.1f},50000,20,\n")


def write_json(folder, name, value):
    with open(os.path.join(folder, name), "w") as f:
        json.dump(value, f)


def read_json(folder, name):
    with open(os.path.join(folder, name)) as f:
        return json.load(f)


def write_frames(folder, rows):
    with open(os.path.join(folder, "frames.csv"), "w") as f:
        f.write("frame,committed_ns,block\n")
        for frame, committed, block in rows:
            f.write(f"{frame},{committed},{'' if block is None else block}\n")


def read_frames(folder):
    return [(f, c, b) for f, c, b in judge.read_frames(os.path.join(folder, "frames.csv"))]


def packet(time, src_port, dst_port, seq, flags, payload=b"", window=65535):
    tcp = struct.pack(">HHIIBBHHH", src_port, dst_port, seq, 0, 5 << 4, flags, window, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0, 64, 6, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    frame = b"\x00" * 12 + b"\x08\x00" + ip + tcp + payload
    seconds = int(time)
    micro = int(round((time - seconds) * 1e6))
    return struct.pack("<IIII", seconds, micro, len(frame), len(frame)) + frame


def write_pcap(path, blocks, syn_time, sender_port=40000, append=False):
    with open(path, "ab" if append else "wb") as f:
        if not append:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        f.write(packet(syn_time, sender_port, PORT, 999, judge.SYN))
        seq = 1000
        for time, number in blocks:
            values = [0.0] * 128
            values[0] = 0.25
            values[126] = float(number)
            payload = struct.pack("<128d", *values)
            f.write(packet(time, sender_port, PORT, seq, 0x18, payload))
            seq += len(payload)


def pcap_blocks(folder):
    return [(t, n) for n, t in judge.wire_connections(os.path.join(folder, "stream.pcap"), PORT)[0].blocks]


# The doctorings: each changes one witness (or the runner's record) as a fault would.

def repeat_a_frame(folder):
    """A frame shows the block of the frame before instead of its own, the ledger unchanged."""
    rows = read_frames(folder)
    f, c, _ = rows[2500]
    rows[2500] = (f, c, rows[2499][2])
    write_frames(folder, rows)


def ledger_shown_plus_one(folder):
    summary = read_json(folder, "summary.json")
    for entry in summary["log"]:
        if entry["text"].startswith(judge.LEDGER_PREFIX):
            line = json.loads(entry["text"][len(judge.LEDGER_PREFIX):])
            line["blocks"]["shown"] += 1
            entry["text"] = judge.LEDGER_PREFIX + json.dumps(line)
    write_json(folder, "summary.json", summary)


def capture_line_not_the_sum(folder):
    summary = read_json(folder, "summary.json")
    entry = summary["log"][-1]
    line = json.loads(entry["text"][len(judge.LEDGER_PREFIX):])
    line["blocks"]["dropped"]["late"] += 1
    line["blocks"]["received"] += 1
    entry["text"] = judge.LEDGER_PREFIX + json.dumps(line)
    write_json(folder, "summary.json", summary)


def no_capture_line(folder):
    summary = read_json(folder, "summary.json")
    summary["log"].pop()
    write_json(folder, "summary.json", summary)


def block_missing_from_the_wire(folder):
    blocks = pcap_blocks(folder)
    del blocks[1000]
    write_pcap(os.path.join(folder, "stream.pcap"), blocks, blocks[0][0] - 0.01)


def block_missing_from_the_frames(folder):
    """A frame shows the next block early, so one block the wire carried reaches no frame, the ledger's
    counts kept."""
    rows = read_frames(folder)
    for i in range(2600, 2700):
        f, c, b = rows[i]
        rows[i] = (f, c, b + 1)
    write_frames(folder, rows)


def kernel_dropped_packets(folder):
    with open(os.path.join(folder, "tcpdump.log"), "a") as f:
        f.write("3 packets dropped by kernel\n")


def frame_id_missing(folder):
    rows = read_frames(folder)
    del rows[1500]
    write_frames(folder, rows)


def shown_later_than_the_delay(folder):
    """The device says its delay is 5 ms but shows blocks 10 ms after they arrive."""
    summary = read_json(folder, "summary.json")
    for entry in summary["log"]:
        if entry["text"].startswith(judge.LEDGER_PREFIX):
            line = json.loads(entry["text"][len(judge.LEDGER_PREFIX):])
            line["delay_ms"] = 5
            entry["text"] = judge.LEDGER_PREFIX + json.dumps(line)
    write_json(folder, "summary.json", summary)
    run = read_json(folder, "run.json")
    run["delay_ms"] = 5
    write_json(folder, "run.json", run)


def a_step_in_the_delay(folder):
    """From frame 2200 on every block is shown two frames later, as a device that lost its schedule."""
    rows = read_frames(folder)
    blocks = [b for _, _, b in rows]
    for i in range(2200, len(rows)):
        f, c, _ = rows[i]
        rows[i] = (f, c, blocks[i - 2])
    write_frames(folder, rows)


def no_holdup_on_the_wire(folder):
    """The wire shows every block on time, yet the frames and the ledger still have the hold-up's
    repeats and late drops."""
    blocks = pcap_blocks(folder)
    origin = ORIGIN
    blocks = [(origin + n * PERIOD + 0.0001, n) if HOLD_AT <= n < HOLD_AT + HOLD_BLOCKS else (t, n)
              for t, n in blocks]
    write_pcap(os.path.join(folder, "stream.pcap"), blocks, blocks[0][0] - 0.01)


def a_second_connection(folder, read):
    """A second sender connects at 1 s and sends 100 blocks the ledger does not know of; the device's
    side then advertises room (it read them) or none (they wait in a socket nobody took)."""
    start = CAPTURE_START + 1.0
    write_pcap(os.path.join(folder, "stream.pcap"), [(start + 0.001 * (i + 1), 5000 + i) for i in range(100)],
               start, sender_port=40001, append=True)
    with open(os.path.join(folder, "stream.pcap"), "ab") as f:
        f.write(packet(start + 0.2, PORT, 40001, 1, 0x10, window=65535 if read else 0))


def port_used_before(folder):
    """Before the sender connects, an earlier connection from the same port carried nothing and the device
    reset it (a probe of the port): the sender's own connection is a new one all the same."""
    path = os.path.join(folder, "stream.pcap")
    with open(path, "rb") as f:
        header, packets = f.read(24), f.read()
    first = CAPTURE_START - 1.0
    with open(path, "wb") as f:
        f.write(header)
        f.write(packet(first, 40000, PORT, 555, judge.SYN))
        f.write(packet(first + 0.001, PORT, 40000, 0, judge.RST))
        f.write(packets)


def zeros_without_a_fault(folder):
    rows = read_frames(folder)
    for i in range(2800, 2810):
        f, c, _ = rows[i]
        rows[i] = (f, c, "zeros")
    write_frames(folder, rows)


def zeros_after_a_fault_too_long(folder):
    """A companion fault at 2.0 s, zeros from 2.0 s for 1.5 s (longer than the stale limit + 1 s)."""
    run = read_json(folder, "run.json")
    run["fault_steps"] = [{"unix_time": CAPTURE_START + 0.5, "kind": "companion ended", "action": "replace",
                           "starts_companion": False}]
    write_json(folder, "run.json", run)
    rows = read_frames(folder)
    for i in range(600, 2100):
        f, c, _ = rows[i]
        rows[i] = (f, c, "zeros")
    write_frames(folder, rows)


def memory_grows(folder):
    with open(os.path.join(folder, "samples.csv"), "a") as f:
        f.write("3.5,52100,20,\n")


def handles_grow(folder):
    """A handle more over the whole of the last window (one reading above the rest is no growth)."""
    with open(os.path.join(folder, "samples.csv"), "a") as f:
        f.write("3.5,50000,21,\n4.0,50000,21,\n4.5,50000,21,\n")


def error_line(folder, text, level):
    summary = read_json(folder, "summary.json")
    summary["log"].insert(1, {"level": level, "text": text, "seen_unix_ns": int((CAPTURE_START + 1.2) * 1e9)})
    write_json(folder, "summary.json", summary)


def host_exit(folder):
    run = read_json(folder, "run.json")
    run["host_exit"] = 1
    write_json(folder, "run.json", run)


CASES = (  # (what was doctored, how, the rules that must fail: no other)
    ("nothing", None, set()),
    ("a frame repeats the block before it", repeat_a_frame, {"ledger", "blocks"}),
    ("the ledger's shown count off by one", ledger_shown_plus_one, {"ledger"}),
    ("the capture line not the sum of its connection lines", capture_line_not_the_sum, {"ledger"}),
    ("no capture line", no_capture_line, {"ledger"}),
    ("a block missing from the wire", block_missing_from_the_wire, {"blocks"}),
    ("a wire block missing from the frames", block_missing_from_the_frames, {"ledger", "blocks"}),
    ("tcpdump dropped packets", kernel_dropped_packets, {"blocks"}),
    ("a frame ID the host did not read", frame_id_missing, {"blocks", "ledger"}),
    ("blocks shown later than the delay", shown_later_than_the_delay, {"delay"}),
    ("a step in the delay", a_step_in_the_delay, {"ledger", "blocks", "delay"}),
    ("a hold-up the wire did not see", no_holdup_on_the_wire, {"hold-ups", "drift"}),
    ("a second connection the device never read", lambda d: a_second_connection(d, False), set()),
    ("a second connection the device read, no ledger line", lambda d: a_second_connection(d, True), {"blocks"}),
    ("the sender's port used before by a connection without blocks", port_used_before, set()),
    ("zeros without a fault", zeros_without_a_fault, {"ledger", "blocks", "faults"}),
    ("zeros after a fault for too long", zeros_after_a_fault_too_long, {"ledger", "blocks", "faults"}),
    ("memory grows 2 MiB", memory_grows, {"resources"}),
    ("a handle more at the end", handles_grow, {"resources"}),
    ("an error line at level 1", lambda d: error_line(d, "[Ferrox Device] Unable to get frame", 1), {"log"}),
    ("a stream ended with no fault",
     lambda d: error_line(d, "[FerroxEMG] Sample stream ended (connection lost); frames carry zeros", 0), {"log"}),
    ("an unreadable ledger line", lambda d: error_line(d, "[FerroxEMG] Ledger {broken", 0), {"log"}),
    ("ferrox-host exited with 1", host_exit, {"log"}),
)


class Judge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="judge-test-")
        cls.fixture = os.path.join(cls.root, "fixture")
        os.makedirs(cls.fixture)
        make_run(cls.fixture)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_each_doctored_witness_fails_its_rule(self):
        for index, (name, doctor, failing) in enumerate(CASES):
            with self.subTest(name):
                folder = os.path.join(self.root, f"case-{index}")
                shutil.copytree(self.fixture, folder)
                if doctor:
                    doctor(folder)
                result = judge.judge(folder)
                failed = {r["rule"] for r in result["rules"] if not r["pass"]}
                faults = {r["rule"]: r["faults"] for r in result["rules"] if not r["pass"]}
                self.assertEqual(failed, failing, json.dumps(faults, indent=1))
                self.assertEqual(result["pass"], not failing)

    def test_the_fixture_has_what_the_rules_look_at(self):
        # The undoctored run has a hold-up on the wire whose repeats and late drops the rules allow, blocks
        # from before the capture that the ledger does not count, and frames of zeros before the first
        # block could be shown: the rules are not passed idly.
        result = judge.judge(self.fixture)
        connection = result["connections"][0]
        self.assertEqual(connection["hold_ups"], 1)
        self.assertGreater(connection["late_repeats"], 10)
        self.assertGreater(connection["late_skips"], 10)
        self.assertGreater(connection["wire_blocks"], result["ledger"]["blocks"]["received"] + LEAD_BLOCKS - 20)
        self.assertGreater(result["ledger"]["frames"]["zeros"]["waiting"], 0)

    def test_a_sender_that_skips_keeps_its_clock(self):
        # A sender 2 % fast that, held up past its lag limit after 5 s, skips 110 blocks and numbers the
        # next one on from the last it sent; its blocks come in bursts of up to 40 ms. The wire's schedule
        # starts again at the step, and the rate stays the sender's clock, not the blocks' average.
        rate = 1020.0
        blocks = []
        for n in range(30000):
            due = n / rate + (110 / rate if n >= 5100 else 0.0)
            blocks.append((n, due + (n % 41) * 0.001))
        fits = judge.fit_schedule(blocks, 0.001)
        self.assertEqual([(first, stepped) for first, _a, _rate, stepped in fits], [(0, False), (5100, True)])
        for _first, a, fitted, _stepped in fits:
            self.assertAlmostEqual(fitted, rate, delta=rate * 20e-6)
        self.assertAlmostEqual(fits[1][1] - fits[0][1], 110 / rate, delta=0.001)

    def test_a_folder_without_its_witnesses_is_no_verdict(self):
        folder = os.path.join(self.root, "no-pcap")
        shutil.copytree(self.fixture, folder)
        os.remove(os.path.join(folder, "stream.pcap"))
        with self.assertRaises(judge.Unreadable):
            judge.judge(folder)


if __name__ == "__main__":
    unittest.main(verbosity=2)
