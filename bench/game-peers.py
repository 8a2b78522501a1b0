#!/usr/bin/env python3
"""Peers of the stand-in game server on loopback, honest and hostile (bench/game-hostile.sh).

    game-peers.py forger  [--seconds S] [--rate N] [--victims A-B] [--guess answer|window]
    game-peers.py hoard   [--logins N] [--address A]
    game-peers.py flood   [--seconds S] [--rate N] [--number 1|16383] [--sources A-B]
    game-peers.py crowd   [--logins N] [--seconds S]

Every scenario prints one line of figures per result. The honest peers speak as the
client does: a login and ten copies, then pings and positions; each datagram
acknowledges the number of the last datagram heard while nothing is missing, else
asks for what is missing, and datagrams asked for go again. Forged datagrams go out
through a raw socket with a chosen source address (root only); the bytes the server
sends to the forged addresses are counted from a packet socket on lo. Credentials are
made as the web service makes them, from the stand-ins' default secret.
"""
import argparse
import hashlib
import hmac
import ipaddress
import random
import selectors
import socket
import struct
import sys
import threading
import time

SECRET = b"qrx-standin-guest-secret"
GCT = "ABCDEFGHIJKLMNOPQRSTUV"
PORT = 1234
CS_LOGIN, SC_LOGIN, CS_POS, SC_POS, CS_PING, SC_PING, CS_LOGOUT, SC_LOGOUT = range(8)
CS_SPAWN, SC_SPAWN = 10, 11
HEADER = struct.Struct("<BBHBH")
POSITION = struct.Struct("<QfffBHiH")
SPAWN = struct.Struct("<i4sBHiB16sB")
FULL_PAYLOAD = 2928 - 7 - POSITION.size - 4  # a position datagram of the largest size


def credentials(qrx_id):
    """The login name and the 16-byte key of guest `qrx_id`."""
    login = f"Guest{qrx_id}"
    text = f"{qrx_id}|{login[:15]}|{GCT[:22]}".encode()
    return login, hmac.new(SECRET, text, hashlib.sha256).digest()[:16]


def sign(key, body):
    return body + hmac.new(key, body, hashlib.md5).digest()[:4]


def login_body(qrx_id, sequence=1):
    login, _ = credentials(qrx_id)
    fixed = struct.pack("<iI16s23sfH", qrx_id, 0x7F000001, login.encode(), GCT.encode(), 5.33, 0)
    return HEADER.pack(CS_LOGIN, 0, sequence, 0, 0) + fixed


def spawn_fixed(ship=0):
    return SPAWN.pack(0, b"\0" * 4, 0, 0, 0, 0, b"", ship)


def address_range(text):
    first, _, last = text.partition("-")
    a = int(ipaddress.IPv4Address(first))
    b = int(ipaddress.IPv4Address(last or first))
    return [str(ipaddress.IPv4Address(n)) for n in range(a, b + 1)]


class RawSender:
    """UDP datagrams with a forged source address (IP_HDRINCL)."""

    def __init__(self, server):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        self.server = server
        self.server_bytes = socket.inet_aton(server)
        self.bytes = 0
        self.datagrams = 0

    def send(self, source, port, datagram):
        udp = struct.pack("!HHHH", port, PORT, 8 + len(datagram), 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(datagram), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), self.server_bytes)
        while True:
            try:
                self.sock.sendto(ip + udp + datagram, (self.server, 0))
                break
            except BlockingIOError:
                time.sleep(0.0005)
            except OSError as e:
                if e.errno != 105:  # no buffer space: wait a little
                    raise
                time.sleep(0.0005)
        self.bytes += len(datagram)
        self.datagrams += 1


class Sniffer(threading.Thread):
    """Counts the UDP payload bytes the server sends to a set of addresses."""

    def __init__(self, server, addresses):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        self.sock.bind(("lo", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
        self.sock.settimeout(0.2)
        self.server = socket.inet_aton(server)
        self.addresses = {socket.inet_aton(a) for a in addresses}
        self.bytes = 0
        self.datagrams = 0
        self.big = 0  # datagrams over 1000 bytes: relayed positions
        self.running = True

    def run(self):
        while self.running:
            try:
                packet, where = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            if where[2] != 0:  # PACKET_HOST: each datagram once, as it arrives
                continue
            if packet[9] != socket.IPPROTO_UDP or packet[12:16] != self.server or packet[16:20] not in self.addresses:
                continue
            length = (packet[0] & 15) * 4
            sport = (packet[length] << 8) | packet[length + 1]
            if sport != PORT:
                continue
            size = len(packet) - length - 8
            self.bytes += size
            self.datagrams += 1
            if size > 1000:
                self.big += 1

    def drops(self):
        packets, drops = struct.unpack("II", self.sock.getsockopt(263, 6, 8))  # PACKET_STATISTICS
        return drops

    def stop(self):
        self.running = False
        self.join()


class Peer:
    """A peer as the client is: it receives, acknowledges and answers resend requests."""

    def __init__(self, server, qrx_id, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((address, 0))
        self.sock.connect((server, PORT))
        self.sock.setblocking(False)
        self.qrx_id = qrx_id
        self.login, self.key = credentials(qrx_id)
        self.id = 0
        self.sequence = 0
        self.newest = 0
        self.heard = 0
        self.missing = set()
        self.history = {}
        self.sent_at = {}
        self.asked = None
        self.last_resend = 0.0
        self.received = 0
        self.received_bytes = 0
        self.last_heard_time = 0.0
        self.positions = {}  # per sender id: count
        self.spawns = []  # (id, name) of each SCSpawn
        self.kinds = {}
        self.news = 0  # datagrams taken in that are not answers to pings
        self.rtts = []
        self.gaps = []  # seconds between datagrams of interest
        self.sent_bytes = 0
        self.logged_in_at = None

    def fileno(self):
        return self.sock.fileno()

    def header(self, mtype):
        self.sequence = (self.sequence + 1) & 0xFFFF
        if not self.missing:
            return HEADER.pack(mtype, self.id, self.sequence, 0, self.heard)
        # The missing number furthest behind; only one that is two behind is asked for.
        furthest = max(self.missing, key=lambda m: (self.newest - m) & 0xFFFF)
        distance = (self.newest - furthest) & 0xFFFF
        return HEADER.pack(mtype, self.id, self.sequence, 1 if distance >= 2 else 0, (furthest - 1) & 0xFFFF)

    def send(self, mtype, fixed=b"", payload=b""):
        datagram = sign(self.key, self.header(mtype) + fixed + payload)
        self.history[self.sequence] = datagram
        if len(self.history) > 4096:
            self.history.pop(next(iter(self.history)))
        self.sent_at[self.sequence] = time.monotonic()
        if len(self.sent_at) > 4096:
            self.sent_at.pop(next(iter(self.sent_at)))
        self.raw(datagram)

    def raw(self, datagram):
        try:
            self.sock.send(datagram)
            self.sent_bytes += len(datagram)
        except (BlockingIOError, ConnectionRefusedError):
            pass

    def log_in(self):
        self.sequence = 1
        datagram = sign(self.key, login_body(self.qrx_id))
        self.history = {1: datagram}
        for _ in range(11):
            self.raw(datagram)

    def ping(self):
        self.send(CS_PING)

    def spawn(self):
        self.send(CS_SPAWN, spawn_fixed())

    def position(self, pseq, payload_size=64):
        fixed = POSITION.pack(0, 1.0, 2.0, 3.0, 0, pseq & 0xFFFF, pseq * 33333, payload_size)
        self.send(CS_POS, fixed, b"\x5a" * payload_size)

    def receive(self):
        while True:
            try:
                datagram = self.sock.recv(4096)
            except (BlockingIOError, ConnectionRefusedError):
                return
            self.take(datagram)

    def take(self, datagram):
        if len(datagram) < 11:
            return
        body = datagram[:-4]
        if hmac.new(self.key, body, hashlib.md5).digest()[:4] != datagram[-4:]:
            return
        now = time.monotonic()
        self.received += 1
        self.received_bytes += len(datagram)
        self.last_heard_time = now
        mtype, mpid, seq, resend, lastok = HEADER.unpack_from(body)
        self.heard = seq
        self.asked = lastok if resend else None
        expected = (self.newest + 1) & 0xFFFF
        d = (seq - expected + 0x8000) % 0x10000 - 0x8000
        if d > 0:
            for s in range(expected, expected + d):
                self.missing.add(s & 0xFFFF)
            self.newest = seq
        elif d == 0:
            self.newest = seq
        elif seq in self.missing:
            self.missing.discard(seq)
        else:
            return  # a repeat (the probe is one)
        if not resend and lastok in self.sent_at:
            self.rtts.append(now - self.sent_at.pop(lastok))
        self.kinds[mtype] = self.kinds.get(mtype, 0) + 1
        if mtype != SC_PING:
            self.news += 1
        if mtype == SC_LOGIN and self.id == 0:
            self.id = mpid
            self.logged_in_at = now
        elif mtype == SC_POS:
            self.positions[mpid] = self.positions.get(mpid, 0) + 1
        elif mtype == SC_SPAWN and len(body) >= 7 + SPAWN.size:
            name = SPAWN.unpack_from(body, 7)[6].split(b"\0")[0].decode(errors="replace")
            despawn = SPAWN.unpack_from(body, 7)[5]
            if not despawn:
                self.spawns.append((mpid, name, now))

    def resend(self):
        """Sends the datagram the server asks for, at most 30 times a second."""
        now = time.monotonic()
        if self.asked is None or now - self.last_resend < 1 / 30:
            return
        wanted = (self.asked + 1) & 0xFFFF
        if wanted in self.history:
            self.last_resend = now
            self.raw(self.history[wanted])


def wait_logged_in(peers, seconds=5.0, delay=0.002):
    end = time.monotonic() + seconds
    pending = [p for p in peers if p.id == 0]
    while pending and time.monotonic() < end:
        for p in pending:
            p.receive()
        pending = [p for p in pending if p.id == 0]
        time.sleep(0.002)
    # The first ping proves the login (it acknowledges the probe that came with the
    # answer), a frame later, as the client's does.
    time.sleep(delay)
    for p in peers:
        p.receive()
        if p.id:
            p.ping()
    return [p for p in peers if p.id]


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


class Players:
    """Honest players that spawn, send positions at 30 Hz, ping and acknowledge, on a thread."""

    def __init__(self, server, count, address="127.0.0.1", first_id=1_000_000, payload=64):
        self.peers = [Peer(server, first_id + i, address) for i in range(count)]
        self.payload = payload
        self.running = True
        self.thread = None
        self.sent_positions = {}
        self.late = []  # gaps over 0.2 s between positions of the others

    def start(self):
        for p in self.peers:
            p.log_in()
        if len(wait_logged_in(self.peers)) != len(self.peers):
            raise SystemExit("game-peers: an honest player did not get in")
        for p in self.peers:
            p.spawn()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        selector = selectors.DefaultSelector()
        for p in self.peers:
            selector.register(p.sock, selectors.EVENT_READ, p)
        pseq = 0
        next_send = time.monotonic()
        last_position = {}
        while self.running:
            for key, _ in selector.select(timeout=0.005):
                peer = key.data
                before = dict(peer.positions)
                peer.receive()
                now = time.monotonic()
                for sender, n in peer.positions.items():
                    if n != before.get(sender, 0):
                        k = (peer.id, sender)
                        if k in last_position and now - last_position[k] > 0.2:
                            self.late.append(now - last_position[k])
                        last_position[k] = now
            now = time.monotonic()
            if now >= next_send:
                next_send += 1 / 30
                pseq += 1
                for p in self.peers:
                    p.resend()
                    p.position(pseq, self.payload)
                    self.sent_positions[p.id] = self.sent_positions.get(p.id, 0) + 1
                    if pseq % 15 == 0:
                        p.ping()

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join()

    def report(self, label):
        """One line: whether each player stayed in, the share of the others' positions
        it received, round trips and the longest wait for a position."""
        now = time.monotonic()
        stayed = sum(1 for p in self.peers if now - p.last_heard_time < 1.0)
        shares = []
        for p in self.peers:
            for q in self.peers:
                if q is not p and self.sent_positions.get(q.id):
                    shares.append(p.positions.get(q.id, 0) / self.sent_positions[q.id])
        rtts = [r for p in self.peers for r in p.rtts]
        print(f"{label}: {stayed} of {len(self.peers)} honest players still served; positions received "
              f"{100 * min(shares) if shares else 0:.1f}% (least); round trip median {1000 * percentile(rtts, 0.5):.1f} ms, "
              f"99th {1000 * percentile(rtts, 0.99):.1f} ms; gaps over 0.2 s between positions: {len(self.late)}"
              f"{f' (longest {max(self.late):.2f} s)' if self.late else ''}", flush=True)


def forger(args):
    """Blind tries from forged addresses, 2.9 KB positions from the forger's own player,
    and every slot won kept by blind acknowledgements."""
    victims = address_range(args.victims)
    raw = RawSender(args.server)
    sniffer = Sniffer(args.server, victims)
    sniffer.start()
    own = Players(args.server, 1, payload=FULL_PAYLOAD, first_id=2_000_000 + random.randrange(1_000_000))
    own.start()
    me = own.peers[0]
    tries = {}  # login name -> (address, port)
    won = {}  # (address, port) -> state of a slot won
    base = random.randrange(10_000_000, 1_000_000_000)
    start = time.monotonic()
    end = start + args.seconds
    sent_tries = 0
    next_report = start + 60
    rng = random.Random()
    while time.monotonic() < end:
        now = time.monotonic()
        due = int((now - start) * args.rate)
        while sent_tries < due:
            i = sent_tries
            address = victims[i % len(victims)]
            port = 1024 + (i // len(victims)) % 60000
            qrx_id = base + i
            login, key = credentials(qrx_id)
            raw.send(address, port, sign(key, login_body(qrx_id)))
            guess_id = rng.randrange(1, 256)
            ack = 1 if args.guess == "answer" else 0x10000 - rng.randrange(1, 12289)
            # The guess is a spawn request: a slot won shows in the spawn the forger's own
            # player is told of, under the guest's name.
            raw.send(address, port, sign(key, HEADER.pack(CS_SPAWN, guess_id, 2, 0, ack) + spawn_fixed()))
            tries[login] = (address, port, qrx_id, guess_id)
            if len(tries) > 200_000:
                tries.pop(next(iter(tries)))
            sent_tries += 1
        # Wins, told by the own player's spawn news.
        while me.spawns:
            mpid, name, at = me.spawns.pop(0)
            if name in tries and tries[name][:2] not in won:
                address, port, qrx_id, guess_id = tries[name]
                won[(address, port)] = {"id": mpid, "key": credentials(qrx_id)[1], "seq": 2, "news": me.news,
                                        "own": own.sent_positions.get(me.id, 0), "pings": 0, "next": at}
        # Keep each slot won: pings that acknowledge what it must have been sent by now
        # (the answer, the spawn and the state history, then all the own player takes in
        # but its pings' answers, the own player's positions and these pings' answers), a
        # few behind to stay under what was really sent.
        for (address, port), slot in won.items():
            if now < slot["next"]:
                continue
            slot["next"] = now + 0.25
            estimate = 4 + me.news - slot["news"] + own.sent_positions.get(me.id, 0) - slot["own"] + slot["pings"]
            slot["seq"] += 1
            ack = max(4, estimate - 4) & 0xFFFF
            raw.send(address, port, sign(slot["key"], HEADER.pack(CS_PING, slot["id"], slot["seq"], 0, ack)))
            slot["pings"] += 1
        if now >= next_report:
            next_report += 60
            print(f"  {now - start:.0f} s: {sent_tries} tries, {len(won)} slots won, victims got {sniffer.bytes} bytes",
                  flush=True)
        time.sleep(0.001)
    time.sleep(0.5)
    own.stop()
    sniffer.stop()
    own_bytes = me.sent_bytes
    total = raw.bytes + own_bytes
    print(f"forger ({args.guess} guesses, {args.seconds:.0f} s, {args.rate} tries/s, {len(victims)} forged addresses): "
          f"{sent_tries} tries, {len(won)} slots won; the forger sent {total} bytes ({raw.bytes} forged, "
          f"{own_bytes} from its own player); the forged addresses got {sniffer.bytes} bytes in "
          f"{sniffer.datagrams} datagrams ({sniffer.big} relayed positions): x{sniffer.bytes / max(total, 1):.2f} "
          f"of all it sent, x{sniffer.bytes / max(raw.bytes, 1):.2f} of its forged bytes; sniffer drops {sniffer.drops()}",
          flush=True)


def keep(peers, now):
    """Each peer that got its answer proves its login a moment later and then pings every
    0.5 s, acknowledging what it heard, as the client does."""
    for p in peers:
        p.receive()
        p.resend()
        if not p.id:
            continue
        if not getattr(p, "pinged", None):
            if now - p.logged_in_at >= 0.002:
                p.ping()
                p.pinged = now
        elif now - p.pinged >= 0.5:
            p.ping()
            p.pinged = now


def hoard(args):
    """One address logs in again and again, each login proved and kept alive by pings
    every 0.5 s; then a player from another address logs in."""
    base = random.randrange(10_000_000, 1_000_000_000)
    peers = []
    for i in range(args.logins):
        p = Peer(args.server, base + i, args.address)
        p.log_in()
        peers.append(p)
        until = time.monotonic() + 0.05
        while time.monotonic() < until:
            keep(peers, time.monotonic())
            time.sleep(0.002)
    until = time.monotonic() + 4.0
    while time.monotonic() < until:
        keep(peers, time.monotonic())
        time.sleep(0.01)
    held = [p for p in peers if p.id and time.monotonic() - p.last_heard_time < 1.0]
    newcomer = Peer(args.server, base + 10_000_000, args.other)
    asked = time.monotonic()
    newcomer.log_in()
    got_in = wait_logged_in([newcomer], 5.0, 1 / 30)
    took = time.monotonic() - asked
    time.sleep(0.2)
    newcomer.receive()
    answered = newcomer.kinds.get(SC_PING, 0) > 0
    print(f"hoard: {args.address} asked for {args.logins} slots and holds {len(held)} after 4 s; a new player from "
          f"{args.other} {'got in' if got_in and answered else 'did NOT get in'}"
          f"{f' (answer and proof in {1000 * took:.0f} ms)' if got_in and answered else ''}", flush=True)


def flood(args):
    """Logins from forged addresses at a given rate while two honest players play."""
    sources = address_range(args.sources)
    raw = RawSender(args.server)
    players = Players(args.server, 2)
    players.start()
    time.sleep(1.0)
    # Signed logins made beforehand, so the rate is the sender's, not the signing's.
    base = random.randrange(10_000_000, 1_000_000_000)
    count = min(int(args.rate * args.seconds), 200_000)
    made = []
    for i in range(min(count, 50_000)):
        _, key = credentials(base + i)
        made.append(sign(key, login_body(base + i, args.number)))
    start = time.monotonic()
    sent = 0
    newcomer_result = None
    newcomer_answered = None
    newcomer = None
    while time.monotonic() - start < args.seconds:
        now = time.monotonic()
        due = int((now - start) * args.rate)
        while sent < due:
            i = sent
            raw.send(sources[i % len(sources)], 1024 + (i // len(sources)) % 60000, made[i % len(made)])
            sent += 1
        if newcomer is None and now - start > args.seconds / 2:
            # A new honest player from an address of its own, halfway through.
            newcomer = Peer(args.server, base + 5_000_000, args.newcomer)
            newcomer.log_in()
            newcomer_asked = now
        if newcomer is not None and newcomer_result is None:
            newcomer.receive()
            if newcomer.id and newcomer_answered is None:
                newcomer_answered = now
            # Its proof a frame after the answer, as the client's.
            if newcomer_answered is not None and now - newcomer_answered >= args.frame:
                newcomer.receive()
                newcomer.ping()
                newcomer_result = now - newcomer_asked
            elif now - newcomer_asked > 3.0:
                newcomer_result = -1.0
        time.sleep(0.0005)
    elapsed = time.monotonic() - start
    time.sleep(0.5)
    players.stop()
    if newcomer is not None:
        newcomer.receive()
    newcomer_text = ("did not get an answer in 3 s" if newcomer_result is None or newcomer_result < 0 else
                     f"got its answer in {1000 * newcomer_result:.0f} ms and "
                     f"{'was answered' if newcomer.kinds.get(SC_PING) else 'was NOT answered'} once it proved it")
    print(f"flood: {sent} logins numbered {args.number} in {elapsed:.1f} s ({sent / elapsed:.0f}/s) from "
          f"{len(sources)} forged addresses; a new player halfway {newcomer_text}", flush=True)
    players.report("flood")


def crowd(args):
    """Players from addresses of their own that ping every 0.5 s; one of them sends
    positions at 30 Hz, which the server relays to every other."""
    base = random.randrange(10_000_000, 1_000_000_000)
    peers = []
    for i in range(args.logins):
        address = f"127.0.{2 + i // 250}.{1 + i % 250}"
        p = Peer(args.server, base + i, address)
        p.log_in()
        peers.append(p)
        until = time.monotonic() + 0.01
        while time.monotonic() < until:
            keep(peers, time.monotonic())
            time.sleep(0.002)
    selector = selectors.DefaultSelector()
    for p in peers:
        selector.register(p.sock, selectors.EVENT_READ, p)
    start = time.monotonic()
    next_position = start
    next_ping = 0
    pseq = 0
    while time.monotonic() - start < args.seconds:
        for key, _ in selector.select(timeout=0.005):
            key.data.receive()
        now = time.monotonic()
        if now >= next_position and peers and peers[0].id:
            next_position += 1 / 30
            pseq += 1
            peers[0].position(pseq, FULL_PAYLOAD)
        # Each pings every 0.5 s, at a moment of its own.
        slot = int((now - start) * 2 * len(peers))
        while next_ping <= slot:
            p = peers[next_ping % len(peers)]
            next_ping += 1
            p.resend()
            if p.id:
                p.ping()
    held = sum(1 for p in peers if p.id and time.monotonic() - p.last_heard_time < 1.0)
    print(f"crowd: {held} of {args.logins} players logged in and served after {args.seconds:.0f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default="127.0.0.1")
    sub = parser.add_subparsers(dest="scenario", required=True)
    f = sub.add_parser("forger")
    f.add_argument("--seconds", type=float, default=600)
    f.add_argument("--rate", type=int, default=1000)
    f.add_argument("--victims", default="127.0.0.2-127.0.0.255")
    f.add_argument("--guess", choices=["answer", "window"], default="window")
    h = sub.add_parser("hoard")
    h.add_argument("--logins", type=int, default=255)
    h.add_argument("--address", default="127.0.0.2")
    h.add_argument("--other", default="127.0.0.3")
    fl = sub.add_parser("flood")
    fl.add_argument("--seconds", type=float, default=30)
    fl.add_argument("--rate", type=int, default=10000)
    fl.add_argument("--number", type=int, default=1)
    fl.add_argument("--sources", default="127.0.1.1-127.0.8.254")
    fl.add_argument("--newcomer", default="127.0.0.3")
    fl.add_argument("--frame", type=float, default=1 / 30, help="seconds from the answer to the proof")
    c = sub.add_parser("crowd")
    c.add_argument("--logins", type=int, default=255)
    c.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    {"forger": forger, "hoard": hoard, "flood": flood, "crowd": crowd}[args.scenario](args)


if __name__ == "__main__":
    main()
