#!/usr/bin/python3
"""Runs every benchmark in one go and prints each figure beside its floor or
its peer, the ratio, and the target.

    bench/run.sh [--quick] [--markdown FILE] [--plot FILE]

The floors: /bin/true for a whole process, a raw AF_UNIX round trip between
two processes for a call. The peer: D-Bus, with a private dbus-daemon, an
equivalent echo service and the command-line tools a Linux user would use.
Ratios are only compared within one run. Then what references promise
(quorlin-bench-references): calls side by side and bounded on one reference,
chains that call back, one-way order, descriptors, death notices, fairness
between users and the bytes one user may make a service hold, each beside
its target.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
BIN = os.path.join(BUILD, "bin")
SERIES = [10, 100, 250, 500, 1000]


def program(name):
    return os.path.join(BIN, name)


def build(targets=("quorlin_ipc_benchmark",)):
    """A release tree with the platform's programs, the benchmark helpers and
    `targets`."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORLIN_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2), "--target",
                    "quorlin", "quorlin-servicemanager", "quorlin-echo",
                    "quorlin-bench-services", "quorlin-bench-alternate",
                    "quorlin-bench-callers", "quorlin-bench-floor",
                    "quorlin-bench-references"] + list(targets),
                   check=True, stdout=subprocess.DEVNULL)


def wait_for(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError("nothing appeared at " + path)
        time.sleep(0.01)


class Processes:
    """Background processes that end with the benchmark, whatever happens."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quorlin-bench.")
        self.children = []

    def start(self, argv, env=None, ready_line=False):
        log = open(os.path.join(self.folder, "log"), "ab")
        child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE if ready_line else log,
                                 stderr=log, stdin=subprocess.DEVNULL)
        self.children.append(child)
        if ready_line and child.stdout.readline().strip() != b"ready":
            raise RuntimeError("%s did not start; see %s" % (argv[0], self.folder))
        return child

    def close(self):
        for child in reversed(self.children):
            child.send_signal(signal.SIGTERM)
        for child in reversed(self.children):
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class QuorlinPlatform(Processes):
    def __init__(self):
        super().__init__()
        self.socket = os.path.join(self.folder, "manager.sock")
        self.env = dict(os.environ, QUORLIN_SERVICE_MANAGER=self.socket)
        self.manager = self.start([program("quorlin-servicemanager"), "--socket", self.socket])
        wait_for(self.socket)
        self.daemons = []
        self.daemon("alpha", "alpha.IAlpha")
        self.count = 1
        self.batches = 0

    def daemon(self, *words):
        """A quorlin-echo in the background; its pid."""
        out = subprocess.run([program("quorlin-echo"), "--daemon"] + list(words), env=self.env,
                             check=True, stdout=subprocess.PIPE).stdout
        self.daemons.append(int(out.strip()))
        return self.daemons[-1]

    def grow_to(self, count):
        self.batches += 1
        self.start([program("quorlin-bench-services"), str(count - self.count),
                    "svc%d_" % self.batches], env=self.env, ready_line=True)
        self.count = count

    def close(self):
        # Services wait for the next manager rather than end with this one.
        for pid in self.daemons:
            for sig in (signal.SIGCONT, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        super().close()


class DBusPeer(Processes):
    def __init__(self):
        super().__init__()
        socket = os.path.join(self.folder, "bus")
        self.address = "unix:path=" + socket
        config = os.path.join(self.folder, "bus.conf")
        with open(os.path.join(ROOT, "bench", "dbus", "bus.conf.in")) as template:
            text = template.read().replace("@SOCKET@", socket)
        with open(config, "w") as out:
            out.write(text)
        self.start(["dbus-daemon", "--nofork", "--config-file=" + config])
        wait_for(socket)
        self.service = os.path.join(ROOT, "bench", "dbus", "echo_service.py")
        self.start(["/usr/bin/python3", self.service, self.address, "quorlin.bench.N0_", "0",
                    "echo"], ready_line=True)
        self.count = 1
        self.batches = 0

    def grow_to(self, count):
        self.batches += 1
        self.start(["/usr/bin/python3", self.service, self.address,
                    "quorlin.bench.N%d_" % self.batches, str(count - self.count)],
                   ready_line=True)
        self.count = count


def alternate(commands, rounds, warmup):
    """Medians in seconds, by name, of commands run in turn, one run of each per
    round: a machine whose speed drifts slows them all alike. A command is a
    list of words, NAME=VALUE words first for its environment."""
    argv = [program("quorlin-bench-alternate"), str(rounds), str(warmup)]
    names = list(commands)
    for name in names:
        argv += ["--"] + commands[name]
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE).stdout.decode().split("\n")
    return {name: float(line.split()[0]) for name, line in zip(names, out)}


def google_benchmarks():
    # Repetitions run in random order, so that the drift of a shared machine's
    # speed reaches every figure and its floor alike; medians are compared.
    out = subprocess.run([program("quorlin_ipc_benchmark"), "--benchmark_format=json",
                          "--benchmark_repetitions=20", "--benchmark_min_time=0.15",
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    results = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            results[entry["run_name"].split("/real_time")[0].split("/iterations")[0]] = entry
    return results


def peak_rss_kb(argv, env, repeat=15):
    sizes = []
    for _ in range(repeat):
        done = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        sizes.append(int(done.stderr.decode().strip().splitlines()[-1]))
    return statistics.median(sizes)


def resident_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def manager_memory(names):
    platform = QuorlinPlatform()
    try:
        before = resident_kb(platform.manager.pid)
        platform.grow_to(names + 1)
        return before, resident_kb(platform.manager.pid), resident_kb(platform.manager.pid, "VmHWM")
    finally:
        platform.close()


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, floor_name, floor, target=None, lower_is_better=True, unit=""):
        ratio = value / floor if floor else float("nan")
        met = "" if target is None else ("yes" if (ratio <= target) == lower_is_better else "NO")
        self.rows.append((figure, value, unit, floor_name, floor, ratio,
                          "" if target is None else
                          ("<= %.2f" if lower_is_better else ">= %.2f") % target, met))

    def lines(self, markdown=False):
        head = ("figure", "value", "floor or peer", "value", "ratio", "target", "met")
        body = [(r[0], fmt(r[1], r[2]), r[3], fmt(r[4], r[2]), "%.2f" % r[5], r[6], r[7])
                for r in self.rows]
        if markdown:
            out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
            out += ["| " + " | ".join(row) + " |" for row in body]
            return out
        widths = [max(len(row[i]) for row in [head] + body) for i in range(len(head))]
        return ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                for row in [head] + body]


def fmt(value, unit):
    if unit == "s":
        if value >= 1e-3:
            return "%.2f ms" % (value * 1e3)
        return "%.1f us" % (value * 1e6)
    if unit == "KB":
        return "%d KB" % value
    if unit == "/s":
        return "%.0f/s" % value
    return "%.3g" % value


def stopped_services_listing(bound):
    """Seconds that `quorlin list` takes with 100 services, 10 of them stopped."""
    platform = QuorlinPlatform()
    try:
        platform.grow_to(90)
        for index in range(10):
            os.kill(platform.daemon("stopped%d" % index), signal.SIGSTOP)
        argv = ["QUORLIN_SERVICE_MANAGER=" + platform.socket, "QUORLIN_TIMEOUT=%g" % bound,
                program("quorlin"), "list"]
        return alternate({"list": argv}, 3, 1)["list"]
    finally:
        platform.close()


def calls_per_second(processes, threads, seconds):
    platform = QuorlinPlatform()
    try:
        platform.daemon("--threads", str(threads), "callee")
        out = subprocess.run([program("quorlin-bench-callers"), "callee", str(processes),
                              str(seconds)], env=platform.env, check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        return float(out.split()[-1])
    finally:
        platform.close()


def one_and_four_processes(threads, seconds, pairs):
    """Medians of calls/s from one client process and from four, measured in
    turn `pairs` times: a single run of each let the ratio wander from 1.0x
    to 1.6x on one build as the machine's speed drifted."""
    ones, fours = [], []
    for _ in range(pairs):
        ones.append(calls_per_second(1, threads, seconds))
        fours.append(calls_per_second(4, threads, seconds))
    return statistics.median(ones), statistics.median(fours)


def reference_semantics(quick):
    """Rows (figure, value, target, met) and notes from quorlin-bench-references,
    which starts its own manager and services. A target it does not meet is a
    row that says "no", never a failed run."""
    out = subprocess.run([program("quorlin-bench-references"), "--rounds", "1" if quick else "3"],
                         check=True, stdout=subprocess.PIPE).stdout.decode()
    rows, notes = [], []
    for line in out.splitlines():
        words = line.split("\t")
        if words[0] == "note" and len(words) == 2:
            notes.append(words[1])
        elif len(words) == 4:
            rows.append(tuple(words))
    return rows, notes


# The main before references became capabilities: the listing of 10,000
# services is held to a third of its time there.
OLD_MAIN = "b1bd24c"


def old_main_build():
    """A release tree of OLD_MAIN's programs that bench/list_against.sh needs,
    made once in build-bench-OLD_MAIN from the commit's files; None when this
    clone does not have the commit."""
    tree = os.path.join(ROOT, "build-bench-" + OLD_MAIN)
    source, binary = os.path.join(tree, "source"), os.path.join(tree, "build")
    if not os.path.isdir(source):
        known = subprocess.run(["git", "-C", ROOT, "cat-file", "-e", OLD_MAIN + "^{commit}"],
                               stderr=subprocess.DEVNULL)
        if known.returncode != 0:
            return None
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", OLD_MAIN],
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            shutil.rmtree(tree)
            return None
    subprocess.run(["cmake", "-S", source, "-B", binary, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORLIN_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", binary, "-j", str(os.cpu_count() or 2), "--target",
                    "quorlin", "quorlin-servicemanager", "quorlin-bench-services"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary


def listing_against_old_main(quick):
    """A reference row: quorlin list of 10,000 services, OLD_MAIN's build and
    this one side by side, the listings alternating (bench/list_against.sh)."""
    figure = "quorlin list of 10,000 services, %s's time over this build's" % OLD_MAIN
    old = old_main_build()
    if old is None:
        return [(figure, "not measured: this clone lacks %s" % OLD_MAIN, ">= 3x", "no")]
    env = dict(os.environ, ROUNDS="7" if quick else "21", COUNT="10000")
    out = subprocess.run([os.path.join(ROOT, "bench", "list_against.sh"), old, BUILD], env=env,
                         check=True, stdout=subprocess.PIPE).stdout.decode()
    words = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    ratio = float(words["old / new"].rstrip("x"))
    value = "%.2fx (%s against %s)" % (ratio, words["old"], words["new"])
    return [(figure, value, ">= 3x", "yes" if ratio >= 3 else "no")]


def reference_lines(rows, markdown=False):
    head = ("reference semantics", "value", "target", "met")
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        return out + ["| " + " | ".join(row) + " |" for row in rows]
    widths = [max(len(row[i]) for row in [head] + rows) for i in range(len(head))]
    return ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
            for row in [head] + rows]


def measure(args):
    table = Table()
    bench = google_benchmarks()
    ns = lambda name: bench[name]["real_time"] * 1e-9
    raw = ns("BM_RawSocketRoundTrip/64")
    floor_lookup = ns("BM_RawRoundTripPassingAPair")
    floor_step = floor_lookup + raw
    table.add("library call, i32 + s16", ns("BM_LibrarySmallCall"), "raw round trip, 64 B",
              raw, 1.1, unit="s")
    p99 = lambda name: bench[name]["p99"] * 1e-9
    table.add("library call, i32 + s16: p99 of a run", p99("BM_LibrarySmallCall"),
              "raw round trip, 64 B: p99", p99("BM_RawSocketRoundTrip/64"), 3.0, unit="s")
    table.add("generated proxy call, add(i32)", ns("BM_GeneratedProxyCall"),
              "the same call written by hand", ns("BM_HandWrittenCall"), 1.05, unit="s")
    table.add("call through a passed reference, i32 + s16",
              ns("BM_CallThroughAPassedReference"), "raw round trip, 64 B", raw, unit="s")
    table.add("library call, 64 KiB parcel", ns("BM_LibraryLargeCall/65536"),
              "raw, same bytes", ns("BM_RawSocketRoundTrip/65536"), unit="s")
    table.add("library call, 1 MiB - 16 B parcel", ns("BM_LibraryLargeCall/1048560"),
              "raw, same bytes", ns("BM_RawSocketRoundTrip/1048560"), 1.5, unit="s")
    table.add("findService (lookup)", ns("BM_Lookup"), "raw round trip passing a new pair",
              floor_lookup, unit="s")
    table.add("findService (lookup)", ns("BM_Lookup"), "raw round trip, 64 B", raw, unit="s")
    table.add("lookup + interface query", ns("BM_ListStep"), "pair-passing + raw round trip",
              floor_step, unit="s")
    lookups = bench["BM_ParallelLookups"]["items_per_second"]

    rounds = 100 if args.quick else 400
    list_rounds = 5 if args.quick else 15
    small, full, dbus = QuorlinPlatform(), QuorlinPlatform(), DBusPeer()
    series = {"quorlin list": {}, "busctl list": {}, "quorlin call": {}, "busctl call": {}}
    try:
        busctl = ["busctl", "--address=" + dbus.address, "--no-pager"]
        quorlin = lambda platform, *words: (["QUORLIN_SERVICE_MANAGER=" + platform.socket,
                                             program("quorlin")] + list(words))
        call = ["call", "alpha", "7", "i32", "5", "s16", "hi"]
        echo = ["quorlin.bench.Echo", "/quorlin/bench/Echo", "quorlin.bench.Echo"]
        busctl_call = busctl + ["call"] + echo + ["Echo", "is", "5", "hi"]
        floor = os.path.join(small.folder, "floor.sock")
        small.start([program("quorlin-bench-floor"), "serve", floor])
        wait_for(floor)
        small.grow_to(SERIES[0])
        for count in SERIES:
            full.grow_to(count)
            dbus.grow_to(count)
            timed = alternate({"quorlin list": quorlin(full, "list"),
                               "busctl list": busctl + ["list"],
                               "quorlin call": quorlin(full, *call),
                               "busctl call": busctl_call}, list_rounds, 2)
            for name in series:
                series[name][count] = timed[name]
        lists = alternate({"quorlin list %d" % SERIES[0]: quorlin(small, "list"),
                           "quorlin list %d" % SERIES[-1]: quorlin(full, "list"),
                           "busctl list": busctl + ["list"]}, list_rounds * 2, 2)
        calls = alternate({
            "/bin/true": ["/bin/true"],
            "quorlin call": quorlin(full, *call),
            "quorlin check": quorlin(full, "check", "alpha"),
            "floor": [program("quorlin-bench-floor"), "call", floor, "3"],
            "dbus-send": ["dbus-send", "--bus=" + dbus.address, "--print-reply",
                          "--dest=quorlin.bench.Echo", "/quorlin/bench/Echo",
                          "quorlin.bench.Echo.Echo", "int32:5", "string:hi"],
            "busctl call": busctl_call,
            "gdbus call": ["gdbus", "call", "--address", dbus.address, "--dest",
                           "quorlin.bench.Echo", "--object-path", "/quorlin/bench/Echo",
                           "--method", "quorlin.bench.Echo.Echo", "5", "hi"],
        }, rounds // 4 if args.quick else rounds // 2, 10)
        env = dict(os.environ, QUORLIN_SERVICE_MANAGER=full.socket)
        rss_call = peak_rss_kb([program("quorlin")] + call, env)
        rss_true = peak_rss_kb(["/bin/true"], env)
    finally:
        small.close()
        full.close()
        dbus.close()

    table.add("quorlin call (whole process)", calls["quorlin call"], "/bin/true",
              calls["/bin/true"], 1.10, unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"], "dbus-send --print-reply",
              calls["dbus-send"], 0.30, unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"], "busctl call",
              calls["busctl call"], unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"], "gdbus call",
              calls["gdbus call"], unit="s")
    table.add("quorlin check (whole process)", calls["quorlin check"], "/bin/true",
              calls["/bin/true"], unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"],
              "static process, 3 raw round trips", calls["floor"], unit="s")
    first, last = SERIES[0], SERIES[-1]
    per_service = ((lists["quorlin list %d" % last] - lists["quorlin list %d" % first])
                   / (last - first))
    table.add("quorlin list, per service (%d vs %d)" % (last, first), per_service,
              "raw round trip, 64 B", raw, 1.5, unit="s")
    table.add("quorlin list, per service (%d vs %d)" % (last, first), per_service,
              "pair-passing + raw round trip", floor_step, unit="s")
    table.add("quorlin list, %d services" % last, lists["quorlin list %d" % last],
              "busctl list, %d names" % last, lists["busctl list"], 0.15, unit="s")
    bound = 0.5
    table.add("quorlin list, 100 services, 10 stopped", stopped_services_listing(bound),
              "one query bound", bound, 1.3, unit="s")
    seconds = 1 if args.quick else 2
    one, four = one_and_four_processes(8, seconds, 3 if args.quick else 5)
    table.add("calls/s, 4 client processes, 8 threads", four,
              "1 client process", one, 1.6, lower_is_better=False, unit="/s")
    table.add("calls/s, 4 client processes, 4 threads", calls_per_second(4, 4, seconds),
              "1 client process", one, lower_is_better=False, unit="/s")
    table.add("calls/s, 4 client processes, 1 thread", calls_per_second(4, 1, seconds),
              "1 client process", one, lower_is_better=False, unit="/s")
    table.add("peak RSS, quorlin call", rss_call, "/bin/true", rss_true, 2.0, unit="KB")
    before, after, peak = manager_memory(10000)
    table.add("manager RSS, 10,000 names", after, "16 MiB", 16 * 1024, 1.0, unit="KB")
    table.add("lookups/s, 4 client processes", lookups, "1 lookup at a time",
              1 / ns("BM_Lookup"), lower_is_better=False, unit="/s")
    notes = ["manager RSS before the 10,000 names: %d KB, peak: %d KB" % (before, peak)]
    references, reference_notes = reference_semantics(args.quick)
    references += listing_against_old_main(args.quick)
    return table, series, notes + reference_notes, references


def plot(series, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no plot: python3-matplotlib is not installed)")
        return
    figure, (calls, lists) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name, style in (("quorlin call", "o-"), ("busctl call", "s--")):
        counts = sorted(series[name])
        calls.plot(counts, [series[name][c] * 1e3 for c in counts], style, label=name)
    calls.set(title="One call, whole command", xlabel="registered services",
              ylabel="median time (ms)")
    calls.set_ylim(bottom=0)
    for name, style in (("quorlin list", "o-"), ("busctl list", "s--")):
        counts = sorted(series[name])
        lists.plot(counts, [series[name][c] * 1e3 for c in counts], style, label=name)
    lists.set(title="Listing every service", xlabel="registered services",
              ylabel="median time (ms)")
    for axes in (calls, lists):
        axes.grid(alpha=0.3)
        axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print("plot written to " + path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs, rougher figures")
    parser.add_argument("--markdown", help="also write the table as markdown to this file")
    parser.add_argument("--plot", help="write a PNG of call and list times to this file")
    parser.add_argument("--no-build", action="store_true", help="use the existing build")
    args = parser.parse_args()
    if not args.no_build:
        build()
    table, series, notes, references = measure(args)
    print("\n".join(table.lines()))
    print()
    print("\n".join(reference_lines(references)))
    for note in notes:
        print(note)
    print("machine: %s, %d CPUs" % (os.uname().release, os.cpu_count() or 0))
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write("\n".join(table.lines(markdown=True)) + "\n\n")
            out.write("| services | quorlin list | busctl list | quorlin call | busctl call |\n")
            out.write("|---|---|---|---|---|\n")
            for count in sorted(series["quorlin list"]):
                out.write("| %d | %s | %s | %s | %s |\n" % (
                    count, fmt(series["quorlin list"][count], "s"),
                    fmt(series["busctl list"][count], "s"),
                    fmt(series["quorlin call"][count], "s"),
                    fmt(series["busctl call"][count], "s")))
            out.write("\n" + "\n".join(reference_lines(references, markdown=True)) + "\n")
    if args.plot:
        plot(series, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
