#!/usr/bin/env python3
"""Peers of the stand-in game server on loopback, honest and hostile (bench/game-hostile.sh).

    game-peers.py forger  [--seconds S] [--rate N] [--victims A-B] [--guess answer|window]
                          [--guesses N] [--own-address A] [--ids-file F] [--free-on-win PID]
    game-peers.py hoard   [--logins N] [--address A]
    game-peers.py flood   [--seconds S] [--rate N] [--number 1|16383] [--sources A-B]
                          [--newcomers N] [--delay S] [--replay]
    game-peers.py crowd   [--logins N] [--seconds S]
    game-peers.py hold    [--players N] [--addresses A-B] [--ids-file F]
    game-peers.py address [--seconds S] [--address A] [--other B]
    game-peers.py empty   [--seconds S] [--rate N] [--source A | --forged A-B]
    game-peers.py overheard [--seconds S] [--rate N] [--client A-B] [--forged A-B]
    game-peers.py pinger  [--seconds S] [--movers N] [--every S]

Every scenario prints one line of figures per result. The honest peers speak as the
client does: a login and ten copies, then a ping each frame (1/60 s) until the login
is a player (each acknowledges the probe heard last and brings the next), then pings
and positions; each datagram acknowledges the number of the last datagram heard
while nothing is missing, else asks for what is missing, and datagrams asked for go
again. A peer on a slow link (--delay) takes in what it receives that much later.
Forged datagrams go out
through a raw socket with a chosen source address (root only); the bytes the server
sends to the forged addresses are counted from a packet socket on lo. Credentials are
made as the web service makes them, from the stand-ins' default secret.
"""
import argparse
import ctypes
import hashlib
import hmac
import ipaddress
import random
import os
import selectors
import signal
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


def packet_socket(addresses, to_server=False):
    """A packet socket on lo that passes up only UDP from port 1234 to the addresses'
    common prefix (a classic BPF program over the IP header): the players' traffic on lo
    stays in the kernel. With to_server, UDP to port 1234 from the prefix instead."""
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    numbers = [int(ipaddress.IPv4Address(a)) for a in addresses]
    low, high = min(numbers), max(numbers)
    mask = (0xFFFFFFFF << (low ^ high).bit_length()) & 0xFFFFFFFF
    address_at, port_at = (12, 2) if to_server else (16, 0)
    program = [(0x20, 0, 0, address_at), (0x54, 0, 0, mask), (0x15, 0, 6, low & mask),  # the address in the prefix
               (0x30, 0, 0, 9), (0x15, 0, 4, socket.IPPROTO_UDP),  # UDP
               (0xB1, 0, 0, 0), (0x48, 0, 0, port_at), (0x15, 0, 1, PORT),  # from (to) port 1234
               (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]
    code = b"".join(struct.pack("HBBI", *i) for i in program)
    buffer = ctypes.create_string_buffer(code)
    fprog = struct.pack("HL", len(program), ctypes.addressof(buffer))
    sock.setsockopt(socket.SOL_SOCKET, 26, fprog)  # SO_ATTACH_FILTER
    sock.bind(("lo", 0))
    sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    sock.settimeout(0.2)
    return sock


def packet_drops(sock):
    packets, drops = struct.unpack("II", sock.getsockopt(263, 6, 8))  # PACKET_STATISTICS
    return drops


class Sniffer(threading.Thread):
    """Counts the UDP payload bytes the server sends to a set of addresses."""

    def __init__(self, server, addresses):
        super().__init__(daemon=True)
        self.sock = packet_socket(addresses)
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
        return packet_drops(self.sock)

    def stop(self):
        self.running = False
        self.join()


class Peer:
    """A peer as the client is: it receives, acknowledges and answers resend requests."""

    def __init__(self, server, qrx_id, address="127.0.0.1", delay=0.0):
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
        self.proven_at = None  # the first answer to a ping: the login is a player
        self.last_ping = 0.0
        self.logouts = []  # ids of the players that left
        self.delay = delay  # what arrives is taken in this much later (a slow link)
        self.arrived = []  # (time, datagram) not taken in yet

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
                break
            if self.delay <= 0:
                self.take(datagram)
            else:
                self.arrived.append((time.monotonic(), datagram))
        due = time.monotonic() - self.delay
        while self.arrived and self.arrived[0][0] <= due:
            self.take(self.arrived.pop(0)[1])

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
        elif mtype == SC_PING and self.id and self.proven_at is None:
            self.proven_at = now
        elif mtype == SC_LOGOUT:
            self.logouts.append(mpid)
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


FRAME = 1 / 60


def proving(p, now, frame=FRAME):
    """A peer that has its answer pings once a frame until its login is a player, as the
    client does: each ping acknowledges the probe heard last. True while it proves."""
    if not p.id or p.proven_at is not None:
        return False
    if now - p.last_ping >= frame:
        p.ping()
        p.last_ping = now
    return True


def wait_logged_in(peers, seconds=5.0, frame=FRAME):
    """Waits for the peers' answers and proofs; returns those that are players."""
    end = time.monotonic() + seconds
    pending = [p for p in peers if p.proven_at is None]
    while pending and time.monotonic() < end:
        now = time.monotonic()
        for p in pending:
            p.receive()
            proving(p, now, frame)
        pending = [p for p in pending if p.proven_at is None]
        time.sleep(0.002)
    return [p for p in peers if p.proven_at is not None]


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
    and every slot won kept by blind acknowledgements. Each try is a login and
    --guesses datagrams with a guessed id and acknowledgement (the last a spawn
    request). With --ids-file the ids are guessed among those free (the answer's player
    list tells a forger which), and with --free-on-win a holder frees one after each
    win."""
    victims = address_range(args.victims)
    raw = RawSender(args.server)
    sniffer = Sniffer(args.server, victims)
    sniffer.start()
    own = Players(args.server, 1, address=args.own_address, payload=FULL_PAYLOAD,
                  first_id=2_000_000 + random.randrange(1_000_000))
    own.start()
    me = own.peers[0]
    free = set(range(1, 256)) - {me.id}
    if args.ids_file:
        with open(args.ids_file) as f:
            free -= {int(word) for word in f.read().split()}
    first_win = None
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
            guess_id = rng.choice(sorted(free)) if free else rng.randrange(1, 256)
            # The last guess is a spawn request: a slot won shows in the spawn the forger's
            # own player is told of, under the guest's name.
            for g in range(args.guesses):
                ack = 1 if args.guess == "answer" else 0x10000 - rng.randrange(1, 12289)
                last = g == args.guesses - 1
                raw.send(address, port, sign(key, HEADER.pack(CS_SPAWN if last else CS_PING, guess_id, 2 + g, 0, ack)
                                             + (spawn_fixed() if last else b"")))
            tries[login] = (address, port, qrx_id, guess_id)
            if len(tries) > 200_000:
                tries.pop(next(iter(tries)))
            sent_tries += 1
        # Wins, told by the own player's spawn news.
        while me.spawns:
            mpid, name, at = me.spawns.pop(0)
            if name in tries and tries[name][:2] not in won:
                address, port, qrx_id, guess_id = tries[name]
                won[(address, port)] = {"id": mpid, "key": credentials(qrx_id)[1], "seq": 1 + args.guesses,
                                        "news": me.news, "own": own.sent_positions.get(me.id, 0), "pings": 0,
                                        "next": at}
                first_win = first_win or at - start
                free.discard(mpid)
                if args.free_on_win:
                    os.kill(args.free_on_win, signal.SIGUSR1)
        while me.logouts:
            free.add(me.logouts.pop(0))
        # Keep each slot won: pings that acknowledge what it must have been sent by now
        # (the answer, the answers to its guesses but the last, the spawn and the state
        # history, then all the own player takes in but its pings' answers, the own
        # player's positions and these pings' answers), a few behind to stay under what
        # was really sent.
        for (address, port), slot in won.items():
            if now < slot["next"]:
                continue
            slot["next"] = now + 0.25
            estimate = (3 + args.guesses + me.news - slot["news"] + own.sent_positions.get(me.id, 0) - slot["own"]
                        + slot["pings"])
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
    print(f"forger ({args.guess} guesses, {args.guesses} a try, {args.seconds:.0f} s, {args.rate} tries/s, "
          f"{len(victims)} forged addresses): {sent_tries} tries, {len(won)} slots won"
          f"{f' (the first after {first_win:.1f} s)' if first_win is not None else ''}; the forger sent {total} bytes ({raw.bytes} forged, "
          f"{own_bytes} from its own player); the forged addresses got {sniffer.bytes} bytes in "
          f"{sniffer.datagrams} datagrams ({sniffer.big} relayed positions): x{sniffer.bytes / max(total, 1):.2f} "
          f"of all it sent, x{sniffer.bytes / max(raw.bytes, 1):.2f} of its forged bytes; sniffer drops {sniffer.drops()}",
          flush=True)


def keep(peers, now):
    """Each peer that got its answer proves its login, then pings every 0.5 s,
    acknowledging what it heard, as the client does."""
    for p in peers:
        p.receive()
        p.resend()
        if not proving(p, now) and p.id and now - p.last_ping >= 0.5:
            p.ping()
            p.last_ping = now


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
    held = [p for p in peers if p.proven_at is not None and time.monotonic() - p.last_heard_time < 1.0]
    newcomer = Peer(args.server, base + 10_000_000, args.other)
    asked = time.monotonic()
    newcomer.log_in()
    got_in = wait_logged_in([newcomer], 5.0)
    took = (newcomer.proven_at or asked) - asked
    print(f"hoard: {args.address} asked for {args.logins} slots and holds {len(held)} after 4 s; a new player from "
          f"{args.other} {'got in' if got_in else 'did NOT get in'}"
          f"{f' (answer and proof in {1000 * took:.0f} ms)' if got_in else ''}", flush=True)


def forged_endpoint(sources, i):
    """The forged endpoint of datagram `i`: the addresses in turn, each from port 1024 on."""
    return sources[i % len(sources)], 1024 + (i // len(sources)) % 60000


def flood_endpoint(args, sources, i):
    """Where the flood's login `i` comes from: the forged addresses in turn, each from
    port 1024 on; or, sweeping, the one address from each port of the range in turn."""
    if args.sweep:
        low, high = args.ports
        return args.sweep, low + i % (high - low + 1)
    return forged_endpoint(sources, i)


def paced(rate, seconds, send):
    """Calls send(i) for i = 0, 1, ... `rate` times a second for `seconds` (in bursts
    of what is due, half a millisecond apart); returns the count and the seconds taken."""
    start = time.monotonic()
    sent = 0
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate)
        while sent < due:
            send(sent)
            sent += 1
        time.sleep(0.0005)
    return sent, time.monotonic() - start


def flood_credentials(args):
    """The guest ids the flood signs its logins with, in turn (with --replay, one login
    signed once, sent from every source)."""
    if args.replay:
        return 1
    return max(1, min(int(args.rate * args.seconds), 100_000))


def send_logins(args, sources, base, started):
    """Logins from forged addresses at args.rate a second, each sent args.copies times
    (in a process of its own, so the rate is kept whatever the peers do); signed
    beforehand, so the rate is the sender's, not the signing's."""
    raw = RawSender(args.server)
    made = [sign(credentials(base + i)[1], login_body(base + i, args.number)) for i in range(flood_credentials(args))]
    started.set()

    def send(i):
        address, port = flood_endpoint(args, sources, i)
        for _ in range(args.copies):
            raw.send(address, port, made[i % len(made)])

    sent, took = paced(args.rate, args.seconds, send)
    print(f"flood: {sent} logins numbered {args.number}{f' ({args.copies} copies each)' if args.copies > 1 else ''} "
          f"in {took:.1f} s ({sent / took:.0f}/s) "
          f"{f'from {args.sweep} ports {args.ports[0]}-{args.ports[1]}' if args.sweep else f'from {len(sources)} forged addresses'}",
          flush=True)


def answer_first_probes(args, sources, base, started, stop):
    """The flood as a crowd of real addresses: what the server sends to the flood's
    addresses is read from a packet socket, and the first probe of each login is
    acknowledged (by a ping with the id its answer gave, signed with its key), as a
    client there would; nothing later is."""
    keys = {base + i: credentials(base + i)[1] for i in range(flood_credentials(args))}
    raw = RawSender(args.server)
    sock = packet_socket(sources)
    server = socket.inet_aton(args.server)
    answers = {}  # (address, port) -> (id, key), from the login answer
    answered = 0
    started.set()
    while not stop.is_set():
        try:
            packet, where = sock.recvfrom(4096)
        except socket.timeout:
            continue
        if where[2] != 0 or packet[9] != socket.IPPROTO_UDP or packet[12:16] != server:
            continue
        at = (packet[0] & 15) * 4
        if (packet[at] << 8) | packet[at + 1] != PORT or len(packet) < at + 8 + 11:
            continue
        endpoint = (packet[16:20], (packet[at + 2] << 8) | packet[at + 3])
        body = packet[at + 8:]
        mtype, mpid, seq = body[0], body[1], body[2] | (body[3] << 8)
        if mtype == SC_LOGIN and len(body) >= 11 + 4:
            key = keys.get(-struct.unpack_from("<i", body, 7)[0])
            if key:
                if len(answers) > 500_000:
                    answers.clear()
                answers[endpoint] = (mpid, key)
        elif mtype == SC_PING and seq >= 0x10000 - 12288 and endpoint in answers:
            mpid, key = answers.pop(endpoint)
            raw.send(socket.inet_ntoa(endpoint[0]), endpoint[1], sign(key, HEADER.pack(CS_PING, mpid, 2, 0, seq)))
            answered += 1
    print(f"flood: {answered} first probes acknowledged from the flood's addresses; packet socket drops "
          f"{packet_drops(sock)}", flush=True)


def player_group(server, ids, addresses, rate, ready, go, seconds, results):
    """Players of guest ids `ids` at `addresses` (in turn), in a process of their own:
    they log in and spawn, say so on `ready`, wait for `go`, then each sends a position
    `rate` times a second and a ping every 0.5 s, at moments of its own, for `seconds`,
    taking in and acknowledging what they are sent. What each sent and received goes to
    `results`."""
    peers = [Peer(server, qrx_id, addresses[i % len(addresses)]) for i, qrx_id in enumerate(ids)]
    for p in peers:
        p.log_in()
    got_in = wait_logged_in(peers, 10.0)
    for p in got_in:
        p.spawn()
    ready.put([p.id for p in got_in])
    go.wait()
    selector = selectors.DefaultSelector()
    for p in got_in:
        selector.register(p.sock, selectors.EVENT_READ, p)
    start = time.monotonic()
    sent = {p.id: 0 for p in got_in}
    next_position = [start + random.random() / rate for _ in got_in]
    next_ping = [start + random.random() * 0.5 for _ in got_in]
    pseq = 0
    while time.monotonic() - start < seconds:
        for key, _ in selector.select(timeout=0.002):
            key.data.receive()
        now = time.monotonic()
        for i, p in enumerate(got_in):
            p.resend()
            if now >= next_position[i]:
                next_position[i] += 1 / rate
                pseq += 1
                p.position(pseq)
                sent[p.id] += 1
            if now >= next_ping[i]:
                next_ping[i] += 0.5
                p.ping()
    # What is still under way arrives.
    until = time.monotonic() + 0.5
    while time.monotonic() < until:
        for key, _ in selector.select(timeout=0.01):
            key.data.receive()
    now = time.monotonic()
    results.put({"asked": len(peers), "sent": sent,
                 "received": {p.id: dict(p.positions) for p in got_in},
                 "served": sum(1 for p in got_in if now - p.last_heard_time < 1.0),
                 "logouts": sorted({i for p in got_in for i in p.logouts}),
                 "rtts": [r for p in got_in for r in p.rtts]})


class PlayerGroups:
    """Honest players in processes of their own (--players beyond what one Python thread
    serves): see player_group."""

    def __init__(self, args, seconds):
        import multiprocessing
        addresses = address_range(args.player_addresses)
        base = random.randrange(10_000_000, 1_000_000_000)
        groups = max(1, (args.players + 63) // 64)
        self.ready = multiprocessing.Queue()
        self.results = multiprocessing.Queue()
        self.go = multiprocessing.Event()
        self.count = args.players
        self.processes = []
        for g in range(groups):
            # Player i from address i // 8, so each address holds its 8.
            ids = [base + i for i in range(g, args.players, groups)]
            at = [addresses[(i // 8) % len(addresses)] for i in range(g, args.players, groups)]
            self.processes.append(multiprocessing.Process(
                target=player_group, args=(args.server, ids, at, args.position_rate, self.ready, self.go, seconds,
                                           self.results)))

    def start(self):
        for process in self.processes:
            process.start()
        ids = [i for _ in self.processes for i in self.ready.get()]
        if len(ids) != self.count:
            self.go.set()
            raise SystemExit(f"game-peers: {self.count - len(ids)} of the honest players did not get in")
        self.go.set()

    def report(self, label):
        results = [self.results.get() for _ in self.processes]
        for process in self.processes:
            process.join()
        sent = {i: n for r in results for i, n in r["sent"].items()}
        received = {i: got for r in results for i, got in r["received"].items()}
        shares = [received[p].get(q, 0) / sent[q] for p in received for q in sent if q != p and sent[q]]
        rtts = [x for r in results for x in r["rtts"]]
        logouts = sorted({i for r in results for i in r["logouts"]})
        print(f"{label}: {sum(r['served'] for r in results)} of {self.count} honest players still served, "
              f"{len(logouts)} dropped; positions received {100 * min(shares) if shares else 0:.1f}% (least pair, "
              f"of {min(sent.values()) if sent else 0}-{max(sent.values()) if sent else 0} sent each), "
              f"{100 * sum(shares) / max(1, len(shares)):.1f}% (mean); round trip median "
              f"{1000 * percentile(rtts, 0.5):.1f} ms, 99th {1000 * percentile(rtts, 0.99):.1f} ms", flush=True)


def flood(args):
    """Logins from forged addresses at a given rate while honest players play; new
    players log in during it, one after the other, from addresses of their own (or all
    from --newcomers-from, each logging out once it is in). With --answer-first the
    flood is a crowd of real addresses that acknowledges the first probe of each login;
    with --sweep it comes from the one address, from each port of --ports in turn."""
    import multiprocessing
    sources = [args.sweep] if args.sweep else address_range(args.sources)
    if args.players > 2:
        players = PlayerGroups(args, args.seconds + 1.5)
    else:
        players = Players(args.server, args.players)
    players.start()
    time.sleep(1.0)
    base = random.randrange(10_000_000, 1_000_000_000)
    stop = multiprocessing.Event()
    responder = None
    if args.answer_first:
        ready = multiprocessing.Event()
        responder = multiprocessing.Process(target=answer_first_probes, args=(args, sources, base, ready, stop))
        responder.start()
        ready.wait()
    started = multiprocessing.Event()
    sender = multiprocessing.Process(target=send_logins, args=(args, sources, base, started))
    sender.start()
    started.wait()
    start = time.monotonic()
    # The newcomers log in from the second second on, spread over the flood, each with
    # 3 s to get in.
    first = min(1.0, args.seconds / 4)
    spacing = max(0.0, args.seconds - first - 3.5) / max(1, args.newcomers - 1)
    newcomers = []
    results = []  # seconds from login to player, or None
    while sender.is_alive() or any(n[1] is None for n in newcomers):
        now = time.monotonic()
        if len(newcomers) < args.newcomers and now - start >= first + len(newcomers) * spacing:
            address = args.newcomers_from or f"127.0.0.{10 + len(newcomers)}"
            p = Peer(args.server, base + 5_000_000 + len(newcomers), address, args.delay)
            p.log_in()
            newcomers.append([p, None, now])
        for n in newcomers:
            p, result, asked = n
            if result is not None:
                continue
            p.receive()
            proving(p, now, 1 / 30)
            if p.proven_at is not None:
                n[1] = p.proven_at - asked
                if args.newcomers_from:
                    p.send(CS_LOGOUT)
                    p.sock.close()
            elif now - asked > 3.0:
                n[1] = -1.0
                p.sock.close()
        if not sender.is_alive() and len(newcomers) < args.newcomers:
            break
        time.sleep(0.0005)
    sender.join()
    time.sleep(0.5)
    stop.set()
    if responder:
        responder.join()
    if isinstance(players, Players):
        players.stop()
    got = sorted(r for _, r, _ in newcomers if r is not None and r >= 0)
    answered = sum(1 for p, _, _ in newcomers if p.id)
    print(f"flood: {len(got)} of {len(newcomers)} new players got in ({answered} answered), each taking in what it "
          f"receives {1000 * args.delay:.0f} ms late"
          f"{f'; login to player median {1000 * percentile(got, 0.5):.0f} ms, longest {1000 * got[-1]:.0f} ms' if got else ''}",
          flush=True)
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


def hold(args):
    """Players from a set of addresses (--per-address each) that ping every 0.5 s and
    take in what they are sent; once all are in, their ids go to --ids-file. Each
    SIGUSR1 logs one of them out (to free an id); SIGTERM or --seconds ends it."""
    addresses = address_range(args.addresses)
    base = random.randrange(10_000_000, 1_000_000_000)
    peers = []
    for i in range(args.players):
        p = Peer(args.server, base + i, addresses[(i // args.per_address) % len(addresses)])
        p.log_in()
        peers.append(p)
        until = time.monotonic() + 0.01
        while time.monotonic() < until:
            keep(peers, time.monotonic())
            time.sleep(0.002)
    until = time.monotonic() + 5.0
    while any(p.proven_at is None for p in peers) and time.monotonic() < until:
        keep(peers, time.monotonic())
        time.sleep(0.002)
    held = [p for p in peers if p.proven_at is not None]
    frees = []
    stop = []
    signal.signal(signal.SIGUSR1, lambda *_: frees.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    if args.ids_file:
        with open(args.ids_file + ".part", "w") as f:
            f.write(" ".join(str(p.id) for p in held) + "\n")
        os.rename(args.ids_file + ".part", args.ids_file)
    print(f"hold: {len(held)} of {len(peers)} players in from {len(set(p.sock.getsockname()[0] for p in held))} "
          f"addresses", flush=True)
    selector = selectors.DefaultSelector()
    for p in held:
        selector.register(p.sock, selectors.EVENT_READ, p)
    start = time.monotonic()
    freed = 0
    while not stop and time.monotonic() - start < args.seconds:
        for key, _ in selector.select(timeout=0.005):
            key.data.receive()
        while frees and held:
            frees.pop()
            p = held.pop()
            selector.unregister(p.sock)
            p.send(CS_LOGOUT)
            freed += 1
        keep(held, time.monotonic())
    now = time.monotonic()
    served = sum(1 for p in held if now - p.last_heard_time < 1.0)
    print(f"hold: {served} of {len(held)} players still served after {now - start:.0f} s; {freed} logged out to free "
          f"an id", flush=True)


def address(args):
    """A sender at a player's address logs in with credentials of its own and answers
    wrongly (an id no login was given), again and again from forged ports, while new
    players log in from that address and, as a control, from another one; each logs
    out once it is in."""
    raw = RawSender(args.server)
    base = random.randrange(10_000_000, 1_000_000_000)
    start = time.monotonic()
    next_attack = start
    next_login = {args.address: start + 0.5, args.other: start + 0.5}
    active = []  # (peer, address, asked)
    outcome = {args.address: [], args.other: []}  # seconds to get in, or None
    attacks = 0
    n = 0
    rng = random.Random()
    while time.monotonic() - start < args.seconds or active:
        now = time.monotonic()
        if now - start < args.seconds and now >= next_attack:
            next_attack += args.attack_every
            qrx_id = base + 1_000_000 + attacks
            _, key = credentials(qrx_id)
            port = rng.randrange(1024, 65536)
            raw.send(args.address, port, sign(key, login_body(qrx_id)))
            raw.send(args.address, port, sign(key, HEADER.pack(CS_PING, rng.randrange(1, 256), 2, 0,
                                                              rng.randrange(0, 0x10000))))
            attacks += 1
        for where in (args.address, args.other):
            if now - start < args.seconds and now >= next_login[where]:
                next_login[where] += args.login_every
                p = Peer(args.server, base + n, where)
                n += 1
                p.log_in()
                active.append((p, where, now))
        for entry in list(active):
            p, where, asked = entry
            p.receive()
            proving(p, now)
            if p.proven_at is not None or now - asked > 5.0:
                outcome[where].append(p.proven_at - asked if p.proven_at is not None else None)
                if p.proven_at is not None:
                    p.send(CS_LOGOUT)
                p.sock.close()
                active.remove(entry)
        time.sleep(0.002)
    def text(where):
        got = [t for t in outcome[where] if t is not None]
        return (f"{len(got)} of {len(outcome[where])} from {where}"
                f"{f' (login to player median {1000 * percentile(got, 0.5):.0f} ms)' if got else ''}")
    print(f"address: {attacks} wrong answers from {args.address} in {args.seconds:.0f} s "
          f"({raw.datagrams} datagrams); new players got in: {text(args.address)}, {text(args.other)}", flush=True)


def empty(args):
    """Empty datagrams (no payload at all) to the server at --rate a second: from one
    endpoint at --source, or through a raw socket from the forged addresses --forged in
    turn, each from port 1024 on."""
    if args.forged:
        raw = RawSender(args.server)
        sources = address_range(args.forged)
        sent, took = paced(args.rate, args.seconds, lambda i: raw.send(*forged_endpoint(sources, i), b""))
        where = f"from {len(sources)} forged addresses"
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.source, 0))
        sock.connect((args.server, PORT))
        sock.setblocking(False)
        lost = []

        def send(_):
            try:
                sock.send(b"")
            except BlockingIOError:
                lost.append(1)

        sent, took = paced(args.rate, args.seconds, send)
        sent -= len(lost)
        where = f"from {sock.getsockname()[0]}:{sock.getsockname()[1]}"
    print(f"empty: {sent} empty datagrams in {took:.1f} s ({sent / took:.0f}/s) {where}", flush=True)


def overheard(args):
    """An attacker that overhears a login: the first login datagram sent to the server
    from the addresses of --client (seen on a packet socket on lo, as on a shared
    network) is sent again, as it is, from the forged addresses of --forged in turn
    (each from port 1024 on), --rate times a second for --seconds from the moment it was
    seen. Writes "ready" to stdout once the packet socket listens."""
    sock = packet_socket(address_range(args.client), to_server=True)
    server = socket.inet_aton(args.server)
    raw = RawSender(args.server)
    sources = address_range(args.forged)
    print("ready", flush=True)
    start = time.monotonic()
    seen = None
    while seen is None and time.monotonic() - start < args.seconds:
        try:
            packet, where = sock.recvfrom(4096)
        except socket.timeout:
            continue
        at = (packet[0] & 15) * 4
        if where[2] != 0 or packet[9] != socket.IPPROTO_UDP or packet[16:20] != server or len(packet) < at + 8 + 1:
            continue
        if packet[at + 8] == CS_LOGIN:
            seen = (socket.inet_ntoa(packet[12:16]), (packet[at] << 8) | packet[at + 1], packet[at + 8:])
    if seen is None:
        print(f"overheard: no login seen in {args.seconds:.0f} s", flush=True)
        return
    address, port, datagram = seen
    sent, took = paced(args.rate, args.seconds, lambda i: raw.send(*forged_endpoint(sources, i), datagram))
    print(f"overheard: the login from {address}:{port} seen after {time.monotonic() - start - took:.2f} s, sent "
          f"again {sent} times from forged endpoints in {took:.1f} s ({sent / took:.0f}/s)", flush=True)


def pinger(args):
    """A player that pings every --every seconds without acknowledging anything new (each
    ping acknowledges what it had when it began and asks for the next), beside --movers
    players sending positions 30 times a second. Counts what the server sends it while it
    stays: the new datagrams and the copies (numbers it had received before) a second,
    and the bytes sent to it for each byte it sent."""
    movers = [Peer(args.server, 700_000 + i, f"127.0.0.{2 + i}") for i in range(args.movers)]
    who = Peer(args.server, 700_100, "127.0.0.1")
    for p in movers + [who]:
        p.log_in()
    players = wait_logged_in(movers + [who])
    if who not in players:
        print("pinger: not logged in", flush=True)
        return
    for p in players:
        if p is not who:
            p.spawn()
    frozen = who.heard
    seen = set()
    counts = {"new": 0, "copies": 0, "bytes": 0}
    take = who.take

    def counting(datagram):
        if len(datagram) >= 11:
            seq = HEADER.unpack_from(datagram)[2]
            counts["copies" if seq in seen else "new"] += 1
            counts["bytes"] += len(datagram)
            seen.add(seq)
        take(datagram)

    who.take = counting
    sent_bytes = who.sent_bytes
    start = time.monotonic()
    last_ping = last_move = 0.0
    pseq = 0
    while time.monotonic() - start < args.seconds:
        now = time.monotonic()
        who.receive()
        if now - last_ping >= args.every:
            who.sequence = (who.sequence + 1) & 0xFFFF
            datagram = sign(who.key, HEADER.pack(CS_PING, who.id, who.sequence, 1, frozen))
            who.raw(datagram)
            last_ping = now
        if now - last_move >= 1 / 30:
            pseq += 1
            for p in players:
                if p is not who:
                    p.receive()
                    p.resend()
                    p.position(pseq)
            last_move = now
        time.sleep(0.002)
    stayed = max(who.last_heard_time - start, 1e-6)
    sent = max(who.sent_bytes - sent_bytes, 1)
    print(f"pinger: stayed {stayed:.1f} s; sent it {counts['new'] / stayed:.0f} new/s, "
          f"{counts['copies'] / stayed:.0f} copies/s ({counts['copies'] / max(counts['new'], 1):.2f} per new), "
          f"{counts['bytes'] / sent:.0f} bytes out per byte in", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default="127.0.0.1")
    sub = parser.add_subparsers(dest="scenario", required=True)
    f = sub.add_parser("forger")
    f.add_argument("--seconds", type=float, default=600)
    f.add_argument("--rate", type=int, default=1000)
    f.add_argument("--victims", default="127.0.0.2-127.0.0.255")
    f.add_argument("--guess", choices=["answer", "window"], default="window")
    f.add_argument("--guesses", type=int, default=1, help="guessed datagrams after each login")
    f.add_argument("--own-address", default="127.0.0.1", help="the address of the forger's own player")
    f.add_argument("--ids-file", help="the ids other players hold: the forger guesses among the others")
    f.add_argument("--free-on-win", type=int, help="a holder's process id, told (SIGUSR1) to free an id at each win")
    h = sub.add_parser("hoard")
    h.add_argument("--logins", type=int, default=255)
    h.add_argument("--address", default="127.0.0.2")
    h.add_argument("--other", default="127.0.0.3")
    fl = sub.add_parser("flood")
    fl.add_argument("--seconds", type=float, default=30)
    fl.add_argument("--rate", type=int, default=10000)
    fl.add_argument("--number", type=int, default=1)
    fl.add_argument("--sources", default="127.0.1.1-127.0.8.254")
    fl.add_argument("--newcomers", type=int, default=1)
    fl.add_argument("--delay", type=float, default=0.0,
                    help="seconds the new players take in what they receive late (a slow link)")
    fl.add_argument("--copies", type=int, default=1, help="copies of each login sent")
    fl.add_argument("--replay", action="store_true", help="one valid login, signed once, sent from every source")
    fl.add_argument("--answer-first", action="store_true",
                    help="the flood acknowledges the first probe of each login, as real addresses would")
    fl.add_argument("--sweep", help="the one address the logins come from, from each port of --ports in turn")
    fl.add_argument("--ports", type=lambda t: tuple(int(x) for x in t.split("-")), default=(32768, 60999))
    fl.add_argument("--newcomers-from", help="the address of every new player (each logs out once it is in)")
    fl.add_argument("--players", type=int, default=2, help="honest players playing meanwhile")
    fl.add_argument("--player-addresses", default="127.0.0.2-127.0.0.33", help="their addresses, 8 each")
    fl.add_argument("--position-rate", type=float, default=1.0,
                    help="positions a second each player sends, with more than 2 players (2 send 30)")
    c = sub.add_parser("crowd")
    c.add_argument("--logins", type=int, default=255)
    c.add_argument("--seconds", type=float, default=10)
    ho = sub.add_parser("hold")
    ho.add_argument("--players", type=int, default=252)
    ho.add_argument("--addresses", default="127.0.0.2-127.0.0.33")
    ho.add_argument("--per-address", type=int, default=8)
    ho.add_argument("--ids-file")
    ho.add_argument("--seconds", type=float, default=3600)
    ad = sub.add_parser("address")
    ad.add_argument("--seconds", type=float, default=40)
    ad.add_argument("--address", default="127.0.0.2")
    ad.add_argument("--other", default="127.0.0.3")
    ad.add_argument("--attack-every", type=float, default=1.5, help="seconds between the sender's wrong answers")
    ad.add_argument("--login-every", type=float, default=1.5, help="seconds between new players from each address")
    em = sub.add_parser("empty")
    em.add_argument("--seconds", type=float, default=30)
    em.add_argument("--rate", type=int, default=10000)
    em.add_argument("--source", default="127.6.0.1", help="the one address they come from")
    em.add_argument("--forged", help="the forged addresses they come from instead, A-B")
    ov = sub.add_parser("overheard")
    ov.add_argument("--seconds", type=float, default=6)
    ov.add_argument("--rate", type=int, default=15)
    ov.add_argument("--client", default="127.0.0.1", help="the addresses whose login is overheard, A-B")
    ov.add_argument("--forged", default="127.5.0.1-127.5.255.254")
    pi = sub.add_parser("pinger")
    pi.add_argument("--seconds", type=float, default=12)
    pi.add_argument("--movers", type=int, default=3)
    pi.add_argument("--every", type=float, default=0.3, help="seconds between its pings")
    args = parser.parse_args()
    {"pinger": pinger, "forger": forger, "hoard": hoard, "flood": flood, "crowd": crowd, "hold": hold,
     "address": address, "empty": empty, "overheard": overheard}[args.scenario](args)


if __name__ == "__main__":
    main()
