#!/usr/bin/env python3
"""Checks that scripts/install-deps.sh --run installs everything the viewer's
build (scripts/run.sh) uses on a fresh Debian 12 machine.

It configures the viewer's build as run.sh does, in a scratch folder, and
collects every file of the system that build uses: the CMake files its
configure read, the .pc files of its required pkg_check_modules, every header its
sources include (the compiler's own dependency lists, preprocessing only),
the libraries it links and the tools it runs. dpkg names the package of each
file. apt then resolves what installing the run list on an empty system
brings in (a simulated install against an empty package status); a package
that build uses and that is neither in that closure nor part of every Debian
system (Essential or Priority required) is missing from the run list, and
the check fails naming it and the files it gives.

Usage: check-run-deps.py [SCRATCH_FOLDER]   (default build/run-deps)
Run by scripts/test.sh; needs the packages to be installed (it reads what
dpkg knows) and apt's package lists.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRATCH = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "run-deps")


def say(text):
    print("check-run-deps: " + text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def run_list():
    out = run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh"), "--run", "--list"])
    return out.split()


def configure():
    """Configures the viewer's build as scripts/run.sh does."""
    out = run(["bash", "-c", 'source "$1/scripts/viewer-build.sh"; printf "%s\\n" "${KELVORA_VIEWER_CMAKE_OPTIONS[@]}"',
               "_", ROOT])
    options = out.splitlines()
    subprocess.run(["cmake", "--fresh", "-S", ROOT, "-B", SCRATCH] + options, check=True,
                   stdout=subprocess.DEVNULL)


def build_ninja():
    with open(os.path.join(SCRATCH, "build.ninja")) as f:
        return f.read()


def cmake_inputs(text):
    """The files the configure read (the generator's list of what reruns it)."""
    m = re.search(r"^build build\.ninja: RERUN_CMAKE ([^\n]*)", text, re.M)
    return [p for p in m.group(1).split() if p.startswith("/")] if m else []


def link_inputs(text):
    """The libraries every program and library of the build links."""
    files = []
    for line in re.findall(r"^\s*LINK_LIBRARIES = (.*)$", text, re.M):
        files += [p for p in shlex.split(line) if p.startswith("/")]
    return files


def cache_entries():
    cache = {}
    with open(os.path.join(SCRATCH, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([^#/][^:=]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = m.group(2)
    return cache


def tools(cache):
    """The programs the build runs: compilers, the build tool, CMake, pkg-config, moc."""
    found = [cache.get(k, "") for k in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_MAKE_PROGRAM",
                                        "CMAKE_COMMAND", "PKG_CONFIG_EXECUTABLE", "CMAKE_LINKER")]
    for folder, _, names in os.walk(SCRATCH):
        if "AutogenInfo.json" in names:
            with open(os.path.join(folder, "AutogenInfo.json")) as f:
                info = json.load(f)
            found += [info.get("QT_MOC_EXECUTABLE", ""), info.get("QT_UIC_EXECUTABLE", "")]
    return [p for p in found if p.startswith("/")]


def pc_files(cache):
    """The .pc files behind every required pkg_check_modules of the configure."""
    modules = set()
    for key, value in cache.items():
        words = value.split(";")
        # Only the REQUIRED lookups: an optional one (a find module of Qt's,
        # say) passes on a machine without its module.
        if key.startswith("__pkg_config_arguments_") and "REQUIRED" in words:
            for word in words:
                if word and not word.isupper():
                    modules.add(re.split(r"[<>=]", word)[0])
    paths = []
    for module in sorted(modules):
        out = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True)
        if out.returncode == 0:
            paths.append(out.stdout.strip())
    return paths


def headers():
    """Every file the compiler reads for the build's sources (generated ones
    aside: they include only what the others do)."""
    with open(os.path.join(SCRATCH, "compile_commands.json")) as f:
        commands = json.load(f)
    deps_dir = tempfile.mkdtemp(prefix="deps-", dir=SCRATCH)

    def one(index_entry):
        index, entry = index_entry
        if not os.path.exists(entry["file"]) or entry["file"].startswith(SCRATCH + "/"):
            return []
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        kept, skip = [], False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize"):
                continue
            kept.append(a)
        dep = os.path.join(deps_dir, "%d.d" % index)
        subprocess.run(kept + ["-M", "-MF", dep], check=True, cwd=entry["directory"],
                       stdout=subprocess.DEVNULL)
        with open(dep) as f:
            text = f.read().replace("\\\n", " ")
        return [p for p in text.split(":", 1)[1].split() if p.startswith("/")]

    files = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for result in pool.map(one, enumerate(commands)):
            files.update(result)
    return sorted(files)


def owners(paths):
    """The package of every path (dpkg -S), trying the path as given, then the
    file it resolves to, then its other name on a merged /usr."""
    owner, unowned = {}, []
    pending = {p: [p] for p in paths}
    for p in paths:
        real = os.path.realpath(p)
        if real != p:
            pending[p].append(real)
        for q in list(pending[p]):
            for a, b in (("/usr/lib/", "/lib/"), ("/lib/", "/usr/lib/"), ("/usr/bin/", "/bin/")):
                if q.startswith(a):
                    pending[p].append(b + q[len(a):])
    for attempt in range(max(len(v) for v in pending.values()) if pending else 0):
        ask = {v[attempt]: p for p, v in pending.items() if p not in owner and attempt < len(v)}
        if not ask:
            break
        out = subprocess.run(["dpkg", "-S"] + sorted(ask), capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("diversion "):
                continue
            names, _, path = line.partition(": ")
            if path in ask:
                owner[ask[path]] = [n.strip().split(":")[0] for n in names.split(",")]
    unowned = [p for p in paths if p not in owner]
    return owner, unowned


def closure(packages):
    """What installing PACKAGES on a system with nothing installed brings in."""
    with tempfile.TemporaryDirectory() as tmp:
        status = os.path.join(tmp, "status")
        open(status, "w").close()
        args = ["apt-get", "-s", "-qq", "-o", "Dir::State::status=" + status, "-o", "Debug::NoLocking=1",
                "install", "--no-install-recommends"] + packages
        result = subprocess.run(args, capture_output=True, text=True)
        if result.returncode != 0 and os.geteuid() == 0:
            # No package lists yet (a machine whose packages came preinstalled).
            subprocess.run(["apt-get", "update", "-qq"], check=True)
            result = subprocess.run(args, capture_output=True, text=True)
        if result.returncode != 0:
            raise SystemExit("check-run-deps: apt cannot resolve the run list:\n" + result.stdout + result.stderr)
    return {m.group(1).split(":")[0] for m in re.finditer(r"^Inst (\S+)", result.stdout, re.M)}


def base_system():
    """Packages every Debian system has (what debootstrap's minimal base holds)."""
    out = run(["dpkg-query", "-W", "-f", "${Package} ${Essential} ${Priority}\\n"])
    base = set()
    for line in out.splitlines():
        name, essential, priority = (line.split() + ["", "", ""])[:3]
        if essential == "yes" or priority == "required":
            base.add(name)
    return base


def main():
    start = time.monotonic()
    packages = run_list()
    say("configuring the viewer's build as scripts/run.sh does, in %s" % os.path.relpath(SCRATCH, ROOT))
    configure()
    cache = cache_entries()
    say("listing the headers its sources include (preprocessing only)")
    used = {}
    ninja = build_ninja()
    for kind, paths in (("read by CMake", cmake_inputs(ninja)), ("linked", link_inputs(ninja)),
                        ("a pkg-config module", pc_files(cache)), ("a tool", tools(cache)),
                        ("a header", headers())):
        for p in paths:
            if not p.startswith(ROOT + "/") and not p.startswith(SCRATCH + "/"):
                used.setdefault(p, kind)
    say("finding the packages of %d files and what apt installs for the run list" % len(used))
    owner, unowned = owners(sorted(used))
    have = closure(packages) | base_system() | set(packages)
    missing = {}
    for path, names in owner.items():
        if not any(n in have for n in names):
            missing.setdefault(" or ".join(names), []).append(path)
    for p in unowned:
        say("note: %s (%s) belongs to no package; left unchecked" % (p, used[p]))
    if missing:
        say("the viewer's build uses packages that scripts/install-deps.sh --run does not install "
            "(add them to RUN_PACKAGES):")
        for name in sorted(missing):
            files = sorted(missing[name])
            shown = ", ".join("%s (%s)" % (f, used[f]) for f in files[:3])
            more = " and %d more" % (len(files) - 3) if len(files) > 3 else ""
            print("  %s: %s%s" % (name, shown, more))
        return 1
    say("ok: the run list covers the %d packages the viewer's build uses (%.0f s)"
        % (len({n for v in owner.values() for n in v}), time.monotonic() - start))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as e:
        say("%s failed (exit status %d)%s" % (" ".join(e.cmd[:3]) + (" ..." if len(e.cmd) > 3 else ""),
                                              e.returncode, ":\n" + e.stderr if e.stderr else ""))
        sys.exit(1)
