"""The processes of a test's child, from /proc: its children, whether one still runs, polling for a state."""
import time
from pathlib import Path


def _stat(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return fields[0], int(fields[1])


def children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            stat = _stat(entry.name)
            if stat and stat[1] == pid:
                found.append(int(entry.name))
    return found


def descendants(pid):
    found, todo = set(), [pid]
    while todo:
        for child in children(todo.pop()):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def running(pid):
    """Whether the process is there and not a zombie waiting to be reaped."""
    stat = _stat(pid)
    return stat is not None and stat[0] != "Z"


def command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def spawned_workers(pid):
    """The children of a process that multiprocessing's spawn start method started to run work."""
    return [child for child in children(pid) if b"spawn_main" in command_line(child)]


def wait_until(condition, timeout=120, what="the condition"):
    """Polls until condition() gives something true, and returns it; fails after a generous deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.005)
