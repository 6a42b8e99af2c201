"""What the suite must leave as it found it: the user's own home and /tmp.

    bystanders.py record STATE ENVROOT FOLDER...
    bystanders.py compare STATE ENVROOT

record (before the tests) notes the names at the top of the real home, every entry under
~/.config with its content's hash, and the suite's kind of names in /tmp that the user owns; it then makes
ENVROOT (a folder of the user's only, mode 0700) afresh with each test's FOLDER holding
home/ (with .config, .local/share, .cache), runtime/ and tmp/, and libraries/ for the
copies of the stand-in libraries. compare (after the tests) fails on anything left in a
test's tmp/, removes ENVROOT, then fails on any change to what record noted. It only
reads the real home. Another run of the suite by the same user (a second clone) may be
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
    """Removes `path` when it is a folder of this user's (never through a link)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        sys.exit("%s is not a folder of this user's: the tests cannot use it" % path)
    shutil.rmtree(path)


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
    problems = []
    if os.path.isdir(root):
        for folder in sorted(os.listdir(root)):
            tmp = os.path.join(root, folder, "tmp")
            if os.path.isdir(tmp):
                for name in sorted(os.listdir(tmp)):
                    problems.append("left in %s's temporary folder: %s" % (folder, name))
    remove_own_folder(root)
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
    for p in problems:
        print(p)
    if problems:
        print("%d change(s) outside the tests' own folders" % len(problems))
        return 1
    print("the home, ~/.config and /tmp are as they were; every test's temporary folder is empty")
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "record":
        sys.exit(record(sys.argv[2], sys.argv[3], sys.argv[4:]))
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
