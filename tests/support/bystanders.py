"""What the suite must leave as it found it: the user's own home and /tmp.

    bystanders.py record STATE ENVROOT FOLDER...
    bystanders.py compare STATE ENVROOT

record (before the tests) notes the names at the top of the real home, every entry under
~/.config with its content's hash, and the suite's kind of names in /tmp that the user owns; it then makes
ENVROOT (a folder of the user's only, mode 0700) afresh with each test's FOLDER holding
home/ (with .config, .local/share, .cache), runtime/ and tmp/, and libraries/ for the
copies of the stand-in libraries. compare (after the tests) fails on any process of this
run still alive (one whose environment, working folder or command line points into ENVROOT,
or whose program lies in this build tree, the folder of STATE; only this user's, never
signalled), naming the test that started it, and on anything left in a test's tmp/; it
removes ENVROOT, then fails on any change to what record noted. It only reads the real home. Another run of the suite by the same user (a second clone) may be
under way at the same time: its own folder in /tmp is left to it, and while one is under
way a new name of the suite's kind in /tmp cannot be told to be this run's, so it is
named but not counted. Standard library only."""
import hashlib
import json
import os
import pwd
import shutil
import stat
import sys
import time

# Names that the suite's own temporary folders take, when a path of the code or a test
# does not follow TMPDIR.
SUITE_PREFIXES = ("tst_", "fuzz", "examws-", "qt_temp")
ENV_ROOT_PREFIX = "examws-tests-"


def real_home():
    return os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir


def describe(path):
    """Kind, mode and content of one entry, without following a link."""
    try:
        st = os.lstat(path)
    except OSError as e:
        return "unreadable: %s" % e.strerror
    mode = stat.S_IMODE(st.st_mode)
    if stat.S_ISLNK(st.st_mode):
        return "link %o -> %s" % (mode, os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return "folder %o" % mode
    if not stat.S_ISREG(st.st_mode):
        return "other %o" % mode
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError as e:
        return "file %o unreadable: %s" % (mode, e.strerror)
    return "file %o %d %s" % (mode, st.st_size, digest.hexdigest())


def owned(path):
    """Whether `path` is this user's (what other users' programs leave is none of the suite's)."""
    try:
        return os.lstat(path).st_uid == os.getuid()
    except OSError:
        return False


def build_tags_in_use():
    """The tags (as the suite names its folder in /tmp after its build tree) of every build
    tree that a process of this user works in now: a run's ctest and its tests do."""
    tags = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.stat("/proc/" + pid).st_uid != os.getuid():
                continue
            folder = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        while True:
            tags.add(hashlib.sha256(folder.encode()).hexdigest()[:16])
            parent = os.path.dirname(folder)
            if parent == folder:
                break
            folder = parent
    return tags


def other_runs(root):
    """The own folders of other runs of the suite by this user that are under way now: the
    folder is there and a process works in that run's build tree (a folder left by a run
    that was cut short is not a run under way)."""
    own = os.path.basename(os.path.normpath(root))
    folders = [n for n in os.listdir("/tmp")
               if n.startswith(ENV_ROOT_PREFIX) and n != own and owned(os.path.join("/tmp", n))]
    if not folders:
        return []
    in_use = build_tags_in_use()
    return sorted(n for n in folders if n[len(ENV_ROOT_PREFIX):] in in_use)


def read_proc(pid, name):
    try:
        with open("/proc/%s/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def ancestors():
    """This process and the ones that started it (ctest, the shell): never a leftover."""
    out, pid = set(), os.getpid()
    while pid > 0 and pid not in out:
        out.add(pid)
        fields = read_proc(pid, "stat").rsplit(b")", 1)[-1].split()
        pid = int(fields[1]) if len(fields) > 1 else 0
    return out


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def own_program(exe, build):
    """Whether `exe` was built in this build tree (not in a build tree nested in it, such as
    the sanitizer build's)."""
    if not inside(exe, build):
        return False
    folder = os.path.dirname(exe)
    while inside(folder, build) and folder.rstrip("/") != build.rstrip("/"):
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            return False
        folder = os.path.dirname(folder)
    return True


def test_of(root, paths):
    """The test folder under `root` that the first of `paths` inside it names."""
    for p in paths:
        if inside(p, root) and p != root:
            return os.path.relpath(p, root).split("/")[0]
    return None


def leftover_processes(root, build):
    """(pid, test, command line) of every process of this user's that this run started and
    that still runs (zombies, which hold nothing, aside)."""
    skip, found = ancestors(), []
    root_b = os.fsencode(root)
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) in skip:
            continue
        try:
            if os.stat("/proc/" + pid).st_uid != os.getuid():
                continue
        except OSError:
            continue
        stat_line = read_proc(pid, "stat")
        if not stat_line or stat_line.rsplit(b")", 1)[-1].split()[0] == b"Z":
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            cwd = ""
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            exe = ""
        args = [a for a in read_proc(pid, "cmdline").split(b"\0") if a]
        env = [v.partition(b"=")[2] for v in read_proc(pid, "environ").split(b"\0") if v]
        paths = [os.fsdecode(p) for p in [os.fsencode(cwd)] + args + env if p.startswith(root_b)]
        if paths or own_program(exe, build):
            command = " ".join(os.fsdecode(a) for a in args) or exe
            found.append((int(pid), test_of(root, paths), command))
    return sorted(found)


def still_running(root, build):
    """Leftover processes that have not ended within a few seconds (one killed as its test
    ended may still be on its way out)."""
    deadline = time.monotonic() + 5
    while True:
        found = leftover_processes(root, build)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def describe_leftover(path):
    """What a test left, briefly: a file's size or a folder's first names."""
    if os.path.islink(path) or not os.path.isdir(path):
        try:
            return "%s (%d bytes)" % (os.path.basename(path), os.lstat(path).st_size)
        except OSError:
            return os.path.basename(path)
    names = []
    for folder, dirs, files in os.walk(path):
        dirs.sort()
        names += [os.path.relpath(os.path.join(folder, n), path) for n in sorted(files)]
        if len(names) > 3:
            break
    more = ", ..." if len(names) > 3 else ""
    return "%s/ (%s%s)" % (os.path.basename(path), ", ".join(names[:3]) or "empty", more)


def snapshot(root):
    home = real_home()
    state = {"home": home, "top": sorted(os.listdir(home)) if os.path.isdir(home) else None, "config": {}}
    config = os.path.join(home, ".config")
    if os.path.lexists(config):
        state["config"]["."] = describe(config)
    if os.path.isdir(config) and not os.path.islink(config):
        for folder, dirs, files in os.walk(config):
            dirs.sort()
            for name in sorted(dirs + files):
                path = os.path.join(folder, name)
                state["config"][os.path.relpath(path, config)] = describe(path)
    # Another run's own folder (a second build tree's suite at the same time) is its to remove.
    state["tmp"] = sorted(n for n in os.listdir("/tmp")
                          if n.startswith(SUITE_PREFIXES) and not n.startswith(ENV_ROOT_PREFIX)
                          and owned(os.path.join("/tmp", n)))
    state["other_runs"] = other_runs(root)
    return state


def remove_own_folder(path):
    """Removes `path` when it is a folder of this user's (never through a link); returns
    what could not be removed (a process still running may write into it)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return []
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        sys.exit("%s is not a folder of this user's: the tests cannot use it" % path)
    failed = []
    shutil.rmtree(path, onerror=lambda _f, p, e: failed.append("%s: %s" % (p, e[1])))
    return failed


def record(state_file, root, folders):
    os.umask(0o077)  # every folder made here is the user's alone, the parents included
    remove_own_folder(root)  # left by a run that was cut short
    with open(state_file, "w") as f:
        json.dump(snapshot(root), f)
    os.mkdir(root, 0o700)
    os.mkdir(os.path.join(root, "libraries"), 0o700)
    for folder in folders:
        for sub in ("home/.config", "home/.local/share", "home/.cache", "runtime", "tmp"):
            os.makedirs(os.path.join(root, folder, sub), mode=0o700, exist_ok=True)
    return 0


def compare(state_file, root):
    running = []  # processes of this run still alive
    inside_own = []  # what the tests left in their own folders
    problems = []  # changes outside the tests' own folders
    build = os.path.dirname(os.path.abspath(state_file))
    for pid, test, command in still_running(root, build):
        running.append("still running, started by %s: pid %d: %s" % (test or "a test of this run", pid, command))
    cut_short = set()
    if os.path.isdir(root):
        for folder in sorted(os.listdir(root)):
            tmp = os.path.join(root, folder, "tmp")
            if os.path.isdir(tmp):
                for name in sorted(os.listdir(tmp)):
                    inside_own.append("left in %s's temporary folder: %s" % (folder, describe_leftover(os.path.join(tmp, name))))
                    cut_short.add(folder)
    for failure in remove_own_folder(root):
        inside_own.append("not removed: " + failure)
    with open(state_file) as f:
        before = json.load(f)
    after = snapshot(root)
    if before["home"] != after["home"]:
        problems.append("the real home moved: %s, then %s" % (before["home"], after["home"]))
    elif before["top"] != after["top"]:
        top_before, top_after = set(before["top"] or []), set(after["top"] or [])
        for name in sorted(top_after - top_before):
            problems.append("new in the home: %s" % os.path.join(after["home"], name))
        for name in sorted(top_before - top_after):
            problems.append("gone from the home: %s" % os.path.join(after["home"], name))
    for name in sorted(set(before["config"]) | set(after["config"])):
        was, now = before["config"].get(name), after["config"].get(name)
        if was != now:
            problems.append("~/.config/%s: %s, now %s" % (name, was or "absent", now or "absent"))
    others = sorted(set(before.get("other_runs", [])) | set(after["other_runs"]))
    for name in sorted(set(after["tmp"]) - set(before["tmp"])):
        if others:
            print("new in /tmp, not counted while another run is under way (%s): %s" % (", ".join(others), name))
        else:
            problems.append("new in /tmp: %s" % name)
    for p in running + inside_own + problems:
        print(p)
    if cut_short:
        print("a test cut short by its time limit or a crash leaves its temporary folders and may leave "
              "processes: when %s failed, its own output above says why" % ", ".join(sorted(cut_short)))
    counts = []
    if running:
        counts.append("%d process(es) of the tests still running" % len(running))
    if inside_own:
        counts.append("%d leftover(s) in the tests' own folders" % len(inside_own))
    if problems:
        counts.append("%d change(s) outside the tests' own folders" % len(problems))
    if counts:
        print("; ".join(counts))
        return 1
    print("the home, ~/.config and /tmp are as they were; every test's temporary folder is empty")
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "record":
        sys.exit(record(sys.argv[2], sys.argv[3], sys.argv[4:]))
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
