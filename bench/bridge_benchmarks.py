#!/usr/bin/python3
"""The bridge beside its floors, all in one run: `quorlin list` of 1,000
services through a session over SSH (to a private sshd on 127.0.0.1) and over
a plain local transport, beside the same listing at home; and a call's round
trip over SSH beside the SSH channel's own round trip.

    bench/bridge.sh [--quick] [--markdown FILE]
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_benchmarks import BUILD, QuorlinPlatform, Table, build, program  # noqa: E402

SERVICES = 1000


class PrivateSshd:
    """The tests' own sshd, served by quorlin-bench-ssh-round-trip --serve."""

    def __init__(self, programs):
        self.child = subprocess.Popen([program("quorlin-bench-ssh-round-trip"), "--serve"] +
                                      programs, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lines = [self.child.stdout.readline().decode().rstrip("\n")
                 for _ in range(len(programs) + 2)]
        if lines[-1] != "ready":
            raise RuntimeError("the private sshd did not start")
        self.command = lines[0]
        self.copies = lines[1:-1]

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=30)


def in_session(transport, argv, env):
    """What `argv` prints, run in a session whose manager is over `transport`."""
    env = dict(env, PATH=os.path.join(BUILD, "bin") + ":" + os.environ["PATH"])
    return subprocess.run([program("quorlin-session"), "--remote", transport, "--"] + argv,
                          env=env, check=True, stdout=subprocess.PIPE).stdout.decode()


def calls_per_second(transport, env, seconds):
    out = in_session(transport, [program("quorlin-bench-callers"), "alpha", "1", str(seconds)],
                     env)
    return float(out.split()[-1])


def measure(args):
    far = QuorlinPlatform()
    # The far user (SSH's) reaches the manager's socket in the platform's folder.
    os.chmod(far.folder, 0o755)
    sshd = PrivateSshd([program("quorlin-bridge"), program("quorlin-bench-ssh-round-trip")])
    table = Table()
    try:
        far.grow_to(SERVICES)
        ssh = "%s %s --stdio --socket %s" % (sshd.command, sshd.copies[0], far.socket)
        plain = "exec %s --stdio --socket %s" % (program("quorlin-bridge"), far.socket)
        at_home = ["QUORLIN_SERVICE_MANAGER=" + far.socket, program("quorlin"), "list"]
        expected = subprocess.run(at_home[1:], env=far.env, check=True,
                                  stdout=subprocess.PIPE).stdout.decode()
        rounds = "5" if args.quick else "15"
        lists = {}
        for name, transport in (("ssh", ssh), ("plain", plain)):
            listed = in_session(transport, [program("quorlin"), "list"], far.env)
            if listed != expected:
                raise RuntimeError("the listing over %s differs from the one at home" % name)
            out = in_session(transport, [program("quorlin-bench-alternate"), rounds, "2", "--",
                                         program("quorlin"), "list", "--"] + at_home, far.env)
            remote, local = (float(line.split()[0]) for line in out.split("\n")[:2])
            lists[name] = (remote, local)
        table.add("quorlin list, %d services, over SSH" % SERVICES, lists["ssh"][0],
                  "quorlin list at home", lists["ssh"][1], 3.0, unit="s")
        table.add("quorlin list, %d services, plain transport" % SERVICES, lists["plain"][0],
                  "quorlin list at home", lists["plain"][1], unit="s")

        # The floor and the calls take turns, so that the machine's drift
        # reaches both; medians of the turns are compared.
        seconds = 1 if args.quick else 2
        floor_argv = ([program("quorlin-bench-ssh-round-trip"), "--rounds", "1000", "--"] +
                      sshd.command.replace("'", "").split() + ["cat"])
        trips, remote_calls, plain_calls, home_calls = [], [], [], []
        for _ in range(3):
            floor = subprocess.run(floor_argv, check=True, stdout=subprocess.PIPE).stdout
            trips.append(float(floor.decode().split()[0]) * 1e-6)
            remote_calls.append(1.0 / calls_per_second(ssh, far.env, seconds))
            plain_calls.append(1.0 / calls_per_second(plain, far.env, seconds))
            home = subprocess.run([program("quorlin-bench-callers"), "alpha", "1", str(seconds)],
                                  env=far.env, check=True, stdout=subprocess.PIPE).stdout
            home_calls.append(1.0 / float(home.decode().split()[-1]))
        ssh_trip = statistics.median(trips)
        remote_call = statistics.median(remote_calls)
        plain_call = statistics.median(plain_calls)
        home_call = statistics.median(home_calls)
        table.add("call round trip over SSH", remote_call, "SSH channel round trip, 64 B",
                  ssh_trip, 2.0, unit="s")
        table.add("call round trip, plain transport", plain_call, "call at home", home_call,
                  unit="s")
        table.add("call round trip at home", home_call, "SSH channel round trip, 64 B",
                  ssh_trip, unit="s")
    finally:
        sshd.close()
        far.close()
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer runs, rougher figures")
    parser.add_argument("--markdown", help="also write the table as markdown to this file")
    parser.add_argument("--no-build", action="store_true", help="use the existing build")
    args = parser.parse_args()
    if not args.no_build:
        build(["quorlin-session", "quorlin-bridge", "quorlin-bench-ssh-round-trip"])
    table = measure(args)
    print("\n".join(table.lines()))
    print("machine: %s, %d CPUs" % (os.uname().release, os.cpu_count() or 0))
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write("\n".join(table.lines(markdown=True)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
