#!/usr/bin/env python3
"""The verdict on one capture, from its run folder: the same rules for the benchmark's rows and the soak.

Three witnesses, none of them the device's word about itself alone:
  wire    the sample stream as it crossed the loopback (stream.pcap, recorded by tcpdump): each block's
          number (value 126, FERROX_SIM_SEQUENCE=1) and the time the packet that completed it arrived,
          per connection;
  frames  the block number each frame carried (frames.csv, ferrox-host --frames);
  ledger  the device's own account of every block and frame ("[FerroxEMG] Ledger {...}" lines of the
          host's log, kept in summary.json).
beside what the runner measured or did itself: the fault schedule and the process's memory and handles
read from outside (run.json, samples.csv).

The rules are RULES below, each one line, each naming the witnesses it reads; nothing else decides the
verdict. They were written before any run they judge. A run that fails is investigated until its cause
is found; a rule is never widened to let it pass. A rule found wrong is changed in a commit that says
which fault of the rule the run showed, and the run is repeated from the start.

Usage: judge.py RUN_FOLDER [--json FILE] [--quiet]    exit 0 PASS, 1 FAIL, 2 not a readable run folder
"""

import argparse
import bisect
import csv
import json
import math
import os
import struct
import sys

# The rules, in the order they print. {D} is the device's delay, read from the ledger.
RULES = (
    ("ledger", "ledger, frames",
     "every ledger line's identities hold exactly (received = shown + dropped + waiting, written = new + repeated "
     "+ zeros), the capture line is the sum of its connection lines, and each connection agrees with the frames "
     "(its distinct blocks in frames = shown, its frames repeating the frame before = repeated)"),
    ("blocks", "wire, frames, ledger",
     "the wire and frames witnesses are whole (tcpdump dropped no packet, the host read every frame ID), and every "
     "block the wire carried to the device while the capture ran is in the frames as one run of consecutive frames in the wire's order, "
     "or counted by the ledger as dropped or waiting (wire blocks not in frames = dropped + waiting); no frame "
     "shows a block its connection's wire did not carry; a connection the device had not read when the capture "
     "ended (the wire showing its receive window closed) carried nothing to it"),
    ("delay", "wire, frames",
     "after a connection's first second, no block reaches its first frame more than D + 1 frame after its wire "
     "arrival, and the delay from the wire-fitted schedule to the first frame stays within 1 frame of the "
     "connection's median for every block that did not arrive during a hold-up"),
    ("hold-ups", "wire, frames, ledger",
     "after a connection's first second, the frames repeat a block, or skip one, whose wire arrival was later "
     "than D - 1 frame behind its schedule only within a hold-up seen on the wire: skips at most one per such "
     "block of the hold-up, + 1, repeats at most as many frames as those blocks span on the sender's schedule, "
     "+ 1; a stream that stops (nothing on the wire after its last block until the connection ends) is a hold-up "
     "to that end, in which the frames may repeat its last block for at most the stale limit, + 1; a sender "
     "whose wire-fitted schedule steps later for good (it skipped blocks it never sent) starts a schedule of its "
     "own, whose blocks are held up on the one before for the stale limit; the "
     "ledger's repeated.late and dropped.late each within the sum of those bounds over the connection"),
    ("drift", "ledger, wire, frames",
     "a connection's drift slips (ledger repeated.drift + dropped.drift; the frames' other repeats and skips after "
     "its first second) are at most |mismatch| x rate x seconds + 3, the mismatch fitted from the wire, and no two "
     "consecutive frames skip more than one block outside hold-ups"),
    ("faults", "frames, wire, fault schedule",
     "frames of zeros come only within the stale limit (250 ms) + 1 s after a companion fault and last no longer "
     "than that, and each companion a fault started is shown in a frame within 2 s of its start"),
    ("resources", "readings from outside",
     "resident memory grows less than 1 MiB from the warm-up to the end, and the fewest handles over the last "
     "window are no more than the fewest over the window at the run's half"),
    ("log", "host log, fault schedule",
     "no error in the host's log during capture (a line at level 1 or above, a stream ended, stalled or replaced "
     "line, an unreadable ledger line, an error of ferrox-host or a non-zero exit) that a fault step in the 2 s "
     "before it does not explain"),
)

FIRST_SECOND = 1.0          # s of each connection (and of the capture) the timing rules leave out
STALE_LIMIT = 0.25          # s without a block after which the device shows zeros
ZERO_LIMIT = STALE_LIMIT + 1.0
LIVE_WITHIN = 2.0           # s from a fault's step to its companion's first frame
EXPLAIN_WITHIN = 2.0        # s from a fault's step to a log line it explains
DRIFT_SPARE = 3
RSS_GROWTH_LIMIT = 1024 * 1024
WARM_UP = 10.0              # s of capture before memory counts (half of a shorter run)
HANDLE_WINDOW = 60.0        # s over which the fewest handles are read (a quarter of a shorter run)
SEQUENCE_INDEX = 126
BLOCK_BYTES = 1024
# The judge knows when the capture began from ferrox-host's clock reading just before StartCapture: a
# block that arrived this close after it may have been read before the device began counting.
START_UNCERTAINTY = 0.002
# Log lines that say something went wrong with the stream (level 0 lines otherwise inform).
STREAM_TROUBLE = ("[FerroxEMG] Sample stream ended", "[FerroxEMG] Sample stream stalled",
                  "[FerroxEMG] Sample stream replaced")
# Fault steps that end, stop or replace a companion: each explains zeros and stream trouble after it.
COMPANION_STEPS = ("replace", "hang", "end_hung", "resume")


class Unreadable(Exception):
    """The run folder lacks what the judge needs (a missing or broken file): no verdict at all."""


# The wire: a pcap file of the stream port, parsed here (the classic pcap format, Ethernet or Linux
# cooked framing, IPv4 or IPv6, TCP).

PCAP_MAGIC = {b"\xd4\xc3\xb2\xa1": ("<", 1e-6), b"\xa1\xb2\xc3\xd4": (">", 1e-6),
              b"\x4d\x3c\xb2\xa1": ("<", 1e-9), b"\xa1\xb2\x3c\x4d": (">", 1e-9)}


def _network_offset(linktype, packet):
    """Where the IP header begins, and its version, or (None, None)."""
    if linktype == 1:  # Ethernet
        if len(packet) < 14:
            return None, None
        kind = struct.unpack_from(">H", packet, 12)[0]
        offset = 14
        while kind == 0x8100 and len(packet) >= offset + 4:  # VLAN tags
            kind = struct.unpack_from(">H", packet, offset + 2)[0]
            offset += 4
    elif linktype == 113:  # Linux cooked
        if len(packet) < 16:
            return None, None
        kind, offset = struct.unpack_from(">H", packet, 14)[0], 16
    elif linktype == 276:  # Linux cooked v2
        if len(packet) < 20:
            return None, None
        kind, offset = struct.unpack_from(">H", packet, 0)[0], 20
    elif linktype in (101, 12, 14):  # raw IP
        return 0, (packet[0] >> 4) if packet else None
    elif linktype == 0:  # BSD loopback
        return 4, (packet[4] >> 4) if len(packet) > 4 else None
    else:
        return None, None
    return offset, {0x0800: 4, 0x86DD: 6}.get(kind)


def read_pcap(path, port):
    """The TCP segments to and from `port`: [(time s, src, dst, sport, dport, seq, flags, window, payload)],
    the window as the segment advertised it (unscaled)."""
    try:
        f = open(path, "rb")
    except OSError as error:
        raise Unreadable(f"no packet capture: {error}")
    segments = []
    with f:
        header = f.read(24)
        if len(header) < 24 or header[:4] not in PCAP_MAGIC:
            raise Unreadable(f"{path} is not a pcap file")
        order, unit = PCAP_MAGIC[header[:4]]
        linktype = struct.unpack_from(order + "I", header, 20)[0] & 0x0FFFFFFF
        record = struct.Struct(order + "IIII")
        while True:
            head = f.read(16)
            if len(head) < 16:
                break
            seconds, fraction, captured, _length = record.unpack(head)
            packet = f.read(captured)
            if len(packet) < captured:
                break  # a file cut short at its end: what came before stands
            offset, version = _network_offset(linktype, packet)
            if offset is None:
                continue
            if version == 4:
                if len(packet) < offset + 20 or packet[offset + 9] != 6:
                    continue
                ihl = (packet[offset] & 0x0F) * 4
                total = struct.unpack_from(">H", packet, offset + 2)[0]
                src, dst = packet[offset + 12:offset + 16], packet[offset + 16:offset + 20]
                tcp = offset + ihl
                end = offset + total
            elif version == 6:
                if len(packet) < offset + 40 or packet[offset + 6] != 6:
                    continue
                payload_length = struct.unpack_from(">H", packet, offset + 4)[0]
                src, dst = packet[offset + 8:offset + 24], packet[offset + 24:offset + 40]
                tcp = offset + 40
                end = tcp + payload_length
            else:
                continue
            if len(packet) < tcp + 20:
                continue
            sport, dport, seq = struct.unpack_from(">HHI", packet, tcp)
            flags = packet[tcp + 13]
            window = struct.unpack_from(">H", packet, tcp + 14)[0]
            data = (packet[tcp + 12] >> 4) * 4
            if sport != port and dport != port:
                continue
            payload = packet[tcp + data:min(end, len(packet))]
            segments.append((seconds + fraction * unit, bytes(src), bytes(dst), sport, dport, seq, flags, window,
                             payload))
    return segments


FIN, SYN, RST = 0x01, 0x02, 0x04


class WireConnection:
    def __init__(self, key, start):
        self.key = key          # (sender address, sender port)
        self.start = start      # its first packet's time
        self.blocks = []        # (block number or None, arrival time)
        self.closed_by_device = None  # time of the device's first FIN or RST
        # When the device's side began and ceased to advertise no room (its socket full, nobody reading
        # it): [(time, closed)], at each change.
        self.window_changes = []
        self.retransmitted = 0
        self.pending = {}       # sequence number -> payload, beyond a gap
        self.next_seq = None
        self.syn_seq = None     # the sequence number of the SYN that opened it, when the wire saw it
        self.buffer = bytearray()

    def take(self, time, seq, payload):
        """Adds a segment's payload in sequence order; blocks completed by it arrive at `time`."""
        if self.next_seq is None:
            self.next_seq = seq
        delta = (seq - self.next_seq) & 0xFFFFFFFF
        if delta >= 0x80000000:  # begins before what is already in: a retransmission, kept beyond it only
            overlap = (self.next_seq - seq) & 0xFFFFFFFF
            if overlap >= len(payload):
                self.retransmitted += 1
                return
            payload, delta = payload[overlap:], 0
        if delta > 0:
            if seq in self.pending:
                self.retransmitted += 1
            self.pending[seq] = payload
            return
        self._append(time, payload)
        while self.pending:
            found = None
            for pending_seq, data in self.pending.items():
                d = (self.next_seq - pending_seq) & 0xFFFFFFFF
                if d < 0x80000000:  # begins at or before next_seq
                    found = pending_seq
                    break
            if found is None:
                break
            data = self.pending.pop(found)
            overlap = (self.next_seq - found) & 0xFFFFFFFF
            if overlap < len(data):
                self._append(time, data[overlap:])

    def _append(self, time, payload):
        self.next_seq = (self.next_seq + len(payload)) & 0xFFFFFFFF
        self.buffer += payload
        whole = len(self.buffer) // BLOCK_BYTES
        for i in range(whole):
            value = struct.unpack_from("<d", self.buffer, i * BLOCK_BYTES + SEQUENCE_INDEX * 8)[0]
            number = int(value) if value == value and 0 <= value < (1 << 24) and value == int(value) else None
            self.blocks.append((number, time))
        del self.buffer[:whole * BLOCK_BYTES]

    def window_closed_at(self, time):
        """Whether the device's side advertised no room at `time`."""
        closed = False
        for when, state in self.window_changes:
            if when > time:
                break
            closed = state
        return closed


def wire_connections(path, port):
    """Each connection to `port` that the wire saw, in the order it began: its blocks as they arrived."""
    connections = {}
    order = []
    for time, src, _dst, sport, dport, seq, flags, window, payload in read_pcap(path, port):
        if dport == port:
            key = (src, sport)
            c = connections.get(key)
            # A SYN with a sequence number of its own opens a new connection, also on a port an earlier one
            # used (with blocks or without); only a retransmitted SYN belongs to the connection it opened.
            if c is None or (flags & SYN and c.syn_seq != seq):
                c = WireConnection(key, time)
                connections[key] = c
                order.append(c)
            if flags & SYN:
                c.syn_seq = seq
                c.next_seq = (seq + 1) & 0xFFFFFFFF
                continue
            if payload:
                if c.closed_by_device is None:
                    c.take(time, seq, payload)
        else:
            c = connections.get((_dst, dport))
            if c is None or c.closed_by_device is not None:
                continue
            if flags & (FIN | RST):
                c.closed_by_device = time
            elif not flags & SYN and (window == 0) != (c.window_changes[-1][1] if c.window_changes else False):
                c.window_changes.append((time, window == 0))
    return order


def tcpdump_counts(path):
    """tcpdump's closing counts: {"captured", "received by filter", "dropped by kernel"}."""
    counts = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                words = line.split()
                if len(words) >= 3 and words[0].isdigit() and words[1].startswith("packet"):
                    counts[" ".join(words[2:])] = int(words[0])
    except OSError:
        pass
    return {"captured": counts.get("captured"), "received by filter": counts.get("received by filter"),
            "dropped by kernel": counts.get("dropped by kernel")}


# The frames: frames.csv of ferrox-host --frames, timed on the system clock.

def read_frames(path):
    """[(frame ID, commit time in steady ns, block number or "zeros" or None)] in frame-ID order."""
    rows = []
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            if next(reader, None) != ["frame", "committed_ns", "block"]:
                raise Unreadable(f"{path}: not a frames file of ferrox-host --frames")
            for frame, committed, block in reader:
                rows.append((int(frame), int(committed),
                             "zeros" if block == "zeros" else int(block) if block else None))
    except OSError as error:
        raise Unreadable(f"no frames file: {error}")
    except ValueError as error:
        raise Unreadable(f"{path}: {error}")
    return rows


def steady_to_system(pairs):
    """A function from steady-clock ns to system-clock seconds, through ferrox-host's clock pairs."""
    if not pairs:
        raise Unreadable("summary.json has no clock_pairs")
    (s0, y0), (s1, y1) = (pairs[0]["steady_ns"], pairs[0]["system_ns"]), (pairs[-1]["steady_ns"], pairs[-1]["system_ns"])
    slope = (y1 - y0) / (s1 - s0) if s1 != s0 else 1.0
    return lambda steady: (y0 + (steady - s0) * slope) / 1e9


# The ledger, read from the host's log as logged.

LEDGER_PREFIX = "[FerroxEMG] Ledger "


def ledger_lines(summary):
    """(the capture line, its connection lines, unreadable lines). A connection line is the capture's
    when it was logged before the capture line and after ferrox-host's last look at the log before
    capture began (its first clock pair): lines of connections that ended before the capture, or after
    it, describe no part of it."""
    pairs = summary.get("clock_pairs") or []
    before = pairs[0]["system_ns"] if pairs else None
    items, unreadable = [], []
    for entry in summary.get("log") or []:
        text = entry.get("text", "")
        if not text.startswith(LEDGER_PREFIX):
            continue
        try:
            line = json.loads(text[len(LEDGER_PREFIX):])
        except ValueError:
            line = None
        if not isinstance(line, dict) or line.get("scope") not in ("connection", "capture"):
            unreadable.append(text)
            continue
        items.append((entry.get("seen_unix_ns"), line))
    capture_at = max((i for i, (_seen, line) in enumerate(items) if line["scope"] == "capture"), default=None)
    connections = [line for i, (seen, line) in enumerate(items)
                   if line["scope"] == "connection" and (capture_at is None or i < capture_at)
                   and (before is None or seen is None or seen > before)]
    return (items[capture_at][1] if capture_at is not None else None), connections, unreadable


# Small helpers.

def quantile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(q * (len(ordered) - 1)))))]


def dig(obj, *keys, default=0):
    for key in keys:
        if not isinstance(obj, dict) or key not in obj:
            return default
        obj = obj[key]
    return obj


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as error:
        raise Unreadable(f"cannot read {os.path.basename(path)}: {error}")
    except ValueError as error:
        raise Unreadable(f"{os.path.basename(path)} is no JSON: {error}")


def read_samples(path):
    rows = []
    try:
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                rows.append((float(row["seconds"]), int(row["resident_kb"]) * 1024, int(row["open_fds"])))
    except (OSError, KeyError, ValueError):
        pass
    return rows


# The sender's schedule as the wire shows it.

def fit_schedule(blocks, period_guess):
    """The schedule s(n) = a + n / rate under a connection's arrivals [(n, time)]. Hold-ups only ever delay
    blocks, so the earliest arrival of each second lies on the schedule: the rate is the slope of a least-
    squares line through those, and `a` as low as every arrival allows. Stretches split by a stall (no block
    for longer than the stale limit) are fitted each on its own. A sender that skips blocks it never sent
    numbers the next one on from the last it sent, so its schedule steps later for good: where the earliest
    arrival of a second, and of the one after it, lie more than a step above the second's before, the
    schedule starts again after the last block more than a frame under the new line. Its pieces share one
    rate (the sender's clock) and each has its own `a`. Returns [(first index, a, rate, after a step)]."""
    stretches = []
    start = 0
    for i in range(1, len(blocks) + 1):
        if i == len(blocks) or blocks[i][1] - blocks[i - 1][1] > STALE_LIMIT:
            stretches.append((start, i))
            start = i
    fits = []
    for begin, end in stretches:
        part = blocks[begin:end]
        pieces = [0]
        slope = period_guess
        for _ in range(3):
            earliest = _earliest_each_second(part, slope)
            slope = _pooled_slope(earliest, pieces, period_guess)
            pieces = _schedule_steps(part, earliest, slope, period_guess)
        slope = _pooled_slope(_earliest_each_second(part, slope), pieces, period_guess)
        for k, first in enumerate(pieces):
            last = pieces[k + 1] if k + 1 < len(pieces) else len(part)
            a = min(t - n * slope for n, t in part[first:last])
            fits.append((begin + first, a, 1.0 / slope, k > 0))
    return fits


def _earliest_each_second(part, slope):
    """[(position in part, n, t)]: the earliest arrival, on a schedule of this slope, of each second."""
    earliest = {}
    for i, (n, t) in enumerate(part):
        second = int(t - part[0][1])
        if second not in earliest or t - n * slope < earliest[second][2] - earliest[second][1] * slope:
            earliest[second] = (i, n, t)
    return [earliest[k] for k in sorted(earliest)]


def _pooled_slope(earliest, pieces, period_guess):
    """The least-squares slope through the seconds' earliest arrivals, each piece about its own mean."""
    groups = {}
    for i, n, t in earliest:
        groups.setdefault(bisect.bisect_right(pieces, i) - 1, []).append((n, t))
    sxx = sxy = 0.0
    for points in groups.values():
        mean_n = sum(n for n, _ in points) / len(points)
        mean_t = sum(t for _, t in points) / len(points)
        sxx += sum((n - mean_n) ** 2 for n, _ in points)
        sxy += sum((n - mean_n) * (t - mean_t) for n, t in points)
    slope = sxy / sxx if sxx > 0 else period_guess
    return slope if slope > 0 else period_guess


def _schedule_steps(part, earliest, slope, period_guess):
    """The positions in part where the sender's schedule starts again (the first is 0)."""
    step = 2 * period_guess
    pieces = [0]
    low = [t - n * slope for _, n, t in earliest]
    k = 1
    while k < len(earliest):
        if low[k] - low[k - 1] > step and (k + 1 == len(earliest) or low[k + 1] - low[k - 1] > step):
            # The step's own second may still hold late blocks of the old schedule: the new level is the
            # next second's. A block more than a quarter frame under the new level is not on the new
            # schedule (none is early on its own schedule): one of the old schedule held up (a sender held
            # up past its lag writes a few more, later and later, before it skips), or one written as
            # the sender resumed, before the schedule it then keeps. The schedule starts after the last.
            level = low[k + 1] if k + 1 < len(earliest) else low[k]
            first = earliest[k - 1][0]
            until = earliest[k + 1][0] if k + 1 < len(earliest) else len(part)
            near = [i for i in range(first, until)
                    if part[i][1] - part[i][0] * slope < level - period_guess / 4]
            cut = near[-1] + 1 if near else earliest[k][0]
            if cut > pieces[-1]:
                pieces.append(cut)
            k += 2
            continue
        k += 1
    return pieces


# The judge.

class Verdict:
    def __init__(self):
        self.rules = {key: {"rule": key, "witnesses": w, "text": text, "pass": True, "figure": "", "faults": []}
                      for key, w, text in RULES}

    def fail(self, key, fault):
        rule = self.rules[key]
        rule["pass"] = False
        if len(rule["faults"]) < 12:
            rule["faults"].append(fault)

    def figure(self, key, text):
        self.rules[key]["figure"] = text

    def passed(self):
        return all(r["pass"] for r in self.rules.values())


def judge(folder):
    """The verdict on a run folder: {"pass", "rules": [...], "connections": [...], ...}."""
    run = load_json(os.path.join(folder, "run.json"))
    summary = load_json(os.path.join(folder, "summary.json"))
    verdict = Verdict()
    rate = float(dig(summary, "device", "rate", default=None) or run.get("device_rate_hz") or 1000.0)
    period = 1.0 / rate
    port = int(run.get("stream_port", 35692))
    capture_line, connection_lines, unreadable = ledger_lines(summary)
    for text in unreadable:
        verdict.fail("log", f"unreadable ledger line: {text[:160]}")
    delay = (capture_line or {}).get("delay_ms")
    if delay is None:
        delay = run.get("delay_ms")
    if delay is None:
        raise Unreadable("no delay: the ledger has no capture line and run.json names none")
    delay_s = float(delay) / 1000.0

    to_system = steady_to_system(summary.get("clock_pairs") or [])
    capture_start = summary["clock_pairs"][0]["system_ns"] / 1e9
    frames = read_frames(os.path.join(folder, "frames.csv"))
    if not frames:
        raise Unreadable("frames.csv holds no frame")
    first_id = frames[0][0]
    # Frame f is due at t0 + (f - first) periods; the origin as early as every commit allows, so a frame
    # committed late is judged at its due time, not when the host happened to get it.
    origin_ns = min(c - (f - first_id) * period * 1e9 for f, c, _ in frames)
    t0 = to_system(origin_ns)
    frame_time = lambda f: t0 + (f - first_id) * period
    by_id = {f: b for f, _, b in frames}
    last_id = frames[-1][0]
    capture_end = frame_time(last_id) + period

    wire = wire_connections(os.path.join(folder, "stream.pcap"), port)
    dump = tcpdump_counts(os.path.join(folder, "tcpdump.log"))

    # Witnesses whole.
    missing_ids = (last_id - first_id + 1) - len(frames)
    if dump["dropped by kernel"] is None:
        verdict.fail("blocks", "tcpdump.log does not say how many packets the kernel dropped")
    elif dump["dropped by kernel"] != 0:
        verdict.fail("blocks", f"tcpdump: {dump['dropped by kernel']} packets dropped by kernel")
    if missing_ids:
        verdict.fail("blocks", f"the host did not read {missing_ids} frame IDs")

    # ledger: identities on every line, the capture line the sum of the connection lines.
    def identities(line, where):
        b, fr = line.get("blocks") or {}, line.get("frames") or {}
        dropped = sum((b.get("dropped") or {}).values())
        if b.get("received") != b.get("shown", 0) + dropped + b.get("waiting", 0):
            verdict.fail("ledger", f"{where}: received {b.get('received')} != shown {b.get('shown')} + dropped "
                                   f"{dropped} + waiting {b.get('waiting')}")
        repeated = sum((fr.get("repeated") or {}).values())
        zeros = sum((fr.get("zeros") or {}).values())
        if fr.get("written") != fr.get("new_block", 0) + repeated + zeros:
            verdict.fail("ledger", f"{where}: written {fr.get('written')} != new {fr.get('new_block')} + repeated "
                                   f"{repeated} + zeros {zeros}")

    if capture_line is None:
        verdict.fail("ledger", "no capture line in the ledger")
    for i, line in enumerate(connection_lines):
        identities(line, f"connection {line.get('connection', i + 1)}")
    if capture_line is not None:
        identities(capture_line, "capture")
        for path in (("blocks", "received"), ("blocks", "shown"), ("blocks", "waiting"), ("frames", "new_block")) + tuple(
                ("blocks", "dropped", c) for c in (dig(capture_line, "blocks", "dropped", default={}) or {})) + tuple(
                ("frames", "repeated", c) for c in (dig(capture_line, "frames", "repeated", default={}) or {})):
            total = sum(dig(line, *path) for line in connection_lines)
            if dig(capture_line, *path) != total:
                verdict.fail("ledger", f"capture {'.'.join(path)} {dig(capture_line, *path)} != {total}, the sum of "
                                       f"its connection lines")
        zeros_total = sum(dig(line, "frames", "zeros", c) for line in connection_lines for c in ("waiting", "stale"))
        if dig(capture_line, "frames", "zeros", "waiting") + dig(capture_line, "frames", "zeros", "stale") != zeros_total:
            verdict.fail("ledger", "capture zeros (waiting + stale) are not the sum of its connection lines")
        if capture_line.get("connection") != len(connection_lines):
            verdict.fail("ledger", f"the capture line counts {capture_line.get('connection')} connections, the log "
                                   f"has {len(connection_lines)} connection lines")
        if dig(capture_line, "frames", "written") != len(frames) + missing_ids:
            verdict.fail("ledger", f"the capture wrote {dig(capture_line, 'frames', 'written')} frames, the host read "
                                   f"frame IDs {first_id}..{last_id}")
    if run.get("delay_ms") is not None and abs(float(run["delay_ms"]) - float(delay)) > 1e-9:
        verdict.fail("ledger", f"the ledger's delay {delay} ms is not the {run['delay_ms']} ms the run set")

    # Pair the ledger's connections with the wire's: those that brought blocks, in the order they began.
    used_lines = sorted((l for l in connection_lines if dig(l, "blocks", "received") > 0),
                        key=lambda l: l.get("connection", 0))
    # A connection that began after the capture, or that the device had not read when the capture ended
    # (its socket full, the wire showing no room advertised: one waiting while another was taken),
    # carried nothing to the capture.
    used_wire = [c for c in wire if c.blocks and c.start < capture_end and not c.window_closed_at(capture_end)]
    if len(used_lines) != len(used_wire):
        verdict.fail("blocks", f"the wire carried blocks on {len(used_wire)} connections, the ledger counts "
                               f"{len(used_lines)} that received any")
    pairs = list(zip(used_lines, used_wire))

    events = [e for e in run.get("fault_steps") or [] if e.get("unix_time") is not None]
    companion_steps = sorted(e["unix_time"] for e in events if e.get("action") in COMPANION_STEPS)
    faults_start = [e["unix_time"] for e in events if e.get("starts_companion")]

    reports = []
    shown_figure = []
    worst_wire_delay = None
    spread = [None, None]
    holdup_figure = [0, 0, 0]  # hold-ups, late repeats, late skips
    drift_figure = []
    for number, (line, conn) in enumerate(pairs, 1):
        where = f"connection {line.get('connection', number)}"
        report = judge_connection(verdict, where, line, conn, by_id, frame_time, first_id, last_id, capture_start,
                                  capture_end, rate, period, delay_s)
        reports.append(report)
        if report.get("wire_delay_worst_ms") is not None:
            worst_wire_delay = max(worst_wire_delay or 0.0, report["wire_delay_worst_ms"])
        for k, q in ((0, "schedule_delay_spread_low_frames"), (1, "schedule_delay_spread_high_frames")):
            v = report.get(q)
            if v is not None:
                spread[k] = v if spread[k] is None else (min(spread[k], v) if k == 0 else max(spread[k], v))
        holdup_figure[0] += report.get("hold_ups", 0)
        holdup_figure[1] += report.get("late_repeats", 0)
        holdup_figure[2] += report.get("late_skips", 0)
        drift_figure.append(f"{report.get('drift_slips_ledger', 0)}/{report.get('drift_allowance', 0):.0f}")
        shown_figure.append(report.get("shown_frames_distinct", 0))

    verdict.figure("ledger", f"{len(connection_lines)} connection lines, capture line "
                             f"{'present' if capture_line else 'missing'}; shown in frames {sum(shown_figure)}, "
                             f"ledger {dig(capture_line or {}, 'blocks', 'shown')}")
    verdict.figure("blocks", f"wire {sum(len(c.blocks) for c in used_wire)} blocks on {len(used_wire)} connections; "
                             f"tcpdump dropped {dump['dropped by kernel']}; missing frame IDs {missing_ids}")
    verdict.figure("delay", "D " + f"{float(delay):g} ms; wire to frame worst "
                   + ("n/a" if worst_wire_delay is None else f"{worst_wire_delay:.2f} ms")
                   + f" (limit {float(delay) + period * 1000:.2f}); schedule to frame "
                   + ("n/a" if spread[0] is None else f"{spread[0]:+.2f}..{spread[1]:+.2f} frames") + " of median")
    verdict.figure("hold-ups", f"{holdup_figure[0]} hold-ups on the wire; late repeats {holdup_figure[1]}, late skips "
                               f"{holdup_figure[2]}")
    verdict.figure("drift", "ledger drift slips/allowed per connection: " + (", ".join(drift_figure) or "none"))

    judge_zeros(verdict, frames, frame_time, companion_steps, faults_start, reports)
    judge_resources(verdict, read_samples(os.path.join(folder, "samples.csv")), run)
    judge_log(verdict, summary, run, frame_time(first_id), capture_end, companion_steps)

    rules = [verdict.rules[key] for key, _w, _t in RULES]
    return {"pass": verdict.passed(), "rules": rules, "connections": reports, "delay_ms": float(delay),
            "rate_hz": rate, "ledger": capture_line, "tcpdump": dump, "frames": len(frames),
            "wire_connections": len(wire)}


def judge_connection(verdict, where, line, conn, by_id, frame_time, first_id, last_id, capture_start, capture_end,
                     rate, period, delay_s):
    report = {"connection": line.get("connection"), "wire_blocks": len(conn.blocks),
              "wire_start_unix": conn.start, "ledger_dropped": dig(line, "blocks", "dropped", default={}),
              "ledger_repeated": dig(line, "frames", "repeated", default={}),
              "ledger_zeros": dig(line, "frames", "zeros", default={})}
    received = dig(line, "blocks", "received")
    blocks = conn.blocks
    if conn.closed_by_device is not None:
        blocks = [(n, t) for n, t in blocks if t <= conn.closed_by_device]

    # Its frames: those between its first and last frame that carry a block number.
    first_frame, last_frame = line.get("first_frame", -1), line.get("last_frame", -1)
    own = []
    if first_frame is not None and first_frame >= 0:
        for f in range(max(first_frame, first_id), min(last_frame, last_id) + 1):
            b = by_id.get(f)
            if isinstance(b, int):
                own.append((f, b))
    report["frames"] = len(own)
    in_frames = {b for _, b in own}

    # What the device counted: the last `received` blocks that had arrived when the capture ended (or the
    # device closed the connection): TCP keeps their order, and the device reads on from where it was, so
    # its count may take in blocks that waited in the socket from before StartCapture. Every block that
    # arrived while the capture ran must be among them. The blocks of the capture's last frame may or may
    # not have been read: the end taken is the first that makes the ledger's count of blocks not shown
    # agree with the frames, if any does.
    accounted = sum((dig(line, "blocks", "dropped", default={}) or {}).values()) + dig(line, "blocks", "waiting")
    before_end = sum(1 for _, t in blocks if t < capture_end - period)
    during = sum(1 for _, t in blocks if t < capture_start + START_UNCERTAINTY)
    end = before_end
    for e in range(before_end, len(blocks) + 1):
        if e >= received and sum(1 for n, _ in blocks[e - received:e] if n not in in_frames) == accounted:
            end = e
            break
    if received > end:
        verdict.fail("blocks", f"{where}: the ledger received {received} blocks, the wire carried {end} by the "
                               f"capture's end")
    elif end - received > during:
        verdict.fail("blocks", f"{where}: the ledger received {received} blocks, the wire carried "
                               f"{end - during} while the capture ran")
    carried = blocks[max(0, end - received):end]
    if any(n is None for n, _ in carried):
        verdict.fail("blocks", f"{where}: the wire carried blocks without a block number in value 126")
        carried = [(n, t) for n, t in carried if n is not None]
    arrival = {}
    position = {}
    for i, (n, t) in enumerate(carried):
        if n in arrival:
            verdict.fail("blocks", f"{where}: the wire carried block {n} twice")
        arrival[n] = t
        position[n] = i

    # ledger against the frames.
    distinct = []
    runs_seen = set()
    repeats = []
    previous = None
    for f, b in own:
        if previous is not None and b == previous[1] and f == previous[0] + 1:
            repeats.append(f)
        else:
            if b in runs_seen:
                verdict.fail("blocks", f"{where}: block {b} shown again at frame {f} after other blocks")
            runs_seen.add(b)
            distinct.append((f, b))
        previous = (f, b)
    report["shown_frames_distinct"] = len(runs_seen)
    report["repeated_frames"] = len(repeats)
    shown = dig(line, "blocks", "shown")
    if len(runs_seen) != shown:
        verdict.fail("ledger", f"{where}: {len(runs_seen)} distinct blocks in its frames, the ledger shown {shown}")
    repeated = sum((dig(line, "frames", "repeated", default={}) or {}).values())
    if len(repeats) != repeated:
        verdict.fail("ledger", f"{where}: {len(repeats)} frames repeat the frame before, the ledger repeated "
                               f"{repeated}")

    # blocks: every block the wire carried shown once, in order, or dropped or waiting by the ledger.
    order = [position.get(b) for _, b in distinct]
    strangers = [b for (_, b), p in zip(distinct, order) if p is None]
    if strangers:
        verdict.fail("blocks", f"{where}: frames show {len(strangers)} blocks its wire did not carry "
                               f"(first {strangers[0]})")
    known = [p for p in order if p is not None]
    if any(b <= a for a, b in zip(known, known[1:])):
        verdict.fail("blocks", f"{where}: frames show its blocks out of the wire's order")
    not_shown = len(carried) - len(known)
    if not_shown != accounted:
        verdict.fail("blocks", f"{where}: {not_shown} blocks of the wire reached no frame, the ledger dropped and "
                               f"waiting {accounted}")

    # The schedule under the wire's arrivals, each block's lateness on it, and the hold-ups.
    numbered = [(n, t) for n, t in carried]
    if len(numbered) < 2:
        return report
    fits = fit_schedule(numbered, period)
    starts = [begin for begin, _a, _r, _step in fits]
    lateness = {}
    schedule = {}
    for i, (n, t) in enumerate(numbered):
        piece = bisect.bisect_right(starts, i) - 1
        begin, a, sender_rate, stepped = fits[piece]
        schedule[n] = a + n / sender_rate
        lateness[n] = t - schedule[n]
        if stepped and t - numbered[begin][1] <= STALE_LIMIT:
            # The sender skipped blocks: until the stale limit has passed, the frames may still await
            # them on the schedule before the step.
            _begin, a_before, rate_before, _stepped = fits[piece - 1]
            lateness[n] = max(lateness[n], t - (a_before + n / rate_before))
    sender_rate = fits[-1][2]
    report["schedule_steps"] = sum(1 for fit in fits if fit[3])
    report["fitted_rate_hz"] = sender_rate
    holdup_of = {}
    holdups = []  # [longest lateness]
    for n, _t in numbered:
        if lateness[n] > period:
            if n - 1 not in holdup_of:
                holdups.append(0.0)
            holdup_of[n] = len(holdups) - 1
            holdups[-1] = max(holdups[-1], lateness[n])
    # Each block of a hold-up that arrived later than D - 1 frame behind its schedule may cost one repeat
    # while it is awaited and one skip when it lands after its frame.
    late_bar = delay_s - period
    late_blocks = [0] * len(holdups)
    for n, h in holdup_of.items():
        if lateness[n] > late_bar:
            late_blocks[h] += 1
    skip_bounds = [count + 1 for count in late_blocks]
    # A frame repeats while the block it awaits has not come: a late block of a sender slower than the
    # device is awaited for more than one frame.
    repeat_bounds = [math.ceil(count * max(1.0, rate / sender_rate) - 1e-9) + 1 for count in late_blocks]
    # A stream that stops is held up until its connection ends: the frames repeat its last block while they
    # await the next, until it goes stale.
    ended = min(conn.closed_by_device if conn.closed_by_device is not None else capture_end, capture_end)
    stopped_for = max(0.0, ended - numbered[-1][1])
    stop_bound = math.ceil(min(STALE_LIMIT, stopped_for) * rate - 1e-9) + 1

    # After its first second: of the connection and of the capture.
    begin = max(numbered[0][1], frame_time(first_id)) + FIRST_SECOND
    settled = [(f, b) for f, b in own if frame_time(f) >= begin]
    first_frames = [(f, b) for f, b in distinct if frame_time(f) >= begin and b in arrival]

    # delay.
    wire_delays = [(frame_time(f) - arrival[b], f, b) for f, b in first_frames]
    if wire_delays:
        worst = max(wire_delays)
        report["wire_delay_worst_ms"] = worst[0] * 1000.0
        if worst[0] > delay_s + period + 1e-6:
            verdict.fail("delay", f"{where}: block {worst[2]} reached frame {worst[1]} {worst[0] * 1000:.2f} ms after "
                                  f"it arrived")
    on_time = [(frame_time(f) - schedule[b], f, b) for f, b in first_frames if b not in holdup_of]
    if on_time:
        median = quantile([d for d, _, _ in on_time], 0.5)
        report["schedule_delay_median_ms"] = median * 1000.0
        low, high = min(on_time), max(on_time)
        report["schedule_delay_spread_low_frames"] = (low[0] - median) / period
        report["schedule_delay_spread_high_frames"] = (high[0] - median) / period
        for d, f, b in (low, high):
            if abs(d - median) > period + 1e-6:
                verdict.fail("delay", f"{where}: block {b} reached frame {f} {(d - median) * 1000:+.2f} ms from the "
                                      f"median schedule-to-frame delay")

    # hold-ups and drift: the frames' repeats and skips after the first second, each late or not by the wire.
    per_holdup_repeats = [0] * len(holdups)
    per_holdup_skips = [0] * len(holdups)
    other_slips = 0
    stop_repeats = 0
    late_repeats = late_skips = 0
    for (f0, b0), (f1, b1) in zip(settled, settled[1:]):
        if f1 != f0 + 1 or b0 not in position or b1 not in position:
            continue
        step = position[b1] - position[b0]
        if step == 0:
            awaited = numbered[position[b0] + 1][0] if position[b0] + 1 < len(numbered) else None
            if awaited is None:
                stop_repeats += 1
                late_repeats += 1
            elif lateness.get(awaited, 0.0) > late_bar and awaited in holdup_of:
                per_holdup_repeats[holdup_of[awaited]] += 1
                late_repeats += 1
            else:
                other_slips += 1
        elif step > 1:
            skipped = [numbered[p][0] for p in range(position[b0] + 1, position[b1])]
            late = [n for n in skipped if lateness.get(n, 0.0) > late_bar and n in holdup_of]
            for n in late:
                per_holdup_skips[holdup_of[n]] += 1
            late_skips += len(late)
            others = len(skipped) - len(late)
            other_slips += others
            if others > 1 and not any(n in holdup_of for n in skipped):
                verdict.fail("drift", f"{where}: frames {f0} and {f1} skip {others} blocks at once outside hold-ups")
    report["hold_ups"] = len(holdups)
    report["longest_hold_up_ms"] = max(holdups) * 1000.0 if holdups else 0.0
    report["late_repeats"] = late_repeats
    report["late_skips"] = late_skips
    report["stopped_ms"] = stopped_for * 1000.0
    if stop_repeats > stop_bound:
        verdict.fail("hold-ups", f"{where}: its frames repeat its last block {stop_repeats} times after the stream "
                                 f"stopped, at most {stop_bound}")
    for i in range(len(holdups)):
        if per_holdup_repeats[i] > repeat_bounds[i] or per_holdup_skips[i] > skip_bounds[i]:
            verdict.fail("hold-ups", f"{where}: a hold-up of {holdups[i] * 1000:.1f} ms brought {per_holdup_repeats[i]} "
                                     f"late repeats and {per_holdup_skips[i]} late skips, at most {repeat_bounds[i]} "
                                     f"and {skip_bounds[i]}")
    for cause, path, total_bound in (("repeated.late", ("frames", "repeated", "late"), sum(repeat_bounds) + stop_bound),
                                     ("dropped.late", ("blocks", "dropped", "late"), sum(skip_bounds))):
        if dig(line, *path) > total_bound:
            verdict.fail("hold-ups", f"{where}: the ledger's {cause} {dig(line, *path)} is more than the {total_bound} "
                                     f"its hold-ups on the wire allow")

    mismatch = sender_rate / rate - 1.0
    seconds = numbered[-1][1] - numbered[0][1]
    allowance = abs(mismatch) * rate * seconds + DRIFT_SPARE
    ledger_drift = dig(line, "frames", "repeated", "drift") + dig(line, "blocks", "dropped", "drift")
    report["mismatch_ppm"] = mismatch * 1e6
    report["drift_slips_ledger"] = ledger_drift
    report["drift_slips_frames"] = other_slips
    report["drift_allowance"] = allowance
    if ledger_drift > allowance:
        verdict.fail("drift", f"{where}: the ledger's drift slips {ledger_drift} are more than the {allowance:.1f} a "
                              f"mismatch of {mismatch * 1e6:+.0f} ppm over {seconds:.1f} s allows")
    if other_slips > allowance:
        verdict.fail("drift", f"{where}: its frames slip {other_slips} times outside late blocks, more than the "
                              f"{allowance:.1f} a mismatch of {mismatch * 1e6:+.0f} ppm allows")
    report["first_shown_unix"] = frame_time(distinct[0][0]) if distinct else None
    return report


def judge_zeros(verdict, frames, frame_time, companion_steps, faults_start, reports):
    """faults: stretches of zeros after the capture's first live frame, and each new companion shown."""
    stretches = []
    live_seen = False
    current = None
    for f, _c, b in frames:
        if b == "zeros":
            if live_seen and current is None:
                current = [f, f]
            elif current is not None:
                current[1] = f
        else:
            live_seen = True
            if current is not None:
                stretches.append(tuple(current))
                current = None
    if current is not None:
        stretches.append(tuple(current))
    longest = 0.0
    for first, last in stretches:
        start, length = frame_time(first), frame_time(last + 1) - frame_time(first)
        longest = max(longest, length)
        cause = [t for t in companion_steps if t <= start + 1e-3 and start - t <= ZERO_LIMIT]
        if not cause:
            verdict.fail("faults", f"zeros from frame {first} ({length * 1000:.0f} ms) with no companion fault in the "
                                   f"{ZERO_LIMIT:g} s before them")
        elif frame_time(last + 1) - cause[-1] > ZERO_LIMIT + 1e-3:
            verdict.fail("faults", f"zeros from frame {first} last until {frame_time(last + 1) - cause[-1]:.2f} s after "
                                   f"their fault")
    slowest = 0.0
    for started in faults_start:
        shown = [r["first_shown_unix"] for r in reports
                 if r.get("first_shown_unix") is not None and r["wire_start_unix"] >= started]
        if not shown or min(shown) - started > LIVE_WITHIN:
            verdict.fail("faults", f"the companion started at {started:.3f} was not shown within {LIVE_WITHIN:g} s")
        else:
            slowest = max(slowest, min(shown) - started)
    verdict.figure("faults", f"{len(stretches)} stretches of zeros, longest {longest:.3f} s (limit {ZERO_LIMIT:g}); "
                             f"{len(faults_start)} companions started, slowest shown after {slowest:.2f} s")


def judge_resources(verdict, samples, run):
    if len(samples) < 2:
        verdict.fail("resources", "fewer than two readings of memory and handles")
        verdict.figure("resources", "no readings")
        return
    end = samples[-1][0]
    warm = min(WARM_UP, end / 2.0)
    after = [s for s in samples if s[0] >= warm]
    growth = after[-1][1] - after[0][1] if after else 0
    window = min(HANDLE_WINDOW, end / 4.0)
    half = end / 2.0
    middle = [s[2] for s in samples if half <= s[0] <= half + window]
    last = [s[2] for s in samples if s[0] >= end - window]
    if growth >= RSS_GROWTH_LIMIT:
        verdict.fail("resources", f"resident memory grew {growth / 1048576:.2f} MiB from {after[0][0]:.0f} s to the end")
    if middle and last and min(last) > min(middle):
        verdict.fail("resources", f"handles: the fewest over the last {window:.0f} s, {min(last)}, are more than the "
                                  f"{min(middle)} at the half")
    verdict.figure("resources", f"resident {growth / 1048576:+.3f} MiB from {warm:.0f} s (limit 1); handles fewest "
                                f"{min(middle) if middle else 'n/a'} at the half, {min(last) if last else 'n/a'} at the end")


def judge_log(verdict, summary, run, capture_start, capture_end, companion_steps):
    errors = 0
    for entry in summary.get("log") or []:
        text, level, seen = entry.get("text", ""), entry.get("level", 0), entry.get("seen_unix_ns")
        if seen is None:
            continue
        seen /= 1e9
        if not capture_start <= seen <= capture_end + 0.5:
            continue
        if level < 1 and not text.startswith(STREAM_TROUBLE):
            continue
        errors += 1
        if not any(0.0 <= seen - t <= EXPLAIN_WITHIN + 0.2 for t in companion_steps):
            verdict.fail("log", f"unexplained at level {level}: {text[:160]}")
    for error in summary.get("errors") or []:
        errors += 1
        verdict.fail("log", f"ferrox-host: {error}")
    exit_code = run.get("host_exit", summary.get("exit_code"))
    if exit_code not in (0, None):
        verdict.fail("log", f"ferrox-host exited with {exit_code}")
    verdict.figure("log", f"{errors} error lines during capture; {len(companion_steps)} companion fault steps; "
                          f"host exit {exit_code}")


# Printing.

def print_rules(result, out=sys.stdout):
    width = max(len(r["rule"]) for r in result["rules"])
    for r in result["rules"]:
        print(f"  {'PASS' if r['pass'] else 'FAIL'}  {r['rule']:<{width}}  [{r['witnesses']}] {r['figure']}", file=out)
        for fault in r["faults"]:
            print(f"          {fault}", file=out)
    print("PASS" if result["pass"] else "FAIL", file=out)


def print_rule_text(out=sys.stdout):
    for key, witnesses, text in RULES:
        print(f"- **{key}** ({witnesses}): {text}.", file=out)


def main():
    parser = argparse.ArgumentParser(description="judges a saved run folder of scripts/bench.sh or scripts/soak.sh")
    parser.add_argument("folder", nargs="?", help="the run folder (stream.pcap, frames.csv, summary.json, run.json, ...)")
    parser.add_argument("--json", help="write the verdict to this file")
    parser.add_argument("--quiet", action="store_true", help="print only PASS or FAIL")
    parser.add_argument("--rules", action="store_true", help="print the rules' text and exit")
    args = parser.parse_args()
    if args.rules:
        print_rule_text()
        return 0
    if not args.folder:
        parser.error("a run folder is needed")
    try:
        result = judge(args.folder)
    except Unreadable as error:
        print(f"judge: {args.folder}: {error}", file=sys.stderr)
        return 2
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
    if args.quiet:
        print("PASS" if result["pass"] else "FAIL")
    else:
        print_rules(result)
    return 0 if result["pass"] else 1


if __name__ == "__main__":
    sys.exit(main())
