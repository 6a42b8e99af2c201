#!/usr/bin/python3
"""One door: outside src/platform, no source of either program opens a file for writing,
makes, renames or removes a file or folder, or starts a program by itself. Those go through
the functions of src/platform, which do it by descriptor in a folder that was judged.

Prints each offending file:line with the rule it breaks; exits 1 when there is one.
Usage: scripts/one-door.py [source root, default: the repository's src/]
"""
import os
import re
import sys

# Allowed places: (path below src/, rule name, reason). Keep it short; each entry says why.
ALLOWED = [
    # SQLite's own files (the database, its journal) are made by Qt Sql and never match a
    # rule here; the entry stands so that nobody adds a rule that would catch them.
]

SKIP_FOLDERS = ("platform/",)
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".c")

WRITE_FLAGS = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b")
QT_WRITE_MODES = re.compile(r"\b(QIODevice|QFile|QFileDevice)::(WriteOnly|ReadWrite|Append|Truncate|NewOnly)\b")

# Calls by name, not a member (no '.' or '->' before) and not of another namespace than the
# global one or std.
POSIX_CALLS = {
    "rename": "renames a file", "renameat": "renames a file", "renameat2": "renames a file",
    "unlink": "removes a file", "unlinkat": "removes a file or folder", "remove": "removes a file",
    "mkdir": "makes a folder", "mkdirat": "makes a folder", "rmdir": "removes a folder",
    "link": "makes a link", "linkat": "makes a link", "symlink": "makes a link",
    "symlinkat": "makes a link", "creat": "makes a file", "truncate": "changes a file by path",
    "mkstemp": "makes a file", "mkostemp": "makes a file", "mkstemps": "makes a file",
    "mkdtemp": "makes a folder", "tmpfile": "makes a file", "mknod": "makes a file",
    "mknodat": "makes a file", "mkfifo": "makes a file",
    "fork": "starts a program", "vfork": "starts a program", "system": "starts a program",
    "popen": "starts a program", "execl": "starts a program", "execlp": "starts a program",
    "execle": "starts a program", "execv": "starts a program", "execvp": "starts a program",
    "execvpe": "starts a program", "execve": "starts a program", "execveat": "starts a program",
    "fexecve": "starts a program", "posix_spawn": "starts a program",
    "posix_spawnp": "starts a program", "clone": "starts a program", "clone3": "starts a program",
}
POSIX_CALL = re.compile(r"(?:(?<![\w.>:])|(?<![\w]::)(?<=::))\b(" + "|".join(POSIX_CALLS) + r")\s*\(")
STD_CALL = re.compile(r"\bstd::(rename|remove|system|tmpfile)\s*\(")
OPEN_CALL = re.compile(r"(?:(?<![\w.>:])|(?<![\w]::)(?<=::)|(?<=std::))\b(open|open64|openat|openat2|fopen|freopen)\s*\(")

TYPE_RULES = [
    (re.compile(r"\bQProcess::(startDetached|execute|startCommand)\s*\("), "starts a program (QProcess): use platform/process.h"),
    (re.compile(r"(\.|->)\s*(setProgram|startCommand|startDetached|setChildProcessModifier)\s*\("),
     "starts a program (QProcess): use platform/process.h"),
    (re.compile(r"\bQSaveFile\b"), "writes a file (QSaveFile): use platform::replaceFile"),
    (re.compile(r"\bQDesktopServices::openUrl\b"), "starts a program (QDesktopServices::openUrl)"),
    (re.compile(r"\b(QTemporaryFile|QTemporaryDir|QLockFile)\b"), "makes a file or folder"),
    (re.compile(r"\bQSettings\b"), "writes a settings file (QSettings): use platform/settings.h or inifile.h"),
    (re.compile(r"\bstd::(ofstream|fstream|basic_ofstream|basic_fstream|wofstream)\b"), "opens a file for writing"),
    (re.compile(r"\b(?:fs|filesystem)::(create_directory|create_directories|create_symlink|create_hard_link|"
                r"create_directory_symlink|remove|remove_all|rename|copy|copy_file|copy_symlink|resize_file)\s*\("),
     "makes, copies, renames or removes a file or folder (std::filesystem)"),
    (re.compile(r"\b(QFile|QDir|QFileDevice)::(remove|rename|copy|link|moveToTrash|mkdir|mkpath|rmdir|rmpath|"
                r"removeRecursively|resize)\s*\("),
     "makes, copies, renames or removes a file or folder (Qt)"),
    (re.compile(r"\bQDir\s*(\([^;]*?\))?\s*\.\s*(mkdir|mkpath|rmdir|rmpath|remove|rename|removeRecursively)\s*\("),
     "makes, renames or removes a folder or file (QDir)"),
    (re.compile(r"(\.|->)\s*(mkpath|rmpath|removeRecursively|moveToTrash)\s*\("),
     "makes or removes a folder (Qt)"),
]

# Objects declared as QFile/QDir/QSaveFile in a file: their members that write.
QT_OBJECT = re.compile(r"\b(QFile|QDir|QSaveFile|QFileDevice)\s*[&*]?\s+(\w+)\s*[;({=,)]")
QT_PROCESS = re.compile(r"\bQProcess\s*(?:[&*]\s*|>\s*)?(\w+)\s*[;({=,)]")
QT_OBJECT_CALLS = r"(remove|rename|copy|link|mkdir|rmdir|resize|moveToTrash)"


def blank_comments_and_strings(text):
    """Comments and string/char literals replaced by spaces (newlines kept), so line
    numbers stay and nothing inside them matches."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isdigit() and i + 1 < n and text[i + 1].isalnum() \
                    and re.search(r"(?<![\w])\d[\w']*$", text[max(0, i - 40):i]):  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(code, start):
    """The text between the parenthesis at or after start and its match."""
    i = code.find("(", start)
    depth = 0
    for j in range(i, len(code)):
        if code[j] == "(":
            depth += 1
        elif code[j] == ")":
            depth -= 1
            if depth == 0:
                return code[i + 1:j]
    return code[i + 1:]


def check_file(path, rel):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    code = blank_comments_and_strings(raw)
    line_of = lambda pos: code.count("\n", 0, pos) + 1
    found = []

    def hit(pos, rule):
        found.append((line_of(pos), rule))

    for m in POSIX_CALL.finditer(code):
        hit(m.start(1), "%s (%s): use the functions of src/platform" % (POSIX_CALLS[m.group(1)], m.group(1)))
    for m in STD_CALL.finditer(code):
        hit(m.start(), "std::%s: use the functions of src/platform" % m.group(1))
    for m in OPEN_CALL.finditer(code):
        name = m.group(1)
        if name in ("fopen", "freopen"):
            # The mode is a string literal: read it from the raw text.
            args = call_arguments(raw, m.start(1))
            mode = re.findall(r'"([^"]*)"', args)
            if not mode or re.search(r"[wa+]", mode[-1]):
                hit(m.start(1), "opens a file for writing (%s): use platform::openFileAt" % name)
        elif WRITE_FLAGS.search(call_arguments(code, m.start(1))):
            hit(m.start(1), "opens a file for writing or makes one (%s): use platform::openFileAt" % name)
    for m in QT_WRITE_MODES.finditer(code):
        hit(m.start(), "opens a file for writing (%s): use platform::openFileAt or replaceFile" % m.group(0))
    for rule, why in TYPE_RULES:
        for m in rule.finditer(code):
            hit(m.start(), why)
    # A QProcess may be held (its pipes read, its end awaited) once platform::startJudged has
    # started it; starting one is the platform's alone.
    processes = {m.group(1) for m in QT_PROCESS.finditer(code)}
    if processes:
        starts = re.compile(r"\b(" + "|".join(sorted(processes)) + r")\s*(\.|->)\s*(start|open)\s*\(")
        for m in starts.finditer(code):
            hit(m.start(), "starts a program (%s.%s): use platform/process.h" % (m.group(1), m.group(3)))
    objects = {m.group(2) for m in QT_OBJECT.finditer(code)}
    if objects:
        calls = re.compile(r"\b(" + "|".join(sorted(objects)) + r")\s*(\.|->)\s*" + QT_OBJECT_CALLS + r"\s*\(")
        for m in calls.finditer(code):
            hit(m.start(), "makes, copies, renames or removes a file or folder (%s.%s)" % (m.group(1), m.group(3)))

    result = []
    for line, rule in sorted(set(found)):
        if any(rel == a[0] and rule.startswith(a[1]) for a in ALLOWED):
            continue
        result.append("src/%s:%d: %s" % (rel, line, rule))
    return result


# Lines the check must flag (True) or pass (False): its own test, run by .ci/run.
SELF_TEST = [
    ('QFile f(p); f.open(QIODevice::WriteOnly);', True),
    ('if (!localFile_.open(QIODevice::ReadWrite | QIODevice::Append)) {}', True),
    ('QFile::remove(path);', True),
    ('QFile out(p); out.rename(q);', True),
    ('QDir().mkpath(folder);', True),
    ('QDir d(p); d.removeRecursively();', True),
    ('QProcess p; p.start(prog, args);', True),
    ('QProcess::startDetached(prog);', True),
    ('QSaveFile s(p);', True),
    ('int fd = ::open(p, O_WRONLY | O_CREAT, 0600);', True),
    ('int fd = openat(dir, "x",\n    O_RDWR | O_CLOEXEC);', True),
    ('::rename(a, b);', True),
    ('if (unlinkat(d, n, 0) != 0) {}', True),
    ('::mkdir(p, 0700);', True),
    ('execvp(argv[0], argv);', True),
    ('pid_t pid = fork();', True),
    ('FILE* f = std::fopen(p, "ab");', True),
    ('FILE* f = fopen(p, "r+");', True),
    ('std::filesystem::remove_all(p);', True),
    ('std::ofstream out(p);', True),
    ('QDesktopServices::openUrl(u);', True),
    ('const int fd = ::open(p, O_RDONLY | O_CLOEXEC);', False),
    ('FILE* f = std::fopen(p, "rb");', False),
    ('fd = platform::openFileAt(dir, n, O_WRONLY | O_CREAT | O_EXCL, 0644);', False),
    ('const int rc = platform::renameAt(d, a, d, b);', False),
    ('text.remove(QChar(0x20)); buffer.remove(0, n);', False),
    ('QRandomGenerator::system()->fillRange(r);', False),
    ('archive_entry_copy_symlink(e, t); fs::read_symlink(l, ec);', False),
    ('QProcessEnvironment env = QProcessEnvironment::systemEnvironment();', False),
    ('std::unique_ptr<QProcess> proc_; proc_->start();', True),
    ('QProcess* p = new QProcess; p->setProgram(x);', True),
    ('std::unique_ptr<QProcess> proc_; proc_->waitForFinished(); timer.start(5);', False),
    ('// ::rename(a, b) in a comment, "unlink(x)" in a string', False),
    ('const QChar c = u\'/\'; int n = 1\'000; ::rename(a, b);', True),
    ('ws.system(); obj->remove(x); m.link(a);', False),
]


def self_test():
    import tempfile
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for i, (line, flagged) in enumerate(SELF_TEST):
            path = os.path.join(d, "case%d.cpp" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write("void f() {\n" + line.replace("\\n", "\n") + "\n}\n")
            got = bool(check_file(path, "case%d.cpp" % i))
            if got != flagged:
                failures += 1
                print("one-door self-test: %r should %sbe flagged" % (line, "" if flagged else "not "))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    problems = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel.startswith(SKIP_FOLDERS):
                continue
            problems += check_file(path, rel)
    for p in problems:
        print(p)
    if problems:
        print("one door: %d place(s) above write, make, rename, remove or start a program outside "
              "src/platform; go through its functions (dirwalk.h, durable.h, filecopy.h, process.h)"
              % len(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
