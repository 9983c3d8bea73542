"""What the whole-machine tests share: starting scripts/run on a data folder, finding its processes, waiting,
and the web server and logs as a user sees them."""
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request

HTTP = "http://127.0.0.1:8080"
START = time.monotonic()
READY_LIMIT = 120  # seconds from scripts/run to "Machine ready"
DONE_LIMIT = 150  # seconds from "Machine ready" to the end of the start-up sequence


class Failure(Exception):
    pass


def step(text):
    print("%7.1f s  %s" % (time.monotonic() - START, text), flush=True)


def eventually(what, test, limit, every=0.25):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(every)
    raise Failure("within %d s: %s" % (limit, what))


def alive(run, test):
    """test as a poll for eventually that fails at once when scripts/run has ended."""
    def poll():
        if run.poll() is not None:
            raise Failure("scripts/run ended with %s" % run.returncode)
        return test()
    return poll


def check_log(text, sequence, never):
    """The log text holds the lines of sequence in that order and none of never."""
    at, before = 0, None
    for line in sequence:
        found = text.find(line, at)
        if found < 0:
            raise Failure("the log lacks \"%s\"%s" % (line, " after \"%s\"" % before if before else ""))
        at, before = found, line
    for line in never:
        if line in text:
            row = next(r for r in text.splitlines() if line in r)
            raise Failure("the log holds: %s" % row.strip())


def get(path, timeout=5):
    try:
        with urllib.request.urlopen(HTTP + path, timeout=timeout) as r:
            return r.read().decode("utf-8", "replace")
    except OSError:
        return None


def descendants(pid):
    """Every process below pid, from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def exe_of(pid):
    try:
        # A program rebuilt while it runs reads "NAME (deleted)".
        return os.path.basename(os.readlink("/proc/%d/exe" % pid)).removesuffix(" (deleted)")
    except OSError:
        return ""


def controller_pid(run):
    pids = [p for p in descendants(run.pid) if exe_of(p) == "ORUfw64"]
    return pids[0] if pids else None


def log_text(data):
    text = ""
    logs = os.path.join(data, "Logs")
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            text += f.read()
    return text


# The simulated drives' saved dictionaries: the gateway simulators keep them in the data folder (gateway<n>.sim).
DEVICES = re.compile(r"^gateway\d+\.sim$")


def keep_devices(data, folder):
    """Copies the simulated drives' saved dictionaries of data to folder (made anew), for another run to start
    with drives already configured."""
    partial = folder + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    for name in os.listdir(data):
        if DEVICES.match(name):
            shutil.copy2(os.path.join(data, name), partial)
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(partial, folder)


def take_devices(folder, data):
    """Puts the drives' saved dictionaries that keep_devices left in folder into the fresh data folder; the number
    of files taken (none when folder holds none)."""
    names = [n for n in os.listdir(folder) if DEVICES.match(n)] if os.path.isdir(folder) else []
    for name in names:
        shutil.copy2(os.path.join(folder, name), data)
    return len(names)


def start_run(source, build, data, log, model="-minitessa", extra_env=None):
    """scripts/run on an existing build and the data folder, headless, in a session of its own."""
    env = dict(os.environ, QV_SKIP_BUILD="1", BUILD_DIR=build, QV_DATA_DIR=data, **(extra_env or {}))
    env.pop("DISPLAY", None)
    return subprocess.Popen([os.path.join(source, "scripts/run"), "--model=" + model], env=env, stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)


def stop_run(run, limit):
    """SIGTERM to scripts/run: it must end within limit seconds with exit code 0 and leave no process. Returns the
    seconds it took."""
    sent = time.monotonic()
    run.send_signal(signal.SIGTERM)
    try:
        code = run.wait(limit)
    except subprocess.TimeoutExpired:
        raise Failure("scripts/run still running %d s after SIGTERM" % limit)
    left = descendants(run.pid)
    if code != 0:
        raise Failure("scripts/run ended with %d" % code)
    if left:
        raise Failure("left running: %s" % [exe_of(p) for p in left])
    return time.monotonic() - sent


def stop_for_report(run):
    """After a failure: a stop that lets the controller write its log out, for the report."""
    run.send_signal(signal.SIGTERM)
    try:
        run.wait(30)
    except subprocess.TimeoutExpired:
        pass


def report_failure(run, data, failure):
    """The failure, then the controller's last log lines once a stop has let it write them out."""
    print("FAILED:", failure, flush=True)
    stop_for_report(run)
    print("--- log (last lines) ---")
    print("\n".join(log_text(data).splitlines()[-60:]))


def end_run(run, out, path):
    """Whatever of the run is left ended, its output file closed and its tail printed."""
    kill_all(run)
    out.close()
    with open(path, errors="replace") as f:
        print("--- scripts/run output ---")
        print(f.read()[-2000:])


def kill_all(run):
    """Whatever of the run is left, ended at once."""
    left = descendants(run.pid)
    if run.poll() is None:
        try:
            os.killpg(run.pid, signal.SIGKILL)
        except OSError:
            pass
    for p in left:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    run.wait()
