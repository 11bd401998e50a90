#!/usr/bin/python3
"""Runs every benchmark in one go and prints each figure beside its floor or
its peer, the ratio, and the target.

    bench/run.sh [--quick] [--markdown FILE] [--plot FILE]

The floors: /bin/true for a whole process, a raw AF_UNIX round trip between
two processes for a call. The peer: D-Bus, with a private dbus-daemon, an
equivalent echo service and the command-line tools a Linux user would use.
Ratios are only compared within one run.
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


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORLIN_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2), "--target",
                    "quorlin", "quorlin-servicemanager", "quorlin-echo",
                    "quorlin-bench-services", "quorlin_ipc_benchmark"],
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
        subprocess.run([program("quorlin-echo"), "--daemon", "alpha", "alpha.IAlpha"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        self.count = 1
        self.batches = 0

    def grow_to(self, count):
        self.batches += 1
        self.start([program("quorlin-bench-services"), str(count - self.count),
                    "svc%d_" % self.batches], env=self.env, ready_line=True)
        self.count = count

    def close(self):
        # The echo service is a daemon: it ends when the manager does.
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


def hyperfine(commands, runs, warmup, env=None):
    """Medians in seconds, by command name, from one hyperfine run."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        argv = ["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup",
                str(warmup), "--export-json", export.name]
        names = list(commands)
        for name in names:
            argv += ["-n", name, commands[name]]
        subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
        with open(export.name) as text:
            results = json.load(text)["results"]
    return {name: result["median"] for name, result in zip(names, results)}


def google_benchmarks():
    out = subprocess.run([program("quorlin_ipc_benchmark"), "--benchmark_format=json"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    results = {}
    for entry in json.loads(out)["benchmarks"]:
        results[entry["name"].split("/real_time")[0].split("/iterations")[0]] = entry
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
                          "" if target is None else "<= %.2f" % target, met))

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


def measure(args):
    table = Table()
    bench = google_benchmarks()
    ns = lambda name: bench[name]["real_time"] * 1e-9
    raw = ns("BM_RawSocketRoundTrip/64")
    table.add("library call, i32 + s16", ns("BM_LibrarySmallCall"), "raw round trip, 64 B",
              raw, 1.2, unit="s")
    table.add("library call, 64 KiB parcel", ns("BM_LibraryLargeCall/65536"),
              "raw, same bytes", ns("BM_RawSocketRoundTrip/65536"), unit="s")
    table.add("library call, 1 MiB - 16 B parcel", ns("BM_LibraryLargeCall/1048560"),
              "raw, same bytes", ns("BM_RawSocketRoundTrip/1048560"), 1.5, unit="s")
    table.add("findService (lookup)", ns("BM_Lookup"), "raw round trip, 64 B", raw, unit="s")
    lookups = bench["BM_ParallelLookups"]["items_per_second"]

    runs = 60 if args.quick else 300
    list_runs = 5 if args.quick else 20
    quorlin, dbus = QuorlinPlatform(), DBusPeer()
    series = {"quorlin list": {}, "busctl list": {}, "quorlin call": {}, "busctl call": {}}
    calls = {}
    try:
        busctl = ["busctl", "--address=" + dbus.address, "--no-pager"]
        call_commands = {
            "quorlin call": program("quorlin") + " call alpha 7 i32 5 s16 hi",
            "quorlin check": program("quorlin") + " check alpha",
            "/bin/true": "/bin/true",
            "dbus-send": "dbus-send --bus=%s --print-reply --dest=quorlin.bench.Echo "
                         "/quorlin/bench/Echo quorlin.bench.Echo.Echo int32:5 string:hi"
                         % dbus.address,
            "busctl call": " ".join(busctl) + " call quorlin.bench.Echo /quorlin/bench/Echo "
                                              "quorlin.bench.Echo Echo is 5 hi",
            "gdbus call": "gdbus call --address %s --dest quorlin.bench.Echo --object-path "
                          "/quorlin/bench/Echo --method quorlin.bench.Echo.Echo 5 hi"
                          % dbus.address,
        }
        for count in SERIES:
            quorlin.grow_to(count)
            dbus.grow_to(count)
            lists = hyperfine({"quorlin list": program("quorlin") + " list",
                               "busctl list": " ".join(busctl) + " list"},
                              list_runs, 2, quorlin.env)
            series["quorlin list"][count] = lists["quorlin list"]
            series["busctl list"][count] = lists["busctl list"]
            timed = hyperfine({name: call_commands[name]
                               for name in ("quorlin call", "busctl call")},
                              max(20, runs // 5), 5, quorlin.env)
            series["quorlin call"][count] = timed["quorlin call"]
            series["busctl call"][count] = timed["busctl call"]
            if count == SERIES[-1]:
                calls = hyperfine(call_commands, runs, 20, quorlin.env)
                rss_call = peak_rss_kb([program("quorlin"), "call", "alpha", "7", "i32", "5",
                                        "s16", "hi"], quorlin.env)
                rss_true = peak_rss_kb(["/bin/true"], quorlin.env)
    finally:
        quorlin.close()
        dbus.close()

    table.add("quorlin call (whole process)", calls["quorlin call"], "/bin/true",
              calls["/bin/true"], 1.15, unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"], "dbus-send --print-reply",
              calls["dbus-send"], 0.35, unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"], "busctl call",
              calls["busctl call"], unit="s")
    table.add("quorlin call (whole process)", calls["quorlin call"], "gdbus call",
              calls["gdbus call"], unit="s")
    table.add("quorlin check (whole process)", calls["quorlin check"], "/bin/true",
              calls["/bin/true"], unit="s")
    first, last = SERIES[0], SERIES[-1]
    per_service = (series["quorlin list"][last] - series["quorlin list"][first]) / (last - first)
    table.add("quorlin list, per service (%d vs %d)" % (last, first), per_service,
              "raw round trip, 64 B", raw, 2.5, unit="s")
    table.add("quorlin list, %d services" % last, series["quorlin list"][last],
              "busctl list, %d names" % last, series["busctl list"][last], 0.3, unit="s")
    table.add("peak RSS, quorlin call", rss_call, "/bin/true", rss_true, 2.0, unit="KB")
    before, after, peak = manager_memory(10000)
    table.add("manager RSS, 10,000 names", after, "16 MiB", 16 * 1024, 1.0, unit="KB")
    table.add("lookups/s, 4 client processes", lookups, "1 lookup at a time",
              1 / ns("BM_Lookup"), lower_is_better=False, unit="/s")
    notes = ["manager RSS before the 10,000 names: %d KB, peak: %d KB" % (before, peak)]
    return table, series, notes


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
    table, series, notes = measure(args)
    print("\n".join(table.lines()))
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
    if args.plot:
        plot(series, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
