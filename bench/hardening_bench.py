#!/usr/bin/python3
"""Hardening figures of the service, measured black-box on 127.0.0.1.

Four phases, each on a fresh work root:
  kills    SIGKILL of the service at random moments while reviews are saved, moments added,
           montages and reels rendered, videos uploaded and analysed and jobs deleted; then a
           start on the same work root: acknowledged work lost, deleted jobs back, hidden files
           and orphan folders left, ffmpeg/ffprobe children of the killed service still alive.
  race     a job's DELETE fired at the same moment as four moment adds, keeps or review saves:
           deleted jobs whose files are back on disk, and listed again after a restart.
  renders  many draft renders started at once: peak ffmpeg children, peak RSS.
  bodies   large bodies refused, as a client that writes the whole body before reading sees it.

Prints `name: value` lines and a summary table; exits 0 once it has printed, non-zero only
when it could not run. Environment: BUILD_DIR (default ./build), KILLS (30), ROUNDS (100),
RENDERS (16), QUICK=1 (a one-minute smoke run), SEED, PHASES (e.g. "kills,bodies"),
TROVIK_MAX_RENDERS (passed through to the service).
"""

import http.client
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
QUICK = os.environ.get("QUICK", "") not in ("", "0")
KILLS = int(os.environ.get("KILLS", "4" if QUICK else "30"))
ROUNDS = int(os.environ.get("ROUNDS", "8" if QUICK else "100"))
RENDERS = int(os.environ.get("RENDERS", "4" if QUICK else "16"))
PHASES = [p.strip() for p in os.environ.get("PHASES", "kills,race,renders,bodies").split(",") if p.strip()]
SEED = int(os.environ.get("SEED", str(int(time.time()))))
SERVER = os.path.join(BUILD, "desktop_server")
CLIP_MAKER = os.path.join(BUILD, "make_gameplay_clip")
MODEL = os.path.join(ROOT, "public", "models", "bgmi-killfeed.onnx")
JOB_MARKER = ".trovik-job"
CLIP_SECONDS = 16.0
PAGE = os.sysconf("SC_PAGE_SIZE")
HEX32 = re.compile(r"^[0-9a-f]{32}$")

FIGURES = []  # (name, value, what a mended service shows)


def figure(name, value, mended=""):
    FIGURES.append((name, value, mended))
    print(f"{name}: {value}", flush=True)


def note(text):
    print(f"  ({text})", flush=True)


class CannotRun(Exception):
    pass


# ---- processes -----------------------------------------------------------------------------

def proc_stat(pid):
    """(comm, state, ppid, pgid, starttime) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    head, _, tail = text.rpartition(")")
    comm = head.partition("(")[2]
    fields = tail.split()
    try:
        return comm, fields[0], int(fields[1]), int(fields[2]), int(fields[19])
    except (IndexError, ValueError):
        return None


def group_members(pgid):
    """Live processes of a process group: {pid: (comm, state, ppid, starttime)}."""
    members = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        st = proc_stat(int(name))
        if st and st[3] == pgid and st[1] not in ("Z", "X"):
            members[int(name)] = (st[0], st[1], st[2], st[4])
    return members


def media_children(parent):
    """ffmpeg/ffprobe children of a process: {pid: starttime}."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st and st[2] == parent and is_media_child(st[0]) and st[1] not in ("Z", "X"):
                found[int(name)] = st[4]
    return found


def still_alive(pid, starttime):
    st = proc_stat(pid)
    return bool(st) and st[4] == starttime and st[1] not in ("Z", "X") and is_media_child(st[0])


def descendants(root):
    """A process and every process below it, by parent links: {pid: (comm, ppid)}."""
    table, kids = {}, {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st and st[1] not in ("Z", "X"):
                table[int(name)] = (st[0], st[2])
                kids.setdefault(st[2], []).append(int(name))
    found, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        if pid in table and pid not in found:
            found[pid] = table[pid]
            frontier.extend(kids.get(pid, []))
    return found


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return 0


def is_media_child(comm):
    return comm in ("ffmpeg", "ffprobe")


class Service:
    """One desktop_server in a process group of its own (its ffmpeg children share it)."""

    started_groups = []  # every group this bench made, for the final sweep

    def __init__(self, work_root, log_dir, token=None):
        self.work_root = work_root
        self.log_dir = log_dir
        self.token = token
        self.proc = None
        self.port = None
        self.starts = 0
        self.log_path = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, timeout=30.0):
        env = dict(os.environ)
        env.pop("TROVIK_LOCAL_API_TOKEN", None)
        if self.token:
            env["TROVIK_LOCAL_API_TOKEN"] = self.token
        env["TROVIK_WORK_ROOT"] = self.work_root
        env["TROVIK_MODEL_PATH"] = MODEL
        self.starts += 1
        self.log_path = os.path.join(self.log_dir, f"server-{os.path.basename(self.work_root)}-{self.starts}.log")
        log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen([SERVER, "--port", "0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log, env=env, start_new_session=True)
        finally:
            log.close()
        Service.started_groups.append(self.proc.pid)
        deadline = time.monotonic() + timeout
        self.port = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise CannotRun(f"the service ended at start (status {self.proc.returncode}): {self.log_text()[-500:]}")
            m = re.search(r"running on http://127\.0\.0\.1:(\d+)", self.log_text())
            if m:
                self.port = int(m.group(1))
                try:
                    if call(self.port, "GET", "/health", timeout=2)[0] == 200:
                        return
                except (OSError, http.client.HTTPException):
                    pass
            time.sleep(0.05)
        raise CannotRun(f"the service did not come up within {timeout:.0f} s")

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def kill(self):
        """SIGKILL of the service alone; its children are left as a crash leaves them."""
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            end_group(self.proc.pid)

    def call(self, method, path, body=None, **kw):
        kw.setdefault("token", self.token)
        return call(self.port, method, path, body, **kw)


def end_group(pgid):
    """SIGKILL to the members of one of this bench's groups, by pid, then a short wait."""
    for pid, (comm, _state, _ppid, _start) in group_members(pgid).items():
        if is_media_child(comm) or comm == "desktop_server":
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    deadline = time.monotonic() + 3
    while group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.05)


# ---- HTTP ----------------------------------------------------------------------------------

def call(port, method, path, body=None, headers=None, timeout=30.0, token=None):
    """One request on its own connection: (status, document or bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        hdrs = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if token:
            hdrs["x-local-app-token"] = token
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        data = r.read()
        if (r.getheader("Content-Type") or "").startswith("application/json"):
            try:
                return r.status, json.loads(data)
            except ValueError:
                pass
        return r.status, data
    finally:
        conn.close()


def restore_document(clip, others=0):
    cands = [{"id": "event-001", "time": 3.0, "score": 0.9, "reason": "knock"},
             {"id": "event-002", "time": 10.0, "score": 0.8, "reason": "elimination"}]
    kept_apart = [{"id": "event-%03d" % (3 + i), "time": 5.0 + 0.5 * i, "score": 0.7, "reason": "knock"}
                  for i in range(others)]
    result = {"duration": CLIP_SECONDS, "fps": 30.0, "width": 640, "height": 360, "candidates": cands,
              "others": kept_apart, "audio_peaks": [], "stats": {"others": others}}
    return {"source_path": clip, "ign": "Player", "result": result}


def restore(svc, clip, others=0):
    status, doc = svc.call("POST", "/api/highlights/restore", restore_document(clip, others))
    if status != 200 or not isinstance(doc, dict):
        raise CannotRun(f"restore answered {status}: {doc!r}"[:300])
    return doc["job_id"]


MONTAGE_CLIPS = [{"id": "event-001", "start": 1.0, "end": 6.0}, {"id": "event-002", "start": 8.0, "end": 13.0}]


def listed_jobs(svc):
    status, doc = svc.call("GET", "/api/highlights")
    if status != 200:
        raise CannotRun(f"the job list answered {status}")
    return {j["job_id"] for j in doc["jobs"]}


def job_dirs(work_root):
    try:
        return {n for n in os.listdir(work_root) if HEX32.match(n) and os.path.isdir(os.path.join(work_root, n))}
    except OSError:
        return set()


def hidden_files(job_dir):
    """Names starting with '.' below a job folder (its montage folders included), but the marker."""
    found = []
    for base, dirs, files in os.walk(job_dir):
        for name in dirs + files:
            if name.startswith(".") and not (name == JOB_MARKER and base == job_dir):
                found.append(os.path.join(base, name))
    return found


# ---- 1. kills during work, then starts -----------------------------------------------------

class Ledger:
    """What the service acknowledged, and what was deleted."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reviews = {}      # job -> highest revision answered 200
        self.review_saves = 0
        self.moments = {}      # job -> set of candidate ids answered 200
        self.montages = {}     # job -> set of montage ids seen "done"
        self.deleted = set()   # jobs whose DELETE answered "deleted"
        self.requests = {}     # kind -> answered 2xx ("kind!": answered otherwise)
        self.failed = {}       # kind -> connection errors (the kill)

    def count(self, kind, status=None):
        """An answer's status, or None for a request the kill cut off."""
        with self.lock:
            if status is None:
                self.failed[kind] = self.failed.get(kind, 0) + 1
            else:
                key = kind if 200 <= status < 300 else kind + "!"
                self.requests[key] = self.requests.get(key, 0) + 1


def kill_round_workers(port, stop, rng, ledger, clip, clip_bytes, old_jobs, to_delete,
                       review_job, moment_job, render_job, reel_job):
    """The threads of one round, each looping on its kind of work until stop or the kill."""

    def guarded(kind, fn):
        def run():
            try:
                deadline = time.monotonic() + 20
                while not stop.is_set() and time.monotonic() < deadline:
                    fn()
            except (OSError, http.client.HTTPException):
                ledger.count(kind)
        return threading.Thread(target=run, daemon=True)

    rev = [0]  # the review revision last answered

    def save_review():
        status, doc = call(port, "PUT", f"/api/highlights/{review_job}/review",
                           {"revision": rev[0], "review": {"decisions": {"event-001": "keep"},
                                                           "note": f"save {rev[0] + 1}"}}, timeout=10)
        ledger.count("review", status)
        if status == 200:
            rev[0] = doc["revision"]
            with ledger.lock:
                ledger.reviews[review_job] = rev[0]
                ledger.review_saves += 1
        elif status == 409:
            rev[0] = doc["current"]["revision"]

    def add_moment():
        status, doc = call(port, "POST", f"/api/highlights/{moment_job}/moments",
                           {"time": round(rng.uniform(0.5, CLIP_SECONDS - 0.5), 2)}, timeout=10)
        ledger.count("moment", status)
        if status == 404:  # deleted meanwhile
            stop.wait(5)
        if status == 200:
            with ledger.lock:
                ledger.moments.setdefault(moment_job, set()).add(doc["id"])

    def render_until_done(job, path, body):
        status, doc = call(port, "POST", f"/api/highlights/{job}{path}", body, timeout=10)
        ledger.count(path.strip("/"), status)
        if status != 200:
            time.sleep(0.05)
            return
        montage_id = doc["montage_id"]
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            status, view = call(port, "GET", f"/api/highlights/{job}/montage", timeout=10)
            if status == 200 and view.get("montage_id") == montage_id and view.get("status") != "processing":
                if view.get("status") == "done":
                    with ledger.lock:
                        ledger.montages.setdefault(job, set()).add(montage_id)
                return
            time.sleep(0.05)

    def render():
        draft = rng.random() < 0.5
        render_until_done(render_job, "/montage",
                          {"title": "bench", "clips": MONTAGE_CLIPS,
                           "settings": {"draft": draft, "quality": "small", "transition": "crossfade"}})

    def reel():
        render_until_done(reel_job, "/reel", {"threshold": 0.0})

    def upload():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.putrequest("POST", "/api/highlights/analyze?ign=Player&filename=match.mp4")
            conn.putheader("Content-Length", str(len(clip_bytes)))
            conn.putheader("Content-Type", "application/octet-stream")
            conn.endheaders()
            # Spread over up to 2.5 s, so that about half the kills land inside an upload.
            step = 64 * 1024
            pause = rng.uniform(0.2, 2.5) / max(1, len(clip_bytes) // step)
            for i in range(0, len(clip_bytes), step):
                conn.send(clip_bytes[i:i + step])
                time.sleep(pause)
            r = conn.getresponse()
            r.read()
            ledger.count("upload", r.status)
        finally:
            conn.close()
        # One analysis of an upload per round is enough work for the children.
        stop.wait(5)

    def analyse():
        status, _ = call(port, "POST", "/api/highlights/analyze-path", {"source_path": clip, "ign": "Player"},
                         timeout=10)
        ledger.count("analyze-path", status)
        stop.wait(5)

    pending = list(to_delete)

    def delete():
        if not pending:
            stop.wait(5)
            return
        job = pending.pop()
        time.sleep(rng.uniform(0.0, 0.5))
        status, doc = call(port, "DELETE", f"/api/highlights/{job}", timeout=10)
        ledger.count("delete", status)
        if status == 200 and isinstance(doc, dict) and doc.get("status") == "deleted":
            with ledger.lock:
                ledger.deleted.add(job)
            if job in old_jobs:
                old_jobs.remove(job)

    return [guarded("review", save_review), guarded("moment", add_moment), guarded("montage", render),
            guarded("reel", reel), guarded("upload", upload), guarded("analyze-path", analyse),
            guarded("delete", delete)]


def kills_phase(tmp, clip, clip_bytes):
    rng = random.Random(SEED)
    work = os.path.join(tmp, "kills")
    svc = Service(work, tmp)
    ledger = Ledger()
    seen_hidden, seen_orphan_montages, seen_orphan_jobs, seen_back = set(), set(), set(), set()
    lost_reviews = lost_moments = lost_montages = 0
    lost_review_items, lost_moment_items, lost_montage_items = set(), set(), set()
    children_alive = children_seen = 0
    old_jobs = []  # finished jobs from earlier rounds, candidates for a delete
    svc.start()
    try:
        for round_no in range(KILLS):
            # Half the work goes to jobs taken back at an earlier start, half to new ones.
            to_delete = rng.sample(old_jobs, min(len(old_jobs), 2))
            spare = [j for j in old_jobs if j not in to_delete]
            rng.shuffle(spare)
            review_job, moment_job, render_job, reel_job = [
                spare.pop() if spare and rng.random() < 0.5 else restore(svc, clip) for _ in range(4)]
            # Now and then the job whose moments are being added is deleted too, in the middle of it.
            if rng.random() < 0.3:
                to_delete.insert(0, moment_job)
            stop = threading.Event()
            workers = kill_round_workers(svc.port, stop, rng, ledger, clip, clip_bytes, old_jobs, to_delete,
                                         review_job, moment_job, render_job, reel_job)
            # The service's children as they come and go (also those put in a group of their own).
            recorded = {}
            sampling = threading.Event()

            def sample_children():
                while not sampling.is_set():
                    recorded.update(media_children(svc.pid))
                    sampling.wait(0.05)

            sampler = threading.Thread(target=sample_children, daemon=True)
            sampler.start()
            for w in workers:
                w.start()
            time.sleep(rng.uniform(0.3, 3.0))
            sampling.set()
            sampler.join(timeout=5)
            recorded.update(media_children(svc.pid))
            at_kill = {p: v for p, v in recorded.items() if still_alive(p, v)}
            svc.kill()
            stop.set()
            children_seen += len(at_kill)
            time.sleep(2.0)
            alive = {p for p, v in recorded.items() if still_alive(p, v)}
            alive |= {p for p, v in group_members(svc.pid).items() if is_media_child(v[0])}
            children_alive += len(alive)
            # The survivors go before the next start.
            for p in alive:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            end_group(svc.pid)
            for w in workers:
                w.join(timeout=15)
            old_jobs.extend(j for j in (review_job, moment_job, render_job, reel_job)
                            if j not in old_jobs and j not in ledger.deleted)
            svc.start()

            # What the service answered for must be there again.
            listed = listed_jobs(svc)
            for job, revision in list(ledger.reviews.items()):
                if job in ledger.deleted:
                    continue
                got = -1
                if job in listed:
                    status, doc = svc.call("GET", f"/api/highlights/{job}/review")
                    got = doc["revision"] if status == 200 else -1
                if got < revision and (job, revision) not in lost_review_items:
                    lost_review_items.add((job, revision))
                    lost_reviews += 1
            for job, ids in list(ledger.moments.items()):
                if job in ledger.deleted:
                    continue
                have = set()
                if job in listed:
                    status, doc = svc.call("GET", f"/api/highlights/{job}")
                    if status == 200 and isinstance(doc.get("result"), dict):
                        have = {c.get("id") for c in doc["result"].get("candidates", [])}
                for mid in ids - have:
                    if (job, mid) not in lost_moment_items:
                        lost_moment_items.add((job, mid))
                        lost_moments += 1
            listed_montages = {}
            for job in listed:
                status, doc = svc.call("GET", f"/api/highlights/{job}/montages")
                if status == 200:
                    listed_montages[job] = {m["montage_id"] for m in doc["montages"] if m.get("status") == "done"}
            for job, ids in list(ledger.montages.items()):
                if job in ledger.deleted:
                    continue
                for mid in ids - listed_montages.get(job, set()):
                    if (job, mid) not in lost_montage_items:
                        lost_montage_items.add((job, mid))
                        lost_montages += 1
            on_disk = job_dirs(work)
            for job in ledger.deleted:
                if job in listed or job in on_disk:
                    seen_back.add(job)
            for job in on_disk:
                job_dir = os.path.join(work, job)
                seen_hidden.update(hidden_files(job_dir))
                if job not in listed:
                    seen_orphan_jobs.add(job)
                    continue
                try:
                    folders = os.listdir(os.path.join(job_dir, "montage"))
                except OSError:
                    folders = []
                for folder in folders:
                    if folder not in listed_montages.get(job, set()):
                        seen_orphan_montages.add(os.path.join(job, folder))
            if (round_no + 1) % 10 == 0 or round_no + 1 == KILLS:
                note(f"kill {round_no + 1} of {KILLS}: {len(listed)} jobs listed")
    finally:
        svc.stop()

    acked = ledger.review_saves + sum(len(v) for v in ledger.moments.values()) + \
        sum(len(v) for v in ledger.montages.values())
    figure("kills_rounds", KILLS)
    figure("kills_requests_answered_2xx", " ".join(f"{k}={v}" for k, v in sorted(ledger.requests.items())
                                                   if not k.endswith("!")))
    refused = " ".join(f"{k[:-1]}={v}" for k, v in sorted(ledger.requests.items()) if k.endswith("!"))
    figure("kills_requests_refused", refused or "none")
    figure("kills_requests_cut_by_the_kill", " ".join(f"{k}={v}" for k, v in sorted(ledger.failed.items())) or "none")
    figure("kills_acknowledged", f"{acked} (review saves {ledger.review_saves}, moments "
           f"{sum(len(v) for v in ledger.moments.values())}, montages done {sum(len(v) for v in ledger.montages.values())})")
    figure("kills_lost_review_saves", lost_reviews, "0")
    figure("kills_lost_moments", lost_moments, "0")
    figure("kills_lost_montages", lost_montages, "0")
    figure("kills_acknowledged_work_lost", lost_reviews + lost_moments + lost_montages, "0")
    figure("kills_deleted_jobs", len(ledger.deleted))
    figure("kills_deleted_jobs_back", len(seen_back), "0")
    figure("kills_hidden_files", len(seen_hidden), "0")
    for path in sorted(seen_hidden)[:3]:
        note("e.g. " + os.path.relpath(path, work))
    figure("kills_orphan_montage_folders", len(seen_orphan_montages), "0")
    figure("kills_orphan_job_folders", len(seen_orphan_jobs), "0")
    figure("kills_media_children_at_kill", children_seen)
    figure("kills_media_children_alive_2s_after", children_alive, "0")


# ---- 2. the delete race ---------------------------------------------------------------------

def race_phase(tmp, clip):
    rng = random.Random(SEED + 1)
    work = os.path.join(tmp, "race")
    svc = Service(work, tmp)
    svc.start()
    kinds = ("moments", "keeps", "reviews")
    back = {k: 0 for k in kinds}
    deleted = {k: set() for k in kinds}
    not_deleted = {k: 0 for k in kinds}
    accepted = {k: 0 for k in kinds}
    try:
        for kind in kinds:
            for _ in range(ROUNDS):
                job = restore(svc, clip, others=4)
                barrier = threading.Barrier(5, timeout=10)
                answers = [None] * 5

                def requester(i):
                    if kind == "moments":
                        method, path, body = "POST", f"/api/highlights/{job}/moments", {"time": 1.0 + i}
                    elif kind == "keeps":
                        method, path, body = "POST", f"/api/highlights/{job}/others/event-{3 + i:03d}/keep", None
                    else:
                        method, path, body = "PUT", f"/api/highlights/{job}/review", \
                            {"revision": 0, "review": {"decisions": {"event-001": "keep"}, "tab": i}}
                    fire(i, method, path, body)

                def deleter():
                    fire(4, "DELETE", f"/api/highlights/{job}", None, jitter=rng.uniform(0.0, 0.004))

                def fire(i, method, path, body, jitter=0.0):
                    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=15)
                    try:
                        conn.connect()
                        data = json.dumps(body).encode() if body is not None else None
                        hdrs = {"Content-Type": "application/json"} if data is not None else {}
                        barrier.wait()
                        if jitter:
                            time.sleep(jitter)
                        conn.request(method, path, body=data, headers=hdrs)
                        r = conn.getresponse()
                        text = r.read()
                        try:
                            answers[i] = (r.status, json.loads(text))
                        except ValueError:
                            answers[i] = (r.status, None)
                    except (OSError, http.client.HTTPException, threading.BrokenBarrierError) as e:
                        answers[i] = (type(e).__name__, None)
                    finally:
                        conn.close()

                threads = [threading.Thread(target=requester, args=(i,), daemon=True) for i in range(4)]
                threads.append(threading.Thread(target=deleter, daemon=True))
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=20)
                accepted[kind] += sum(1 for a in answers[:4] if a and a[0] == 200)
                status, doc = answers[4] or (None, None)
                if status != 200 or not isinstance(doc, dict) or doc.get("status") != "deleted":
                    not_deleted[kind] += 1
                    continue
                deleted[kind].add(job)
                time.sleep(0.5)
                job_dir = os.path.join(work, job)
                if any(os.path.lexists(p) for p in
                       (job_dir, os.path.join(job_dir, "analysis.json"), os.path.join(job_dir, JOB_MARKER))):
                    back[kind] += 1
        svc.stop()
        svc.start()
        listed = listed_jobs(svc)
    finally:
        svc.stop()
    figure("race_rounds", f"{ROUNDS} per kind")
    for kind in kinds:
        figure(f"race_{kind}_back", back[kind], "0")
        figure(f"race_{kind}_listed_after_restart", len(deleted[kind] & listed), "0")
        figure(f"race_{kind}_requests_answered_200", f"{accepted[kind]} of {4 * ROUNDS}")
        if not_deleted[kind]:
            figure(f"race_{kind}_delete_not_deleted", not_deleted[kind])


# ---- 3. renders at once ---------------------------------------------------------------------

def renders_phase(tmp, clip):
    work = os.path.join(tmp, "renders")
    svc = Service(work, tmp)
    svc.start()
    peak_children = peak_rss = peak_own = 0
    limit_env = os.environ.get("TROVIK_MAX_RENDERS", "")
    statuses = {}
    phases_seen = set()
    try:
        health = svc.call("GET", "/health")[1]
        health_extra = {k: v for k, v in health.items() if k != "status"} if isinstance(health, dict) else {}
        jobs = [restore(svc, clip) for _ in range(RENDERS)]
        barrier = threading.Barrier(len(jobs), timeout=20)
        started = {}

        def start(job):
            body = {"title": "bench", "clips": MONTAGE_CLIPS, "settings": {"draft": True}}
            try:
                barrier.wait()
                started[job] = call(svc.port, "POST", f"/api/highlights/{job}/montage", body, timeout=30)
            except (OSError, http.client.HTTPException, threading.BrokenBarrierError) as e:
                started[job] = (type(e).__name__, None)

        t0 = time.monotonic()
        threads = [threading.Thread(target=start, args=(j,), daemon=True) for j in jobs]
        for t in threads:
            t.start()
        done_sampling = threading.Event()

        def sample():
            nonlocal peak_children, peak_rss, peak_own
            while not done_sampling.is_set():
                members = descendants(svc.pid)
                children = sum(1 for p, v in members.items() if v[0] == "ffmpeg" and v[1] == svc.pid)
                total = sum(rss_bytes(p) for p in members)
                peak_children = max(peak_children, children)
                peak_rss = max(peak_rss, total)
                peak_own = max(peak_own, rss_bytes(svc.pid))
                done_sampling.wait(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        for t in threads:
            t.join(timeout=40)
        deadline = t0 + (90 if QUICK else 400)
        running = [j for j in jobs if started.get(j, (None,))[0] == 200]
        while running and time.monotonic() < deadline:
            still = []
            for job in running:
                status, view = svc.call("GET", f"/api/highlights/{job}/montage", timeout=10)
                state = view.get("status") if status == 200 and isinstance(view, dict) else f"http {status}"
                if isinstance(view, dict) and view.get("phase"):
                    phases_seen.add(str(view["phase"]))
                if state in ("processing", "queued"):
                    still.append(job)
                else:
                    statuses[job] = state
            running = still
            time.sleep(0.2)
        wall = time.monotonic() - t0
        done_sampling.set()
        sampler.join(timeout=5)
        for job in running:
            statuses[job] = "unfinished"
        for job in jobs:
            if started.get(job, (None,))[0] != 200:
                statuses[job] = f"start {started.get(job, ('none',))[0]}"
        log = svc.log_text()
    finally:
        svc.stop()
    counts = {}
    for s in statuses.values():
        counts[s] = counts.get(s, 0) + 1
    reported = [line.split("INFO", 1)[-1].strip() for line in log.splitlines()
                if re.search(r"render", line, re.I) and not re.search(r"montage (started|done|failed|cancelled)", line)
                and re.search(r"at (a|one) time|at once|limit|MAX_RENDERS|in line|queue", line, re.I)]
    waiting = sorted(p for p in phases_seen if re.search(r"queue|wait|line|turn", p, re.I))
    figure("renders_started_at_once", RENDERS)
    figure("renders_outcome", " ".join(f"{k}={v}" for k, v in sorted(counts.items())) + f" in {wall:.1f} s")
    figure("renders_peak_ffmpeg_children", peak_children)
    figure("renders_peak_rss_mb", f"{peak_rss / 2**20:.0f} (the service alone {peak_own / 2**20:.0f})")
    figure("renders_max_renders_env", limit_env or "unset")
    said = reported[:1] + waiting[:1] + ([json.dumps(health_extra)] if health_extra else [])
    figure("renders_limit_reported", "; ".join(said)[:200] if said else "none")


# ---- 4. large bodies, written whole before the answer is read -------------------------------

BODY_BYTES = 60 * 2**20


def write_first(port, method, path, headers, body, declared=None):
    """What a client that writes its whole body before reading gets: the status or the exception."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    t0 = time.monotonic()
    try:
        conn.putrequest(method, path)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(declared if declared is not None else len(body)))
        conn.endheaders()
        conn.send(body)
        r = conn.getresponse()
        r.read()
        return str(r.status), time.monotonic() - t0
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, time.monotonic() - t0
    finally:
        conn.close()


def bodies_phase(tmp):
    work = os.path.join(tmp, "bodies")
    token = secrets.token_hex(16)
    svc = Service(work, tmp, token=token)
    svc.start()
    tries = 1 if QUICK else 3
    body = memoryview(b'{"source_path": "' + b"x" * BODY_BYTES + b'"}')
    upload = memoryview(b"\0" * BODY_BYTES)
    json_type = {"Content-Type": "application/json"}
    with_token = {"x-local-app-token": token}
    cases = [
        ("body_restore_60mb", "413", "/api/highlights/restore", {**json_type, **with_token}, body, None),
        ("body_no_token_60mb", "401", "/api/highlights/restore", json_type, body, None),
        ("body_upload_over_cap", "413", "/api/highlights/analyze?ign=Player&filename=match.mp4",
         {"Content-Type": "video/mp4", **with_token}, upload, 60 * 2**30),
        ("body_wrong_content_type_60mb", "415", "/api/highlights/restore",
         {"Content-Type": "text/plain", **with_token}, body, None),
        ("body_gzip_60mb", "415", "/api/highlights/restore",
         {**json_type, "Content-Encoding": "gzip", **with_token}, body, None),
    ]
    try:
        for name, expected, path, headers, data, declared in cases:
            got = []
            for _ in range(tries):
                if svc.proc.poll() is not None:
                    svc.start()
                outcome, seconds = write_first(svc.port, "POST", path, headers, data, declared)
                got.append(f"{outcome} ({seconds:.1f} s)")
            figure(name, ", ".join(got), expected)
    finally:
        svc.stop()


# ---- the run --------------------------------------------------------------------------------

def main():
    for path in (SERVER, CLIP_MAKER):
        if not os.access(path, os.X_OK):
            print(f"hardening_bench: {path} is missing (build it, or set BUILD_DIR)", file=sys.stderr)
            return 2
    # Stopped from outside, the run still ends its services and removes its folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    tmp = tempfile.mkdtemp(prefix="trovik-hardening-")
    started = time.monotonic()
    try:
        clip = os.path.join(tmp, "match.mp4")
        made = subprocess.run([CLIP_MAKER, clip, "--size", "640x360", "--duration", str(int(CLIP_SECONDS)),
                               "--event", "3:knock", "--event", "10:elimination"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if made.returncode != 0:
            raise CannotRun("make_gameplay_clip failed: " + made.stderr.decode("utf-8", "replace")[-300:])
        with open(clip, "rb") as f:
            clip_bytes = f.read()
        print(f"machine: {os.cpu_count()} cores, load {' '.join(open('/proc/loadavg').read().split()[:3])}; "
              f"build {BUILD}; seed {SEED}; {'QUICK ' if QUICK else ''}phases {','.join(PHASES)}", flush=True)
        if "kills" in PHASES:
            kills_phase(tmp, clip, clip_bytes)
        if "race" in PHASES:
            race_phase(tmp, clip)
        if "renders" in PHASES:
            renders_phase(tmp, clip)
        if "bodies" in PHASES:
            bodies_phase(tmp)
    except CannotRun as e:
        print(f"hardening_bench: cannot run: {e}", file=sys.stderr)
        return 1
    finally:
        for pgid in Service.started_groups:
            end_group(pgid)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"\nsummary ({time.monotonic() - started:.0f} s)")
    width = max(len(n) for n, _, _ in FIGURES) if FIGURES else 10
    print(f"  {'figure':<{width}}  {'mended':<8}  value")
    for name, value, mended in FIGURES:
        print(f"  {name:<{width}}  {mended or '-':<8}  {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
