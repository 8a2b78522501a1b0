#!/usr/bin/env python3
"""Writers of the web service's store for bench/web-hostile.sh, each kind from addresses of
its own over TLS 1.2, every answer logged; the store's files sampled; and what the service
acknowledged checked against the store.

    web-store-peers.py load PORT CA DOCUMENT OUT [--service 127.0.0.1] [--uploaders 8]
                       [--upload-rate 4] [--posters 4] [--messages 15] [--message-bytes 30720]
                       [--checks 1] [--check-every 0.5]
        Until OUT/stop exists (or SIGTERM): `uploaders` connections, each from an address of
        127.0.9/24, uploading distinct copies of the run DOCUMENT (a JSON file) as full runs
        without a cookie (each stores a session with its run), together `upload-rate` a
        second (0: each at full speed); `posters` clients, each from an address of 127.0.10/24,
        that ask for a session with a version check (no payload) and then post `messages`
        messages of `message-bytes` each with its cookie, one post at a time at full speed;
        `checks` clients from 127.0.11/24 sending a first version check (no cookie, a PBREQ
        payload: a session and a message stored) one at a time, at most one every
        `check-every` seconds. A request refused or failed is not sent again: the next is
        another. Writes into OUT: answers-* ("start end KIND status" a line, wall-clock
        seconds, KIND upload, session or message; status "none" when no reply came), runs-*
        ("id tag end" of each upload answered 200), messages-* ("session tag end" of each
        message of a post answered 200, in the order answered), sessions-* ("id end" of each
        session a request answered 200 was given; a version check's reply that names its
        session in "NOTSTORED" gives none: its status is logged as "200+unstored").
    web-store-peers.py posts PORT CA OUT [--service 127.0.0.1] [--source 127.0.10.100] [--posts 50]
                       [--messages 16] [--kind-bytes 0] [--text-bytes 30720] [--session ID]
        One poster from `source`: with the session ID, else with the session of a version check
        (no payload; written into OUT/session), `posts` posts one after the other, each of
        `messages` messages whose kind ("MT") is `kind-bytes` long ("GCLog" with 0) and whose
        text is some `text-bytes` (the message as it is posted, its kind with it, kept within
        the 64 KiB a message may take). Its answers go into OUT as load's posters' do
        (kind "message"); its line says how many of each status.
    web-store-peers.py probe PORT CA OUT [--service 127.0.0.1] [--count 5]
        Requests of every kind without a cookie, one after the other from 127.0.12.1, `count`
        of each: a first version check (a PBREQ payload), a guest credentials request, a patch
        (of the release's file App/a.glsl), a message post and an upload (the DOCUMENT of
        --document, a distinct copy each). "time kind status cookie notstored" a line into
        OUT/probes: the session its Set-Cookie gave ("-" for none), what its JSON names in
        "NOTSTORED" ("-" for nothing).
    web-store-peers.py views PORT CA OUT --pages N [--service 127.0.0.1] [--viewers 8]
        Until OUT/stop exists: `viewers` connections from 127.0.13/24 asking for result pages
        1 to N at random, one after the other at full speed; their statuses counted into
        OUT/views at the end.
    web-store-peers.py sample FOLDER OUT [--every 0.1]
        Until OUT/stop exists: "time db wal shm free" a line into OUT/samples, the bytes of
        FOLDER's runs.db, runs.db-wal and runs.db-shm and the free bytes of its file system.
    web-store-peers.py report OUT DB --bound-mb N [--began T] [--gone T] [--phase NAME=T]... [--disk]
        The answers by kind and status (with --began, before the reader began, while it
        held the store and after it had gone; with --phase, in each phase named, from its
        time on: wall-clock times); the first upload sent after it had gone (or after the
        last phase began) that was answered 200; the store's files at their largest (against N MiB) and over time,
        with --disk the file system's free room; and, read from DB once the service has
        stopped: every acknowledged run present under its tag and none stored twice, every
        acknowledged message present unless the store's own bounds removed it, every
        acknowledged session present unless its bound removed it, and SQLite's integrity
        check; the database's pages and free pages; with OUT/probes, each kind's answers and
        the sessions they set against the store (one set and not stored is a session answered
        as stored that never was). The bounds remove the oldest rows first (by id, of a session or of all), so a
        poster's messages (posted one after the other) that the bounds removed are the first
        ones it posted: an acknowledged message missing while one posted after it in its
        session is stored is lost, as is a session's or message's row missing while a row
        that came after its acknowledgement is stored.
"""
import argparse
import base64
import json
import multiprocessing
import os
import random
import signal
import socket
import sqlite3
import ssl
import sys
import threading
import time
import zlib


def Encode(text):
    return base64.urlsafe_b64encode(zlib.compress(text.encode(), 6)).decode().replace("=", "*")


def Ask(arguments, context, source, target, body, cookie=""):
    """One request on a connection of its own: (status, reply head, reply body)."""
    head = ("POST %s HTTP/1.0\r\nHost: localhost\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n\r\n" % (target, "Cookie: JSESSIONID=%s\r\n" % cookie if cookie else "",
                                             len(body))).encode()
    raw = socket.socket()
    raw.settimeout(60)
    try:
        raw.bind((source, 0))
        raw.connect((arguments.service, arguments.port))
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(head + body)
            reply = b""
            while True:
                piece = tls.recv(65536)
                if not piece:
                    break
                reply += piece
    except (OSError, ssl.SSLError):
        raw.close()
        return "none", "", b""
    top, _, rest = reply.partition(b"\r\n\r\n")
    lines = top.decode(errors="replace").split("\r\n")
    parts = lines[0].split()
    return (parts[1] if len(parts) > 1 else "none"), "\r\n".join(lines[1:]), rest


def NotStored(reply):
    """What a version check's reply names as not stored (its "NOTSTORED" list): a session
    the store's bound refused is given all the same, and is not one acknowledged."""
    try:
        named = json.loads(reply.decode(errors="replace")).get("NOTSTORED", [])
    except (ValueError, AttributeError):
        return []
    return named if isinstance(named, list) else []


def Given(status, head, reply):
    """The session a version check's reply gave, and its status as logged: "200+unstored"
    where the reply says the session was not stored (then no session is acknowledged)."""
    if status != "200":
        return "", status
    if "session" in NotStored(reply):
        return "", "200+unstored"
    return SessionOf(head), status


def SessionOf(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie: jsessionid="):
            return line.split("=", 1)[1].split(";")[0]
    return ""


class Log:
    """The answers of one kind, and what they acknowledged, appended as they come."""

    def __init__(self, out, kind):
        self.lock = threading.Lock()
        self.answers = open(os.path.join(out, "answers-" + kind), "a", buffering=1)
        self.acked = {name: open(os.path.join(out, name + "-" + kind), "a", buffering=1)
                      for name in ("runs", "messages", "sessions")}

    def Answer(self, kind, start, status, acked=()):
        end = time.time()
        with self.lock:
            self.answers.write("%.3f %.3f %s %s\n" % (start, end, kind, status))
            for name, line in acked:
                self.acked[name].write(line % end + "\n")


def Stopped(arguments):
    return os.path.exists(os.path.join(arguments.out, "stop"))


def Uploader(arguments, context, log, number, period):
    document = json.load(open(arguments.document))
    document.setdefault("systemInfo", {})
    source = "127.0.9.%d" % (1 + number)
    next_one = time.monotonic() + period * number / max(1, arguments.uploaders)
    copy = 0
    while not Stopped(arguments):
        if period:
            time.sleep(max(0.0, next_one - time.monotonic()))
            next_one += period
        copy += 1
        tag = "u%d-%d-%d" % (os.getpid(), number, copy)
        document["systemInfo"]["copy"] = tag
        body = ("payload=" + Encode(json.dumps(document))).encode()
        start = time.time()
        status, head, reply = Ask(arguments, context, source, "/apilog/fullbench/GCPostFullBenchmarks/blank", body)
        acked = []
        if status == "200":
            run = reply.split(b"\n", 1)[0].rsplit(b"/", 1)[-1].decode(errors="replace")
            acked = [("runs", "%s %s %%.3f" % (run, tag)), ("sessions", SessionOf(head) + " %.3f")]
        log.Answer("upload", start, status, acked)
        if status == "none":
            time.sleep(0.05)


def Poster(arguments, context, log, number):
    source = "127.0.10.%d" % (1 + number)
    session = ""
    post = 0
    filler = "x" * arguments.message_bytes
    while not Stopped(arguments):
        if not session:
            start = time.time()
            status, head, reply = Ask(arguments, context, source, "/api/GCPostCheckVersion/5.33", b"")
            session, status = Given(status, head, reply)
            log.Answer("session", start, status, [("sessions", session + " %.3f")] if session else [])
            if not session:
                time.sleep(0.2)
            continue
        post += 1
        tags = ["p%d-%d-%d-%d" % (os.getpid(), number, post, j) for j in range(arguments.messages)]
        messages = [{"MT": "GCLog", "LM": (tag + " " + filler)[:arguments.message_bytes - 24]} for tag in tags]
        body = ("payload=" + Encode(json.dumps(messages))).encode()
        start = time.time()
        status, head, _ = Ask(arguments, context, source, "/api/GCPostMsg/blank", body, session)
        # A session the store no longer knows is replaced by the one the reply gives.
        given = SessionOf(head)
        acked = []
        if status == "200":
            session = given or session
            acked = [("messages", "%s %s %%.3f" % (session, tag)) for tag in tags]
            if given:
                acked.append(("sessions", given + " %.3f"))
        log.Answer("message", start, status, acked)
        if status == "none":
            time.sleep(0.05)


def Checker(arguments, context, log, number):
    source = "127.0.11.%d" % (1 + number)
    check = json.dumps({"PBREQ": {"CPM": "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "RF": 3200}})
    body = ("pbpayload=" + Encode(check)).encode()
    next_one = time.monotonic()
    while not Stopped(arguments):
        time.sleep(max(0.0, next_one - time.monotonic()))
        next_one = time.monotonic() + arguments.check_every
        start = time.time()
        status, head, reply = Ask(arguments, context, source, "/api/GCPostCheckVersion/5.33", body)
        session, status = Given(status, head, reply)
        log.Answer("session", start, status, [("sessions", session + " %.3f")] if session else [])


def Posts(arguments):
    os.makedirs(arguments.out, exist_ok=True)
    context = Context(arguments)
    log = Log(arguments.out, "posts")
    session = arguments.session
    if not session:
        start = time.time()
        status, head, reply = Ask(arguments, context, arguments.source, "/api/GCPostCheckVersion/5.33", b"")
        session, status = Given(status, head, reply)
        log.Answer("session", start, status, [("sessions", session + " %.3f")] if session else [])
        if not session:
            print("posts: no session (the version check: %s)" % status)
            return 1
    with open(os.path.join(arguments.out, "session"), "w") as named:
        named.write(session + "\n")
    kind = "K" * arguments.kind_bytes if arguments.kind_bytes else "GCLog"
    codes = {}
    for post in range(arguments.posts):
        tags = ["q%d-%d-%d" % (os.getpid(), post, j) for j in range(arguments.messages)]
        # The message as posted ({"LM": ..., "MT": ...}) within the 64 KiB a message may take.
        room = max(16, min(arguments.text_bytes, 65536 - len(kind) - 64))
        messages = [{"MT": kind, "LM": (tag + " " + "x" * room)[:room]} for tag in tags]
        body = ("payload=" + Encode(json.dumps(messages))).encode()
        start = time.time()
        status, head, _ = Ask(arguments, context, arguments.source, "/api/GCPostMsg/blank", body, session)
        acked = [("messages", "%s %s %%.3f" % (session, tag)) for tag in tags] if status == "200" else []
        log.Answer("message", start, status, acked)
        codes[status] = codes.get(status, 0) + 1
    print("%d posts of %d messages (kinds of %d bytes, texts of %d): %s" %
          (arguments.posts, arguments.messages, len(kind), arguments.text_bytes,
           ", ".join("%s x %d" % (c, codes[c]) for c in sorted(codes))))


def Probe(arguments):
    os.makedirs(arguments.out, exist_ok=True)
    context = Context(arguments)
    document = json.load(open(arguments.document))
    document.setdefault("systemInfo", {})
    check = ("pbpayload=" + Encode(json.dumps({"PBREQ": {"CPM": "x", "RF": 3200}}))).encode()
    kinds = (("check", "/api/GCPostCheckVersion/5.33", lambda n: check),
             ("credentials", "/api/GCPostAimtrixResults/blank",
              lambda n: ("payload=" + Encode("gct:ABCDEFGHIJKLMNOPQRSTUV CubesGame PreGame")).encode()),
             ("patch", "/api/GCPostPatch/blank", lambda n: ("payload=" + Encode('{"files": ["App/a.glsl"]}')).encode()),
             ("message", "/api/GCPostMsg/blank",
              lambda n: ("payload=" + Encode(json.dumps([{"MT": "GCLog", "LM": "probe %d" % n}]))).encode()),
             ("upload", "/apilog/fullbench/GCPostFullBenchmarks/blank", None))
    with open(os.path.join(arguments.out, "probes"), "a", buffering=1) as probes:
        for n in range(arguments.count):
            for kind, target, body in kinds:
                if body is None:
                    document["systemInfo"]["copy"] = "probe-%d-%d" % (os.getpid(), n)
                    made = ("payload=" + Encode(json.dumps(document))).encode()
                else:
                    made = body(n)
                status, head, reply = Ask(arguments, context, "127.0.12.1", target, made)
                named = NotStored(reply) if status == "200" and kind in ("check", "credentials") else []
                probes.write("%.3f %s %s %s %s\n" % (time.time(), kind, status, SessionOf(head) or "-",
                                                      ",".join(named) or "-"))


def Viewer(arguments, context, number, codes, lock):
    source = "127.0.13.%d" % (1 + number)
    while not Stopped(arguments):
        page = random.randint(1, arguments.pages)
        head = ("GET /UserRun/%d HTTP/1.0\r\nHost: localhost\r\n\r\n" % page).encode()
        raw = socket.socket()
        raw.settimeout(60)
        status = "none"
        try:
            raw.bind((source, 0))
            raw.connect((arguments.service, arguments.port))
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(head)
                reply = b""
                while True:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    reply += piece
            parts = reply.split(b"\r\n", 1)[0].split()
            status = parts[1].decode() if len(parts) > 1 else "none"
        except (OSError, ssl.SSLError):
            raw.close()
        with lock:
            codes[status] = codes.get(status, 0) + 1


def Views(arguments):
    os.makedirs(arguments.out, exist_ok=True)
    context = Context(arguments)
    codes = {}
    lock = threading.Lock()
    threads = [threading.Thread(target=Viewer, args=(arguments, context, n, codes, lock), daemon=True)
               for n in range(arguments.viewers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    with open(os.path.join(arguments.out, "views"), "w") as views:
        views.write("%s\n" % ", ".join("%s x %d" % (c, codes[c]) for c in sorted(codes)))


def Context(arguments):
    context = ssl.create_default_context(cafile=arguments.ca)
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


def Writers(arguments, kind, count):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # OUT/stop says when
    context = Context(arguments)
    log = Log(arguments.out, kind)
    period = arguments.uploaders / arguments.upload_rate if arguments.upload_rate else 0
    threads = []
    for number in range(count):
        args = {"upload": (arguments, context, log, number, period)}.get(kind, (arguments, context, log, number))
        threads.append(threading.Thread(target={"upload": Uploader, "message": Poster, "check": Checker}[kind],
                                        args=args, daemon=True))
        threads[-1].start()
    for thread in threads:
        thread.join()


def Load(arguments):
    os.makedirs(arguments.out, exist_ok=True)
    parts = [multiprocessing.Process(target=Writers, args=(arguments, kind, count))
             for kind, count in (("upload", arguments.uploaders), ("message", arguments.posters),
                                 ("check", arguments.checks)) if count > 0]
    for part in parts:
        part.start()
    signal.signal(signal.SIGTERM, lambda *_: open(os.path.join(arguments.out, "stop"), "w").close())
    for part in parts:
        part.join()


def Sample(arguments):
    path = os.path.join(arguments.folder, "runs.db")
    with open(os.path.join(arguments.out, "samples"), "a", buffering=1) as samples:
        while not Stopped(arguments):
            sizes = []
            for suffix in ("", "-wal", "-shm"):
                try:
                    sizes.append(os.stat(path + suffix).st_size)
                except OSError:
                    sizes.append(0)
            room = os.statvfs(arguments.folder)
            samples.write("%.3f %d %d %d %d\n" % (time.time(), *sizes, room.f_bavail * room.f_frsize))
            time.sleep(arguments.every)


def Lines(out, prefix):
    for name in sorted(os.listdir(out)):
        if name.startswith(prefix):
            for line in open(os.path.join(out, name)):
                if line.strip():
                    yield line.split()


def Report(arguments):
    out = arguments.out
    answers = [(float(a), float(b), kind, status) for a, b, kind, status in Lines(out, "answers-")]
    began = arguments.began or float("inf")
    gone = arguments.gone or float("inf")
    mib = lambda b: b / 1048576
    # The answers by kind and status in each phase, by when each request was sent.
    phases = ((("before the reader", 0, began), ("while it held the store", began, gone),
               ("after it went", gone, float("inf"))) if arguments.began else (("in all", 0, float("inf")),))
    if arguments.phase:
        named = [(name, float(at)) for name, at in (p.split("=", 1) for p in arguments.phase)]
        phases = tuple((name, at, named[i + 1][1] if i + 1 < len(named) else float("inf"))
                       for i, (name, at) in enumerate(named))
        gone = named[-1][1]
    for name, low, high in phases:
        phase = [(kind, status) for start, _, kind, status in answers if low <= start < high]
        if not phase:
            continue
        text = []
        for kind in ("upload", "session", "message"):
            codes = {}
            for k, status in phase:
                if k == kind:
                    codes[status] = codes.get(status, 0) + 1
            if codes:
                text.append("%ss %s" % (kind, ", ".join("%s x %d" % (c, codes[c]) for c in sorted(codes))))
        print("  answers %s: %s" % (name, "; ".join(text)))
    if arguments.gone or arguments.phase:
        taken = sorted(end for start, end, kind, status in answers
                       if kind == "upload" and status == "200" and start >= gone)
        last = max((end for _, end, _, _ in answers), default=gone)
        print("  the first upload sent after %s and answered 200: %s" %
              ("the reader went" if arguments.gone else "the last phase began",
               "%.2f s after" % (taken[0] - gone) if taken else
               "none in the %.0f s the writers went on" % (last - gone)))
    samples = [tuple(float(x) for x in line) for line in Lines(out, "samples")]
    if samples:
        files = [(t, db + wal + shm, wal, free) for t, db, wal, shm, free in samples]
        peak = max(files, key=lambda f: f[1])
        bound = arguments.bound_mb * 1048576
        start = samples[0][0]
        print("  the store's files (runs.db, -wal, -shm) at most %.1f MiB (%.2f times the bound of %d MiB), "
              "%.0f s in (the log %.1f MiB); at the end %.1f MiB" %
              (mib(peak[1]), peak[1] / bound, arguments.bound_mb, peak[0] - start, mib(peak[2]), mib(files[-1][1])))
        log = max(files, key=lambda f: f[2])
        print("  the log (runs.db-wal) at most %.2f MiB, %.0f s in; over 1 MiB in %d of %d samples" %
              (mib(log[2]), log[0] - start, sum(1 for f in files if f[2] > 1 << 20), len(files)))
        marks = []
        for at in range(0, int(files[-1][0] - start) + 1, 10):
            nearest = min(files, key=lambda f: abs(f[0] - start - at))
            marks.append("%d s %.0f" % (at, mib(nearest[1])) +
                         (" (free %.1f)" % mib(nearest[3]) if arguments.disk else ""))
        print("  the files over time (MiB%s, from the writers' start%s): %s" %
              (", the disk's free room" if arguments.disk else "",
               "; the reader held the store from %.0f s to %.0f s" % (began - start, gone - start)
               if arguments.began and arguments.gone else "", ", ".join(marks)))
        if arguments.disk:
            full = [f for f in files if f[3] < 64 << 10]
            print("  the disk: free at least %.2f MiB; under 64 KiB free in %d of %d samples%s" %
                  (mib(min(f[3] for f in files)), len(full), len(files),
                   ", first %.1f s in, last %.1f s in" % (full[0][0] - start, full[-1][0] - start) if full else ""))
    Check(out, arguments.db)


def Check(out, path):
    db = sqlite3.connect(path, timeout=30)
    q = lambda sql, *a: db.execute(sql, a).fetchall()
    # Runs: present under their tag, none twice.
    stored = dict(q("SELECT id, json_extract(document, '$.systemInfo.copy') FROM runs"))
    acked = list(Lines(out, "runs-"))
    lost = [a for a in acked if stored.get(int(a[0])) != a[1]]
    tags = [t for t in stored.values() if t]
    doubled = len(tags) - len(set(tags))
    print("  runs: %d acknowledged, %d of them missing; %d stored, %d stored twice" %
          (len(acked), len(lost), len(stored), doubled))
    for a in lost[:3]:
        print("    missing: run %s (%s), acknowledged at %s" % tuple(a))
    # Messages: what each session's poster had acknowledged, in the order acknowledged.
    present = {}
    for session, tag in q("SELECT session, substr(json_extract(body, '$.LM'), 1, 40) FROM messages "
                          "WHERE kind = 'GCLog'"):
        present.setdefault(session, set()).add((tag or "").split(" ")[0])
    oldest_message = (q("SELECT MIN(received) FROM messages")[0][0] or 0) / 1000
    bysession = {}
    for session, tag, end in Lines(out, "messages-"):
        bysession.setdefault(session, []).append((tag, float(end)))
    total = bounded = missing = 0
    for session, list_ in bysession.items():
        have = present.get(session, set())
        first = next((i for i, (tag, _) in enumerate(list_) if tag in have), None)
        total += len(list_)
        if first is None:
            # None of the session's left: removed by the bounds only if all were
            # acknowledged before the oldest message stored came.
            gone = len(list_)
            if list_[-1][1] < oldest_message:
                bounded += gone
            else:
                missing += gone
            continue
        bounded += first
        missing += sum(1 for tag, _ in list_[first:] if tag not in have)
    count, size = q("SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM messages")[0]
    print("  messages: %d acknowledged: %d stored, %d removed by the store's bounds (the oldest of their session "
          "or of all), %d lost; the store holds %d messages, %.1f MiB" %
          (total, total - bounded - missing, bounded, missing, count, size / 1048576))
    # Sessions: removed by their bound only when older than the oldest kept.
    sessions = {row[0] for row in q("SELECT id FROM sessions")}
    oldest_session = (q("SELECT MIN(created) FROM sessions")[0][0] or 0) / 1000
    acked = [(s, float(end)) for s, end in Lines(out, "sessions-")]
    absent = [(s, end) for s, end in acked if s not in sessions]
    lost = [s for s, end in absent if end >= oldest_session]
    print("  sessions: %d acknowledged, %d missing (%d of them acknowledged after the oldest kept came: lost); "
          "the store holds %d" % (len(acked), len(absent), len(lost), len(sessions)))
    print("  the store's integrity check: %s; its file: %d pages of 4 KiB, %d of them free (%.1f MiB)" %
          (q("PRAGMA integrity_check")[0][0], q("PRAGMA page_count")[0][0], q("PRAGMA freelist_count")[0][0],
           q("PRAGMA freelist_count")[0][0] * 4096 / 1048576))
    Probes(out, sessions)


def Probes(out, sessions):
    """Each probe kind's answers, and the sessions they set that the store does not hold."""
    path = os.path.join(out, "probes")
    if not os.path.exists(path):
        return
    kinds = {}
    for _, kind, status, cookie, named in (line.split() for line in open(path) if line.strip()):
        k = kinds.setdefault(kind, {"codes": {}, "set": 0, "unstored": 0, "unstored200": 0, "named": 0})
        k["codes"][status] = k["codes"].get(status, 0) + 1
        if cookie != "-":
            k["set"] += 1
            if cookie not in sessions:
                k["unstored"] += 1
                k["unstored200"] += status == "200"
        k["named"] += "session" in named.split(",")
    total = 0
    for kind in ("check", "credentials", "patch", "message", "upload"):
        if kind in kinds:
            k = kinds[kind]
            total += k["unstored200"]
            print("  probes, %s: %s; a session set %d times, %d of them not stored (%d answered 200); "
                  "\"NOTSTORED\" naming the session %d times" %
                  ({"check": "first version checks", "credentials": "guest credentials", "patch": "patches",
                    "message": "message posts", "upload": "uploads"}[kind], ", ".join("%s x %d" % (c, k["codes"][c]) for c in sorted(k["codes"])), k["set"],
                   k["unstored"], k["unstored200"], k["named"]))
    print("  probes answered 200 with a session not stored: %d" % total)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    load = modes.add_parser("load")
    load.add_argument("port", type=int)
    load.add_argument("ca")
    load.add_argument("document")
    load.add_argument("out")
    load.add_argument("--service", default="127.0.0.1")
    load.add_argument("--uploaders", type=int, default=8)
    load.add_argument("--upload-rate", type=float, default=4)
    load.add_argument("--posters", type=int, default=4)
    load.add_argument("--messages", type=int, default=15)
    load.add_argument("--message-bytes", type=int, default=30 << 10)
    load.add_argument("--checks", type=int, default=1)
    load.add_argument("--check-every", type=float, default=0.5)
    posts = modes.add_parser("posts")
    posts.add_argument("port", type=int)
    posts.add_argument("ca")
    posts.add_argument("out")
    posts.add_argument("--service", default="127.0.0.1")
    posts.add_argument("--source", default="127.0.10.100")
    posts.add_argument("--posts", type=int, default=50)
    posts.add_argument("--messages", type=int, default=16)
    posts.add_argument("--kind-bytes", type=int, default=0)
    posts.add_argument("--text-bytes", type=int, default=30 << 10)
    posts.add_argument("--session", default="")
    probe = modes.add_parser("probe")
    probe.add_argument("port", type=int)
    probe.add_argument("ca")
    probe.add_argument("out")
    probe.add_argument("--document", required=True)
    probe.add_argument("--service", default="127.0.0.1")
    probe.add_argument("--count", type=int, default=5)
    views = modes.add_parser("views")
    views.add_argument("port", type=int)
    views.add_argument("ca")
    views.add_argument("out")
    views.add_argument("--pages", type=int, required=True)
    views.add_argument("--service", default="127.0.0.1")
    views.add_argument("--viewers", type=int, default=8)
    sample = modes.add_parser("sample")
    sample.add_argument("folder")
    sample.add_argument("out")
    sample.add_argument("--every", type=float, default=0.1)
    report = modes.add_parser("report")
    report.add_argument("out")
    report.add_argument("db")
    report.add_argument("--bound-mb", type=int, required=True)
    report.add_argument("--began", type=float, default=0)
    report.add_argument("--gone", type=float, default=0)
    report.add_argument("--phase", action="append", default=[])
    report.add_argument("--disk", action="store_true")
    arguments = parser.parse_args()
    {"load": Load, "posts": Posts, "probe": Probe, "views": Views, "sample": Sample,
     "report": Report}[arguments.mode](arguments)


if __name__ == "__main__":
    sys.exit(main())
