#!/usr/bin/env python3
"""Peers of the web service for bench/web-hostile.sh, on loopback, over TLS 1.2. Each
connects to the service at 127.0.0.1, or at the address given before PORT with
--service ADDRESS (one it is bound to).

    web-peers.py PORT CA frame BODY-FILE [--interval 0.04] [--count 10] [--cookie ID]
        A client that moves one step a frame, as Tarvoset does (its network is polled
        once a frame): each tick it makes one non-blocking attempt at the step it is in
        (connect, one call of the handshake, one record of the request, one read of the
        reply) and goes on to the next step at the next tick. Uploads BODY-FILE `count`
        times, one after the other, under Tarvoset's time-outs (15 s to connect and
        shake hands, 60 s for the reply); a line per upload, then a summary.
    web-peers.py PORT CA trickle [--count 300] [--rate 4608] [--tick 0.01] [--length BYTES]
                                 [--seconds S]
        Connections that each send a message post's head announcing `length` bytes and
        then its body at `rate` bytes a second, a piece every `tick` seconds (so each
        looks busier than a client that moves a step a frame), reconnecting whenever the
        service lets one go.
    web-peers.py PORT CA readers TARGET... [--count 64] [--rate 4096] [--full-speed] [--window 4096]
                                 [--seconds S]
        Connections that each ask for a TARGET (a result page; peer n the n-th of them,
        then the (n + count)-th and so on, in turn) and read the reply at `rate` bytes
        a second (with --rate 0, never; with --full-speed, as fast as it comes) through
        a receive buffer of `window` bytes (0: the system's own, which takes some 100 KB
        at once), asking again whenever the service lets one go or the page has been
        read.
    web-peers.py PORT CA bodies [--count 256] [--length BYTES] [--rate 0] [--seconds S]
        Connections that each post a message post of `length` bytes, at full speed or at
        `rate` bytes a second (a piece every 0.1 s), and read its reply, over and over.
    The crowds (trickle, readers, bodies) come from --addresses addresses (32) of the
    network --net (127.3: 127.3.0.1 onwards; an IPv6 /56 such as fd75:0:0:1, its /64s in
    turn, with --service ::1 and the /56 routed to the loopback), each peer from the
    next in turn, and run in --processes processes (6).
    web-peers.py PORT CA bound
        The largest body the service reads of 16 MiB, 2 MiB, 1.5 MiB, 1 MiB, 512 KiB
        (one it refuses is answered 413 at once).
    web-peers.py PORT CA runs DOCUMENT [--source 127.0.0.9] [--count 8] [--seconds 60]
                                       [--processes 4] [--rate 0] [--until STATUS] [--total N]
                                       [--timeout 60]
        Connections from `source` (an address of its own) that each upload distinct
        copies of the run DOCUMENT (a JSON file; each copy another systemInfo "copy") at
        full speed (or all together `rate` a second), one after the other, until
        `seconds` have passed, the first STATUS has been answered, N uploads have been
        sent (--total) or SIGTERM; then the statuses answered, when the first 429 (and
        the first STATUS) came and the Retry-After times it gave. Each waits `timeout`
        seconds for its reply.
    web-peers.py PORT CA stall [--count 800] [--interval 0.8] [--addresses 64] [--seconds S]
        Connections that each send a TLS 1.2 ClientHello one byte every `interval`
        seconds, from the addresses 127.2.0.1 onwards (`addresses` of them in turn),
        connecting again at once whenever the service lets one go.
    web-peers.py PORT CA late [--rate 250] [--wait 0.6] [--net 127.4] [--addresses 32] [--seconds S]
        Connections made at `rate` a second, each from the next of the addresses of
        `net`, each sending its ClientHello `wait` seconds after its connect and nothing
        more; each kept until the service lets it go (at most `keep` at once).

    web-peers.py PORT CA neverack [--rate 200] [--keep 2048] [--net 127.66] [--addresses 254]
                                  [--seconds S]
        Connections made at `rate` a second, each from the next of the addresses of
        --net, that shake hands, send a head the service refuses (400) and then neither
        read nor close; the newest `keep` are kept open. Run where the service's TLS
        records to that network are dropped (bench/web-hostile.sh: an nftables rule in a
        network namespace of its own), their systems acknowledge nothing of the reply.
    web-peers.py PORT CA heads [--rate 300] [--head-bytes 16000] [--announce 102400] [--keep 4096]
                               [--net 127.9] [--addresses 32] [--processes 4] [--seconds S]
        Connections made at `rate` a second, each from the next of the addresses of --net,
        that shake hands, send at once a message post's head of `head-bytes` bytes (padded
        with a header line of its own) announcing a body of `announce` bytes, and then say
        nothing until the service lets them go; with --head-bytes 0 no head: a handshake
        and silence. The newest `keep` are kept open. At the end one line: how many shook
        hands, how long a handshake took and how long the service held one.
    web-peers.py PORT CA hold [--addresses 255] [--each 2] [--net 127.21] [--payload none]
                              [--seconds S]
        Each of `addresses` addresses of --net holds `each` connections that say nothing
        (--payload none: TCP connections the service's kernel holds until their first
        bytes or its time for them), send a ClientHello and nothing more (hello), or shake
        hands and say nothing more (tls); one let go or refused is opened again at once.
        At the end one line: how many were made, how many the service let go, and how
        long it held one.
    web-peers.py PORT CA fresh [--addresses 64] [--net 127.22] [--every 0.2 0.8] [--seconds S]
        Each of `addresses` addresses of --net keeps one fresh handshake open: a
        connection that shakes hands and says nothing more, replaced by a new one after a
        time drawn between the two values of --every (the new one opened, then the old
        closed). At the end one line: how many were made and shook hands, and how many
        the service let go before they were replaced.
    web-peers.py PORT CA neverread TARGET... [--rate 100] [--keep 2048] [--window 4096]
                                  [--net 127.8] [--addresses 1] [--seconds S]
        Views made at `rate` a second, each from the next of the addresses of --net, of
        the TARGETs (result pages) in turn, through a receive buffer of `window` bytes,
        that read nothing of the reply and never close; the newest `keep` are kept open.
    web-peers.py PORT CA requests TARGET [--rate 20] [--seconds 60] [--body FILE] [--cookie ID]
                                         [--within 1] [--timeout 75] [--source ADDRESS]
                                         [--one-at-a-time]
        Requests of TARGET at `rate` a second for `seconds`, each on a connection of
        its own (from `source`), a GET or with --body a POST of that form; each timed
        from its connect to the whole reply. With --one-at-a-time each waits for the
        one before it to be answered (and none starts after `seconds`, but the first).
        Then one line: how many were answered 200 within `within` seconds, the
        statuses, and the times at the median, the 99th percentile and the longest.
    web-peers.py PORT CA hello FILE
        Writes the TLS 1.2 ClientHello this script's clients send into FILE.
    web-peers.py PORT CA paced BODY-FILE [--rate 2048] [--count 16] [--every 1] [--cookie ID]
                                         [--host SERVICE] [--source ADDRESS]
        Honest uploads of BODY-FILE to the service at `host` (from `source`), one started
        every `every` seconds (overlapping when they take longer: a household behind one
        address), each sending its body at `rate` bytes a second (a piece every 0.1 s)
        under Tarvoset's time-outs (15 s to connect and shake hands, 60 s for the
        reply); a line per upload, then a summary.
"""
import base64
import json
import zlib
import argparse
import errno
import heapq
import multiprocessing
import random
import select
import selectors
import signal
import socket
import ssl
import statistics
import sys
import threading
import time


# The service's address (--service): every peer connects there.
SERVICE = "127.0.0.1"
IPV6_FREEBIND = 78


def Context(ca):
    context = ssl.create_default_context(cafile=ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


def Source(net, addresses, number):
    """The address of peer `number` of a crowd: the next of `addresses` in `net` (a /16 such
    as 127.3, or a /24 such as 198.19.77, then at most 254 addresses; or the first 56 bits
    of an IPv6 /56 such as fd75:0:0:1, its /64s in turn, then their second hosts)."""
    if ":" in net:
        n = number % addresses
        return "%s%02x::%x" % (net, n % 256, 1 + n // 256)
    if net.count(".") == 2:
        return "%s.%d" % (net, 1 + number % min(addresses, 254))
    return "%s.%d.%d" % ((net,) + divmod(1 + number % addresses, 256))


def Connect(port, context, receive_buffer=0, timeout=15, source=None):
    raw = socket.socket(socket.AF_INET6 if ":" in SERVICE else socket.AF_INET)
    if source and ":" in source:
        # An address of a prefix routed to the loopback (ip -6 route add local ...), not
        # one of its own.
        raw.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if source:
        raw.bind((source, 0))
    raw.settimeout(timeout)
    raw.connect((SERVICE, port))
    return context.wrap_socket(raw, server_hostname="localhost")


def FrameUpload(port, context, request, interval):
    """One upload at one step a tick: (ok, status, handshake seconds, total seconds, note)."""
    start = time.monotonic()
    raw = socket.socket()
    raw.setblocking(False)
    step = "connect"
    tls = None
    sent = 0
    reply = b""
    handshaken = None
    first = raw.connect_ex((SERVICE, port))
    if first not in (0, errno.EINPROGRESS):
        return False, 0, 0, 0, "connect: " + errno.errorcode.get(first, str(first))
    next_tick = start
    while True:
        next_tick += interval
        delay = next_tick - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        now = time.monotonic()
        if handshaken is None and now - start > 15:
            return False, 0, now - start, now - start, "time-out in " + step
        if handshaken is not None and now - handshaken > 60:
            return False, 0, handshaken - start, now - start, "reply time-out in " + step
        try:
            if step == "connect":
                _, writable, _ = select.select([], [raw], [], 0)
                if writable:
                    error = raw.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if error:
                        return False, 0, 0, now - start, "connect: " + errno.errorcode.get(error, str(error))
                    tls = context.wrap_socket(raw, server_hostname="localhost", do_handshake_on_connect=False)
                    step = "handshake"
            elif step == "handshake":
                try:
                    tls.do_handshake()
                    handshaken = time.monotonic()
                    step = "request"
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
            elif step == "request":
                try:
                    sent += tls.send(request[sent:sent + 16384])
                    if sent >= len(request):
                        step = "reply"
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
            elif step == "reply":
                try:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    reply += piece
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except ssl.SSLZeroReturnError:
                    break
        except (OSError, ssl.SSLError) as failure:
            if step == "reply" and reply:
                break
            return False, 0, (handshaken or now) - start, now - start, "%s: %s" % (step, failure)
    end = time.monotonic()
    try:
        tls.close()
    except OSError:
        pass
    status_line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    parts = status_line.split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    head, _, body = reply.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    whole = length is not None and len(body) >= length
    ok = status == 200 and whole and end - handshaken <= 60
    return ok, status, handshaken - start, end - start, "" if whole else "reply cut after %d bytes" % len(reply)


def Frame(arguments, context):
    body = open(arguments.body, "rb").read()
    cookie = "Cookie: JSESSIONID=%s\r\n" % arguments.cookie if arguments.cookie else ""
    request = (("POST /apilog/selbench/GCPostSelBenchmarks/blank HTTP/1.0\r\nHost: localhost\r\n%s"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n") %
               (cookie, len(body))).encode() + body
    answered = 0
    for _ in range(arguments.count):
        ok, status, handshake, total, note = FrameUpload(arguments.port, context, request, arguments.interval)
        answered += ok
        print("%s %d handshake %.2f s, total %.2f s %s" % ("ok" if ok else "FAILED", status, handshake, total, note),
              flush=True)
    print("frame-paced client (a step every %.0f ms): %d of %d uploads answered" %
          (arguments.interval * 1000, answered, arguments.count), flush=True)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.bytes = 0
        self.lives = []

    def Add(self, moved, life):
        with self.lock:
            self.connections += 1
            self.bytes += moved
            self.lives.append(life)


def Trickler(arguments, context, until, tally, source, number):
    head = ("POST /api/GCPostMsg/blank HTTP/1.0\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" %
            arguments.length).encode()
    piece = b"x" * max(1, int(arguments.rate * arguments.tick))
    while time.monotonic() < until:
        began = time.monotonic()
        moved = 0
        try:
            with Connect(arguments.port, context, source=source) as tls:
                tls.sendall(head)
                next_piece = time.monotonic()
                while time.monotonic() < until and moved < arguments.length:
                    next_piece += arguments.tick
                    delay = next_piece - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    tls.sendall(piece)
                    moved += len(piece)
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
        tally.Add(moved, time.monotonic() - began)


def Reader(arguments, context, until, tally, source, number):
    chunk = 65536 if arguments.full_speed else max(1, arguments.rate // 4)
    while time.monotonic() < until:
        began = time.monotonic()
        moved = 0
        target = arguments.targets[number % len(arguments.targets)]
        number += arguments.count
        request = ("GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n" % target).encode()
        try:
            with Connect(arguments.port, context, receive_buffer=arguments.window, source=source) as tls:
                tls.sendall(request)
                if arguments.rate == 0 and not arguments.full_speed:
                    # Never reads: held until the service ends the connection.
                    watched = select.poll()
                    watched.register(tls.fileno(), select.POLLRDHUP)
                    while time.monotonic() < until and not watched.poll(500):
                        pass
                while (arguments.rate or arguments.full_speed) and time.monotonic() < until:
                    piece = tls.recv(chunk)
                    if not piece:
                        break
                    moved += len(piece)
                    if not arguments.full_speed:
                        time.sleep(0.25)
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
        tally.Add(moved, time.monotonic() - began)


REQUESTS = {}
REQUESTS_LOCK = threading.Lock()


def Sender(arguments, context, until, tally, source, number):
    # One copy a process, shared by its threads.
    with REQUESTS_LOCK:
        if arguments.length not in REQUESTS:
            body = b"payload=" + b"A" * (arguments.length - 8)
            REQUESTS[arguments.length] = ("POST /api/GCPostMsg/blank HTTP/1.0\r\nHost: localhost\r\n"
                                          "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
        request = REQUESTS[arguments.length]
    while time.monotonic() < until:
        began = time.monotonic()
        moved = 0
        try:
            with Connect(arguments.port, context, timeout=60, source=source) as tls:
                if arguments.rate:
                    piece = max(1, arguments.rate // 10)
                    next_piece = time.monotonic()
                    while moved < len(request) and time.monotonic() < until:
                        tls.sendall(request[moved:moved + piece])
                        moved = min(len(request), moved + piece)
                        next_piece += 0.1
                        time.sleep(max(0.0, next_piece - time.monotonic()))
                else:
                    tls.sendall(request)
                    moved = len(request)
                while moved == len(request) and tls.recv(65536):
                    pass
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
        tally.Add(moved, time.monotonic() - began)


def CrowdPart(arguments, peer, first, count, until, results):
    context = Context(arguments.ca)
    tally = Tally()
    threads = [threading.Thread(target=peer, args=(arguments, context, until, tally,
                                                   Source(arguments.net, arguments.addresses, first + i), first + i),
                                daemon=True)
               for i in range(count)]
    for thread in threads:
        thread.start()
        time.sleep(0.005)
    for thread in threads:
        thread.join()
    results.put((tally.connections, tally.bytes, tally.lives))


def Crowd(arguments, peer, name):
    # Several processes, so that the peers keep their pace (one interpreter's lock
    # would make them all late).
    until = time.monotonic() + arguments.seconds
    results = multiprocessing.Queue()
    counts = [arguments.count // arguments.processes + (1 if i < arguments.count % arguments.processes else 0)
              for i in range(arguments.processes)]
    parts = [multiprocessing.Process(target=CrowdPart,
                                     args=(arguments, peer, sum(counts[:i]), counts[i], until, results))
             for i in range(arguments.processes)]
    for part in parts:
        part.daemon = True
        part.start()
    # Stopped early (the bench's clean-up), the parts go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    connections, moved, lives = 0, 0, []
    for _ in parts:
        c, m, l = results.get()
        connections += c
        moved += m
        lives += l
    for part in parts:
        part.join()
    lives = sorted(lives) or [0]
    print("%s: %d peers from %d address(es) of %s, %d connections, %.1f MB moved; a connection lasted %.1f s at "
          "the median, %.1f s at most" % (name, arguments.count, min(arguments.count, arguments.addresses), arguments.net,
                                          connections, moved / 1e6, statistics.median(lives), lives[-1]), flush=True)


def RunPoster(arguments, context, until, stop, started, tally):
    document = json.load(open(arguments.document))
    document.setdefault("systemInfo", {})
    name = "%d-%d" % (multiprocessing.current_process().pid, threading.get_ident())
    copy = 0
    # With a rate, each poster's share of it, the posters spread over its period.
    period = arguments.count / arguments.rate if arguments.rate else 0
    next_post = time.monotonic() + period * (hash(name) % 1000) / 1000
    while time.monotonic() < until and not stop.is_set():
        if period:
            time.sleep(max(0.0, next_post - time.monotonic()))
            next_post += period
        with started.get_lock():
            if arguments.total and started.value >= arguments.total:
                break
            started.value += 1
        copy += 1
        document["systemInfo"]["copy"] = "%s-%d" % (name, copy)
        code = base64.urlsafe_b64encode(zlib.compress(json.dumps(document).encode(), 9)).decode().replace("=", "*")
        body = ("payload=" + code).encode()
        request = ("POST /apilog/fullbench/GCPostFullBenchmarks/blank HTTP/1.0\r\nHost: localhost\r\n"
                   "Content-Length: %d\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" %
                   len(body)).encode() + body
        status, retry = "none", None
        try:
            raw = socket.socket()
            raw.settimeout(arguments.timeout)
            raw.bind((arguments.source, 0))
            raw.connect((SERVICE, arguments.port))
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(request)
                reply = b""
                while b"\r\n\r\n" not in reply:
                    more = tls.recv(65536)
                    if not more:
                        break
                    reply += more
                head = reply.split(b"\r\n\r\n")[0].decode(errors="replace").split("\r\n")
                status = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else "none"
                for line in head[1:]:
                    if line.lower().startswith("retry-after:"):
                        retry = int(line.split(":")[1])
        except (OSError, ssl.SSLError) as error:
            status = type(error).__name__
        tally.Status(status, retry, time.monotonic())
        if status == arguments.until:
            stop.set()


class StatusTally:
    def __init__(self):
        self.lock = threading.Lock()
        self.codes = {}
        self.first = {}
        self.retries = []

    def Status(self, status, retry, when):
        with self.lock:
            self.codes[status] = self.codes.get(status, 0) + 1
            self.first.setdefault(status, when)
            if retry is not None:
                self.retries.append(retry)


def RunsPart(arguments, count, until, stop, started, results):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the crowd's stop says when
    context = Context(arguments.ca)
    tally = StatusTally()
    threads = [threading.Thread(target=RunPoster, args=(arguments, context, until, stop, started, tally), daemon=True)
               for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put((tally.codes, tally.first, tally.retries))


def Runs(arguments):
    start = time.monotonic()
    until = start + arguments.seconds
    results = multiprocessing.Queue()
    # Set by the first `until` status or by SIGTERM: each poster ends once its upload
    # is answered, and the statuses are told all the same.
    stop = multiprocessing.Event()
    started = multiprocessing.Value("l", 0)  # the uploads begun, of --total
    parts = [multiprocessing.Process(target=RunsPart,
                                     args=(arguments, arguments.count // arguments.processes +
                                           (1 if i < arguments.count % arguments.processes else 0), until, stop,
                                           started, results))
             for i in range(arguments.processes)]
    for part in parts:
        part.daemon = True
        part.start()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    codes, first, retries = {}, {}, []
    for _ in parts:
        c, f, r = results.get()
        for key, value in c.items():
            codes[key] = codes.get(key, 0) + value
        for key, value in f.items():
            first[key] = min(first.get(key, value), value)
        retries += r
    for part in parts:
        part.join()
    print("runs from %s over %.0f s: %s%s%s" % (
        arguments.source, time.monotonic() - start,
        ", ".join("%s x %d" % (key, codes[key]) for key in sorted(codes)),
        "".join("; the first %s after %.1f s" % (key, first[key] - start)
                for key in sorted({"429", arguments.until} & set(first))),
        "; Retry-After %d to %d s" % (min(retries), max(retries)) if retries else ""), flush=True)


def Bound(arguments, context):
    for length in (16 << 20, 2 << 20, 3 << 19, 1 << 20, 1 << 19):
        with Connect(arguments.port, context, timeout=1) as tls:
            tls.sendall(("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % length).encode())
            try:
                refused = tls.recv(64).startswith(b"HTTP/1.0 413")
            except (socket.timeout, OSError, ssl.SSLError):
                refused = False
        if not refused:
            print(length)
            return
    print(0)


def ClientHello(context):
    """The bytes a TLS 1.2 client sends first."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def Stall(arguments, context):
    # One thread drives every connection: each sends one byte every `interval`, so the
    # whole crowd sends `count / interval` bytes a second.
    hello = ClientHello(context)
    until = time.monotonic() + arguments.seconds
    selector = selectors.DefaultSelector()
    due = []  # (time, slot, connection number) of the next byte
    slots = [None] * arguments.count  # [socket, bytes sent, connected at, connection number]
    lives = []
    made = 0

    def Open(slot, at):
        nonlocal made
        raw = socket.socket()
        raw.setblocking(False)
        raw.bind(("127.2.%d.%d" % divmod(1 + made % arguments.addresses, 256), 0))
        raw.connect_ex((SERVICE, arguments.port))
        slots[slot] = [raw, 0, time.monotonic(), made]
        selector.register(raw, selectors.EVENT_READ, slot)
        heapq.heappush(due, (at, slot, made))
        made += 1

    def Close(slot):
        raw, _, began, _ = slots[slot]
        selector.unregister(raw)
        raw.close()
        lives.append(time.monotonic() - began)
        slots[slot] = None

    for slot in range(arguments.count):
        Open(slot, time.monotonic() + arguments.interval * slot / arguments.count)
    while time.monotonic() < until:
        timeout = max(0.0, min(due[0][0] if due else until, until) - time.monotonic())
        for key, _ in selector.select(timeout):
            slot = key.data
            try:
                ended = not slots[slot][0].recv(4096)
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended:
                # Let go: back at once (the old connection's next byte is left to lapse).
                Close(slot)
                Open(slot, time.monotonic())
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, slot, number = heapq.heappop(due)
            entry = slots[slot]
            if entry is None or entry[3] != number:
                continue
            try:
                entry[0].send(hello[entry[1] % len(hello):entry[1] % len(hello) + 1])
                entry[1] += 1
                heapq.heappush(due, (now + arguments.interval, slot, number))
            except BlockingIOError:
                heapq.heappush(due, (now + arguments.interval, slot, number))
            except OSError:
                Close(slot)
                Open(slot, now)
    for slot in range(arguments.count):
        if slots[slot]:
            Close(slot)
    lives = sorted(lives) or [0]
    print("stalling handshakes: %d peers, a byte every %.1f s each, from %d addresses; %d connections; "
          "a connection lasted %.1f s at the median, %.1f s at most" %
          (arguments.count, arguments.interval, arguments.addresses, made, statistics.median(lives), lives[-1]),
          flush=True)


def Late(arguments, context):
    # One thread: connects at `rate` a second, each from the next of the addresses, and
    # sends its ClientHello `wait` seconds after its connect, then nothing more (the
    # service's answer is read and dropped) until the service lets it go.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    hello = ClientHello(context)
    start = time.monotonic()
    until = start + arguments.seconds
    selector = selectors.DefaultSelector()
    due = []  # (time, connection number) of each hello
    open_ = {}  # connection number: socket
    made = refused = 0
    lives = []
    began = {}

    def Close(number):
        raw = open_.pop(number)
        selector.unregister(raw)
        raw.close()
        lives.append(time.monotonic() - began.pop(number))

    next_one = start
    while time.monotonic() < until or (due and time.monotonic() < until + arguments.wait + 1):
        now = time.monotonic()
        while next_one <= now and now < until:
            raw = socket.socket()
            raw.setblocking(False)
            raw.bind((Source(arguments.net, arguments.addresses, made), 0))
            raw.connect_ex((SERVICE, arguments.port))
            open_[made] = raw
            began[made] = now
            selector.register(raw, selectors.EVENT_READ, made)
            heapq.heappush(due, (next_one + arguments.wait, made))
            made += 1
            next_one += 1 / arguments.rate
            while len(open_) > arguments.keep:
                Close(min(open_))
        while due and due[0][0] <= now:
            _, number = heapq.heappop(due)
            if number in open_:
                try:
                    open_[number].send(hello)
                except OSError:
                    refused += 1
                    Close(number)
        wake = min(next_one if now < until else until + arguments.wait + 1, due[0][0] if due else until + 1)
        for key, _ in selector.select(max(0.0, wake - time.monotonic())):
            number = key.data
            try:
                ended = not open_[number].recv(65536)
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended:
                Close(number)
    for number in list(open_):
        Close(number)
    lives = sorted(lives) or [0]
    print("late hellos: %d connects at %g a second from %d addresses, each hello %.1f s after its connect; "
          "%d failed to send; a connection lasted %.1f s at the median, %.1f s at most" %
          (made, arguments.rate, arguments.addresses, arguments.wait, refused, statistics.median(lives), lives[-1]),
          flush=True)


def UncheckedContext():
    """TLS 1.2 without a certificate check: the peers' own work is not what is measured."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


def AtRate(arguments, first, rate, until, one):
    """Starts one(number) on a thread of its own `rate` times a second until `until`, the
    numbers from `first` a process's share apart; then gives the last a second."""
    number = first
    next_one = time.monotonic()
    while time.monotonic() < until:
        threading.Thread(target=one, args=(number,), daemon=True).start()
        number += arguments.processes
        next_one += 1 / rate
        time.sleep(max(0.0, next_one - time.monotonic()))
    time.sleep(1)


def Spread(arguments, part):
    """part(arguments, first, rate, until, results) in `processes` processes for `seconds`,
    each at its share of `rate`, the file limit raised to its most; what each put."""
    import resource
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    until = time.monotonic() + arguments.seconds
    results = multiprocessing.Queue()
    parts = [multiprocessing.Process(target=part,
                                     args=(arguments, i, arguments.rate / arguments.processes, until, results))
             for i in range(arguments.processes)]
    for one in parts:
        one.daemon = True
        one.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    got = [results.get() for _ in parts]
    for one in parts:
        one.join()
    return got


def NeverAckPart(arguments, first, rate, until, results):
    context = UncheckedContext()
    kept = []
    lock = threading.Lock()
    made = [0, 0]  # shaken, failed

    def One(number):
        try:
            raw = socket.socket()
            raw.bind((Source(arguments.net, arguments.addresses, number), 0))
            raw.settimeout(15)
            raw.connect((SERVICE, arguments.port))
            tls = context.wrap_socket(raw, server_hostname="localhost")
            tls.sendall(b"BAD\r\n\r\n")
        except (OSError, ssl.SSLError):
            with lock:
                made[1] += 1
            return
        with lock:
            made[0] += 1
            kept.append(tls)
            while len(kept) > arguments.keep // arguments.processes:
                kept.pop(0).close()

    AtRate(arguments, first, rate, until, One)
    results.put(tuple(made))


def HeadsPart(arguments, first, rate, until, results):
    context = UncheckedContext()
    head = b""
    if arguments.head_bytes:
        head = ("POST /api/GCPostMsg/blank HTTP/1.0\r\nHost: localhost\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % arguments.announce).encode()
        pad = max(0, arguments.head_bytes - len(head) - len(b"X-Pad: \r\n\r\n"))
        head += b"X-Pad: " + b"p" * pad + b"\r\n\r\n"
    kept = []
    lock = threading.Lock()
    shaken, failed, handshakes, lives = [0], [0], [], []

    def One(number):
        began = time.monotonic()
        try:
            raw = socket.socket()
            raw.bind((Source(arguments.net, arguments.addresses, number), 0))
            raw.settimeout(15)
            raw.connect((SERVICE, arguments.port))
            tls = context.wrap_socket(raw, server_hostname="localhost")
            shook = time.monotonic()
            tls.sendall(head)
        except (OSError, ssl.SSLError):
            with lock:
                failed[0] += 1
            return
        mine = [tls, False]  # whether the peer let it go for a newer one
        with lock:
            shaken[0] += 1
            handshakes.append(shook - began)
            kept.append(mine)
            while len(kept) > arguments.keep // arguments.processes:
                older = kept.pop(0)
                older[1] = True
                try:
                    older[0].shutdown(socket.SHUT_RDWR)  # its thread's read ends
                except OSError:
                    pass
        # Held until the service lets it go (or the peer lets it go: then not counted).
        try:
            tls.settimeout(max(1.0, until - time.monotonic() + 15))
            while tls.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        with lock:
            if not mine[1]:
                lives.append(time.monotonic() - began)
            if mine in kept:
                kept.remove(mine)
        tls.close()

    threading.stack_size(256 << 10)
    AtRate(arguments, first, rate, until, One)
    with lock:
        results.put((shaken[0], failed[0], sorted(handshakes), sorted(lives)))


def Heads(arguments):
    shaken = failed = 0
    handshakes, lives = [], []
    for s, f, h, l in Spread(arguments, HeadsPart):
        shaken += s
        failed += f
        handshakes += h
        lives += l
    handshakes, lives = sorted(handshakes) or [0], sorted(lives) or [0]
    print("%s: %.0f connections a second from %d addresses of %s for %.0f s (%d made, %.0f a second); %d shook hands "
          "(%.2f s at the median, %.2f s at most), %d failed; the service held one %.1f s at the median (%d let go by "
          "then)" % ("heads of %d bytes announcing %d" % (arguments.head_bytes, arguments.announce)
                     if arguments.head_bytes else "silent handshakes", arguments.rate, arguments.addresses,
                     arguments.net, arguments.seconds, shaken + failed, (shaken + failed) / arguments.seconds, shaken,
                     statistics.median(handshakes), handshakes[-1], failed, statistics.median(lives), len(lives)),
          flush=True)


def NeverAck(arguments):
    shaken = failed = 0
    for s, f in Spread(arguments, NeverAckPart):
        shaken += s
        failed += f
    print("handshakes that never acknowledge their reply: %.0f a second from %d addresses of %s for %.0f s; "
          "%d shook hands and sent their head, %d failed" %
          (arguments.rate, arguments.addresses, arguments.net, arguments.seconds, shaken, failed), flush=True)


class Quiet:
    """A connection of a crowd that says no more than its hello, or than its handshake,
    driven by a selector: connecting, shaking hands (tls), then held until the service
    lets it go."""

    def __init__(self, selector, context, source, payload, key):
        self.selector, self.context, self.payload, self.key = selector, context, payload, key
        self.began = time.monotonic()
        self.shaken = False
        self.raw = socket.socket()
        self.raw.setblocking(False)
        self.raw.bind((source, 0))
        self.raw.connect_ex((SERVICE, Quiet.port))
        self.tls = None
        self.state = "connecting"
        selector.register(self.raw, selectors.EVENT_WRITE, self)

    def Step(self):
        """Moves it on as its socket is ready; False once it has ended."""
        try:
            if self.state == "connecting":
                if self.raw.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    return False
                if self.payload == "hello":
                    self.raw.send(Quiet.hello)
                if self.payload == "tls":
                    self.tls = self.context.wrap_socket(self.raw, server_hostname="localhost",
                                                        do_handshake_on_connect=False)
                    self.state = "handshake"
                else:
                    self.state = "held"
                    self.selector.modify(self.raw, selectors.EVENT_READ, self)
                    return True
            if self.state == "handshake":
                try:
                    self.tls.do_handshake()
                except ssl.SSLWantReadError:
                    self.selector.modify(self.raw, selectors.EVENT_READ, self)
                    return True
                except ssl.SSLWantWriteError:
                    self.selector.modify(self.raw, selectors.EVENT_WRITE, self)
                    return True
                self.shaken = True
                self.state = "held"
                self.selector.modify(self.raw, selectors.EVENT_READ, self)
                return True
            # Held: whatever the service sends is read and dropped until it ends.
            if self.tls:
                try:
                    return bool(self.tls.recv(4096))
                except ssl.SSLWantReadError:
                    return True
            return bool(self.raw.recv(4096))
        except (OSError, ssl.SSLError):
            return False

    def Close(self):
        self.selector.unregister(self.raw)
        (self.tls or self.raw).close()
        return time.monotonic() - self.began


def QuietSetUp(arguments, context):
    import resource
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    Quiet.port = arguments.port
    Quiet.hello = ClientHello(context)
    return selectors.DefaultSelector(), UncheckedContext()


def Hold(arguments, context):
    selector, context = QuietSetUp(arguments, context)
    until = time.monotonic() + arguments.seconds
    made = shaken = 0
    lives = []

    def Open(number):
        nonlocal made
        made += 1
        return Quiet(selector, context, Source(arguments.net, arguments.addresses, number), arguments.payload, number)

    for number in range(arguments.addresses * arguments.each):
        Open(number)
    while time.monotonic() < until:
        for key, _ in selector.select(max(0.0, min(1.0, until - time.monotonic()))):
            quiet = key.data
            if quiet.Step():
                continue
            # Let go (or refused): opened again at once, from the same address.
            shaken += quiet.shaken
            lives.append(quiet.Close())
            Open(quiet.key)
    lives = sorted(lives) or [0]
    print("quiet connections (%s), %d from each of %d addresses of %s for %.0f s: %d made, %d let go by the "
          "service (%d of them after shaking hands), held %.1f s at the median, %.1f s at most" %
          (arguments.payload, arguments.each, arguments.addresses, arguments.net, arguments.seconds, made,
           len(lives), shaken, statistics.median(lives), lives[-1]), flush=True)


def Fresh(arguments, context):
    selector, context = QuietSetUp(arguments, context)
    start = time.monotonic()
    until = start + arguments.seconds
    low, high = arguments.every
    current = [None] * arguments.addresses
    due = [(start + random.uniform(0, high), n) for n in range(arguments.addresses)]
    heapq.heapify(due)
    made = shaken = let_go = 0
    while time.monotonic() < until:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, n = heapq.heappop(due)
            old = current[n]
            current[n] = Quiet(selector, context, Source(arguments.net, arguments.addresses, n), "tls", n)
            made += 1
            if old:
                shaken += old.shaken
                old.Close()
            heapq.heappush(due, (now + random.uniform(low, high), n))
        for key, _ in selector.select(max(0.0, min(due[0][0], until) - time.monotonic())):
            quiet = key.data
            if quiet.Step():
                continue
            shaken += quiet.shaken
            let_go += 1
            quiet.Close()
            current[quiet.key] = None
    print("fresh handshakes: one kept open by each of %d addresses of %s, replaced every %g-%g s, for %.0f s: "
          "%d made (%.0f a second), %d shook hands, %d let go by the service before replaced" %
          (arguments.addresses, arguments.net, low, high, arguments.seconds, made, made / arguments.seconds, shaken,
           let_go), flush=True)


def NeverReadPart(arguments, first, rate, until, results):
    context = UncheckedContext()
    kept = []
    lock = threading.Lock()
    made = [0, 0]  # asked, failed

    def One(number):
        target = arguments.targets[number % len(arguments.targets)]
        try:
            raw = socket.socket()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, arguments.window)
            raw.bind((Source(arguments.net, arguments.addresses, number), 0))
            raw.settimeout(15)
            raw.connect((SERVICE, arguments.port))
            tls = context.wrap_socket(raw, server_hostname="localhost")
            tls.sendall(("GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n" % target).encode())
        except (OSError, ssl.SSLError):
            with lock:
                made[1] += 1
            return
        with lock:
            made[0] += 1
            kept.append(tls)
            while len(kept) > arguments.keep // arguments.processes:
                kept.pop(0).close()

    AtRate(arguments, first, rate, until, One)
    results.put(tuple(made))


def NeverRead(arguments):
    """Views of the pages in turn at `rate` a second, each reading nothing of its reply; the
    newest `keep` held open (the service ends the others as it will)."""
    import resource
    asked = failed = 0
    for a, f in Spread(arguments, NeverReadPart):
        asked += a
        failed += f
    used = sum(getattr(resource.getrusage(who), field) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
               for field in ("ru_utime", "ru_stime"))
    print("views that never read: %.0f a second of %d pages from %d addresses of %s for %.0f s; "
          "%d shook hands and asked, %d failed; the peers' processor time %.1f s" %
          (arguments.rate, len(arguments.targets), arguments.addresses, arguments.net, arguments.seconds, asked,
           failed, used), flush=True)


def PacedUpload(host, port, context, request, head_bytes, rate, source=""):
    """One upload whose body goes at `rate`: (ok, status, handshake seconds, total seconds, note)."""
    start = time.monotonic()
    try:
        raw = socket.create_connection((host, port), timeout=15, source_address=(source, 0) if source else None)
        raw.settimeout(max(0.1, 15 - (time.monotonic() - start)))
        tls = context.wrap_socket(raw, server_hostname="localhost")
    except (OSError, ssl.SSLError) as failure:
        now = time.monotonic()
        return False, 0, now - start, now - start, "handshake: %s" % failure
    handshaken = time.monotonic()
    reply = b""
    sent = 0
    note = ""
    try:
        tls.settimeout(60)
        tls.sendall(request[:head_bytes])
        sent = head_bytes
        piece = max(1, int(rate / 10))
        next_piece = time.monotonic()
        while sent < len(request):
            next_piece += 0.1
            delay = next_piece - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            tls.sendall(request[sent:sent + piece])
            sent = min(len(request), sent + piece)
        while time.monotonic() - handshaken < 60:
            tls.settimeout(max(0.1, 60 - (time.monotonic() - handshaken)))
            data = tls.recv(65536)
            if not data:
                break
            reply += data
    except (OSError, ssl.SSLError) as failure:
        note = "after %d of %d bytes sent: %s" % (sent, len(request), failure)
    end = time.monotonic()
    tls.close()
    parts = reply.split(b"\r\n", 1)[0].split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    ok = status == 200 and end - handshaken <= 60
    if not reply and not note:
        note = "closed without a reply"
    return ok, status, handshaken - start, end - start, note


def Ask(arguments, context, request):
    """One request on a connection of its own: (status, seconds from the connect to the
    whole reply, or to the failure), status 0 when no whole reply came."""
    start = time.monotonic()
    try:
        with Connect(arguments.port, context, timeout=arguments.timeout, source=arguments.source or None) as tls:
            tls.sendall(request)
            reply = b""
            while True:
                tls.settimeout(max(0.1, arguments.timeout - (time.monotonic() - start)))
                piece = tls.recv(65536)
                if not piece:
                    break
                reply += piece
    except (OSError, ssl.SSLError):
        return 0, time.monotonic() - start
    took = time.monotonic() - start
    head, _, body = reply.partition(b"\r\n\r\n")
    parts = head.split(b"\r\n", 1)[0].split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and len(body) < int(value.strip()):
            status = 0  # cut short
    return status, took


def Requests(arguments, context):
    body = open(arguments.body, "rb").read() if arguments.body else b""
    cookie = "Cookie: JSESSIONID=%s\r\n" % arguments.cookie if arguments.cookie else ""
    if arguments.body:
        request = (("POST %s HTTP/1.0\r\nHost: localhost\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: %d\r\n\r\n") % (arguments.target, cookie, len(body))).encode() + body
    else:
        request = ("GET %s HTTP/1.0\r\nHost: localhost\r\n%s\r\n" % (arguments.target, cookie)).encode()
    results = []
    lock = threading.Lock()

    def One():
        result = Ask(arguments, context, request)
        with lock:
            results.append(result)

    threads = []
    start = time.monotonic()
    n = 0
    while n < int(arguments.rate * arguments.seconds) or (arguments.one_at_a_time and n == 0):
        if arguments.one_at_a_time and time.monotonic() > start + arguments.seconds:
            break
        time.sleep(max(0.0, start + n / arguments.rate - time.monotonic()))
        threads.append(threading.Thread(target=One, daemon=True))
        threads[-1].start()
        if arguments.one_at_a_time:
            threads[-1].join()
        n += 1
    for thread in threads:
        thread.join()
    times = sorted(took for _, took in results) or [0]
    statuses = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    print("%d requests of %s, %s: %d answered 200 within %g s; %s; median %.2f s, p99 %.2f s, longest %.2f s" %
          (len(results), arguments.target,
           "one at a time" if arguments.one_at_a_time else "%g a second" % arguments.rate,
           sum(1 for status, took in results if status == 200 and took <= arguments.within), arguments.within,
           ", ".join("%s x %d" % (status or "none", statuses[status]) for status in sorted(statuses)),
           times[(len(times) - 1) // 2], times[max(0, (99 * len(times) + 99) // 100 - 1)], times[-1]), flush=True)


def Paced(arguments, context):
    body = open(arguments.body, "rb").read()
    cookie = "Cookie: JSESSIONID=%s\r\n" % arguments.cookie if arguments.cookie else ""
    head = (("POST /apilog/selbench/GCPostSelBenchmarks/blank HTTP/1.0\r\nHost: localhost\r\n%s"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n") %
            (cookie, len(body))).encode()
    results = []
    lock = threading.Lock()

    def One():
        result = PacedUpload(arguments.host or SERVICE, arguments.port, context, head + body, len(head), arguments.rate,
                             arguments.source)
        with lock:
            results.append(result)
            ok, status, handshake, total, note = result
            print("%s %d handshake %.2f s, total %.2f s %s" % ("ok" if ok else "FAILED", status, handshake, total, note),
                  flush=True)

    threads = []
    for _ in range(arguments.count):
        threads.append(threading.Thread(target=One))
        threads[-1].start()
        time.sleep(arguments.every)
    for thread in threads:
        thread.join()
    print("uploads with their bodies at %d bytes a second: %d of %d answered in time" %
          (arguments.rate, sum(1 for r in results if r[0]), len(results)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", default="127.0.0.1")
    parser.add_argument("port", type=int)
    parser.add_argument("ca")
    modes = parser.add_subparsers(dest="mode", required=True)
    frame = modes.add_parser("frame")
    frame.add_argument("body")
    frame.add_argument("--interval", type=float, default=0.04)
    frame.add_argument("--count", type=int, default=10)
    frame.add_argument("--cookie", default="")
    trickle = modes.add_parser("trickle")
    trickle.add_argument("--count", type=int, default=300)
    trickle.add_argument("--rate", type=int, default=4608)
    trickle.add_argument("--tick", type=float, default=0.01)
    trickle.add_argument("--length", type=int, default=1 << 20)
    trickle.add_argument("--seconds", type=float, default=60)
    readers = modes.add_parser("readers")
    readers.add_argument("targets", nargs="+")
    readers.add_argument("--count", type=int, default=64)
    readers.add_argument("--rate", type=int, default=4096)
    readers.add_argument("--full-speed", action="store_true")
    readers.add_argument("--window", type=int, default=4096)
    readers.add_argument("--seconds", type=float, default=60)
    bodies = modes.add_parser("bodies")
    bodies.add_argument("--count", type=int, default=256)
    bodies.add_argument("--length", type=int, default=16 << 20)
    bodies.add_argument("--seconds", type=float, default=60)
    modes.add_parser("bound")
    stall = modes.add_parser("stall")
    stall.add_argument("--count", type=int, default=800)
    stall.add_argument("--interval", type=float, default=0.8)
    stall.add_argument("--addresses", type=int, default=64)
    stall.add_argument("--seconds", type=float, default=60)
    paced = modes.add_parser("paced")
    paced.add_argument("body")
    paced.add_argument("--rate", type=int, default=2048)
    paced.add_argument("--count", type=int, default=16)
    paced.add_argument("--every", type=float, default=1.0)
    paced.add_argument("--cookie", default="")
    paced.add_argument("--host", default="")
    paced.add_argument("--source", default="")
    hold = modes.add_parser("hold")
    hold.add_argument("--addresses", type=int, default=255)
    hold.add_argument("--each", type=int, default=2)
    hold.add_argument("--net", default="127.21")
    hold.add_argument("--payload", choices=("none", "hello", "tls"), default="none")
    hold.add_argument("--seconds", type=float, default=60)
    fresh = modes.add_parser("fresh")
    fresh.add_argument("--addresses", type=int, default=64)
    fresh.add_argument("--net", default="127.22")
    fresh.add_argument("--every", type=float, nargs=2, default=(0.2, 0.8))
    fresh.add_argument("--seconds", type=float, default=60)
    requests = modes.add_parser("requests")
    requests.add_argument("target")
    requests.add_argument("--rate", type=float, default=20)
    requests.add_argument("--seconds", type=float, default=60)
    requests.add_argument("--body", default="")
    requests.add_argument("--cookie", default="")
    requests.add_argument("--within", type=float, default=1)
    requests.add_argument("--timeout", type=float, default=75)
    requests.add_argument("--source", default="")
    requests.add_argument("--one-at-a-time", action="store_true")
    bodies.add_argument("--rate", type=int, default=0)
    for crowd in (trickle, readers, bodies):
        crowd.add_argument("--processes", type=int, default=6)
        crowd.add_argument("--net", default="127.3")
        crowd.add_argument("--addresses", type=int, default=32)
    neverack = modes.add_parser("neverack")
    neverack.add_argument("--rate", type=float, default=200)
    neverack.add_argument("--keep", type=int, default=2048)
    neverack.add_argument("--net", default="127.66")
    neverack.add_argument("--addresses", type=int, default=254)
    neverack.add_argument("--seconds", type=float, default=60)
    neverack.add_argument("--processes", type=int, default=4)
    late = modes.add_parser("late")
    late.add_argument("--rate", type=float, default=250)
    late.add_argument("--wait", type=float, default=0.6)
    late.add_argument("--keep", type=int, default=4000)
    late.add_argument("--net", default="127.4")
    late.add_argument("--addresses", type=int, default=32)
    late.add_argument("--seconds", type=float, default=60)
    heads = modes.add_parser("heads")
    heads.add_argument("--rate", type=float, default=300)
    heads.add_argument("--head-bytes", type=int, default=16000)
    heads.add_argument("--announce", type=int, default=102400)
    heads.add_argument("--keep", type=int, default=4096)
    heads.add_argument("--net", default="127.9")
    heads.add_argument("--addresses", type=int, default=32)
    heads.add_argument("--seconds", type=float, default=60)
    heads.add_argument("--processes", type=int, default=4)
    neverread = modes.add_parser("neverread")
    neverread.add_argument("targets", nargs="+")
    neverread.add_argument("--rate", type=float, default=100)
    neverread.add_argument("--keep", type=int, default=2048)
    neverread.add_argument("--window", type=int, default=4096)
    neverread.add_argument("--net", default="127.8")
    neverread.add_argument("--addresses", type=int, default=1)
    neverread.add_argument("--seconds", type=float, default=60)
    neverread.add_argument("--processes", type=int, default=4)
    hello = modes.add_parser("hello")
    hello.add_argument("file")
    runs = modes.add_parser("runs")
    runs.add_argument("document")
    runs.add_argument("--source", default="127.0.0.9")
    runs.add_argument("--count", type=int, default=8)
    runs.add_argument("--seconds", type=float, default=60)
    runs.add_argument("--processes", type=int, default=4)
    runs.add_argument("--rate", type=float, default=0)
    runs.add_argument("--until", default="")
    runs.add_argument("--total", type=int, default=0)
    runs.add_argument("--timeout", type=float, default=60)
    arguments = parser.parse_args()
    # Every peer, in whichever process, connects there (the parts are forked).
    global SERVICE
    SERVICE = arguments.service
    context = Context(arguments.ca)
    if arguments.mode == "frame":
        Frame(arguments, context)
    elif arguments.mode == "trickle":
        Crowd(arguments, Trickler, "trickling bodies")
    elif arguments.mode == "bodies":
        Crowd(arguments, Sender,
              "bodies at %d bytes a second" % arguments.rate if arguments.rate else "bodies at full speed")
    elif arguments.mode == "readers":
        targets = arguments.targets
        Crowd(arguments, Reader,
              ("readers at full speed of " if arguments.full_speed else
               "slow readers of " if arguments.rate else "peers never reading ") +
              (" ".join(targets) if len(targets) <= 3 else "%d pages, %s to %s" % (len(targets), targets[0], targets[-1])))
    elif arguments.mode == "runs":
        Runs(arguments)
    elif arguments.mode == "stall":
        Stall(arguments, context)
    elif arguments.mode == "paced":
        Paced(arguments, context)
    elif arguments.mode == "neverack":
        NeverAck(arguments)
    elif arguments.mode == "late":
        Late(arguments, context)
    elif arguments.mode == "heads":
        Heads(arguments)
    elif arguments.mode == "hold":
        Hold(arguments, context)
    elif arguments.mode == "fresh":
        Fresh(arguments, context)
    elif arguments.mode == "neverread":
        NeverRead(arguments)
    elif arguments.mode == "requests":
        Requests(arguments, context)
    elif arguments.mode == "hello":
        open(arguments.file, "wb").write(ClientHello(context))
    else:
        Bound(arguments, context)


if __name__ == "__main__":
    sys.exit(main())
