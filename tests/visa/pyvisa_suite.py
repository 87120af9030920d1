"""PyVISA's own instrument-assisted test suite (Debian's python3-pyvisa,
pyvisa/testsuite/keysight_assisted_tests, read where the package installed
it) run against our runtime:

  pyvisa_suite.py sim RUNTIME DEFINITIONS
      the test instrument simulated inside the runtime (PARLANTO_VISA_SIM)
  pyvisa_suite.py server RUNTIME DEFINITIONS SERVER
      the test instrument served by parlanto-instrument-server on 127.0.0.1
      (VXI-11 and a raw socket on port 5025), as the suite expects it

The instruments are configured as a user does it: an alias file naming
`tcpip = TCPIP::127.0.0.1::INSTR` and `socket5025 = TCPIP::127.0.0.1::5025::SOCKET`.
The suite names 127.0.0.1 and port 5025 itself, and VXI-11 registers with the
portmapper, which serves the whole machine: as root the server run takes a
network and mount namespace of its own (its own loopback, its own rpcbind);
otherwise it needs the machine's portmapper and a free port 5025.

The tests skipped, each with its reason, are in pyvisa_suite_plugin.py. Prints
the counts and exits 0 when nothing failed and nothing erred, 77 (skipped)
when the suite or pytest is missing or the server run has no portmapper.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = "pyvisa.testsuite.keysight_assisted_tests"
ALIASES = ("tcpip = TCPIP::127.0.0.1::INSTR\n"
           "socket5025 = TCPIP::127.0.0.1::5025::SOCKET\n")


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def plain_env():
    """The environment for programs that load no runtime of ours: without the
    sanitizer runtime a sanitizer run preloads into python3."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_until(condition, what, limit=30.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(what + " did not come up")
        time.sleep(0.05)


class Server:
    """parlanto-instrument-server, ready once it printed a line per resource."""

    def __init__(self, program, definitions):
        self.proc = subprocess.Popen([program, "--listen", "127.0.0.1", definitions],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=plain_env())
        self.lines = []
        while len(self.lines) < 2:
            line = self.proc.stdout.readline()
            if not line:
                self.proc.kill()
                raise SystemExit("server did not start: " + self.proc.stderr.read())
            self.lines.append(line.strip())
        print("server: " + "; ".join(self.lines))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=30)
        if status != 0:
            raise SystemExit("server ended with %d: %s" % (status, self.proc.stderr.read()))


def private_network():
    """In a namespace of our own: the loopback up, /run private, our rpcbind."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, env=plain_env())
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True, env=plain_env())
    rpcbind = shutil.which("rpcbind") or "/usr/sbin/rpcbind"
    proc = subprocess.Popen([rpcbind, "-f", "-w"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=plain_env())
    wait_until(lambda: answers(111), "rpcbind")
    return proc


def run_pytest(env, workdir):
    counts_file = os.path.join(workdir, "counts.json")
    env = dict(env, PYVISA_SUITE_COUNTS=counts_file)
    command = [sys.executable, "-m", "pytest", "--pyargs", SUITE, "-p", "pyvisa_suite_plugin",
               "-p", "no:cacheprovider", "--rootdir", workdir, "-rsxX", "-q"]
    status = subprocess.call(command, cwd=workdir, env=env)
    counts = {}
    if os.path.exists(counts_file):
        with open(counts_file) as f:
            counts = json.load(f)
    print("PyVISA suite: " + ", ".join("%d %s" % (n, k) for k, n in counts.items()))
    return status, counts


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("sim", "server"):
        raise SystemExit(__doc__)
    mode, runtime, definitions = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        import pytest  # noqa: F401
        import pyvisa.testsuite.keysight_assisted_tests  # noqa: F401
    except ImportError as e:
        skip("PyVISA's suite or pytest is missing (Debian: python3-pyvisa, python3-pytest): %s" % e)

    if mode == "server" and "PYVISA_SUITE_INSIDE" not in os.environ:
        # Containers may refuse new namespaces even to root: then as anyone else.
        if os.geteuid() == 0 and shutil.which("unshare") and subprocess.call(
                ["unshare", "--net", "--mount", "--propagation", "private", "true"],
                stderr=subprocess.DEVNULL, env=plain_env()) == 0:
            env = dict(os.environ, PYVISA_SUITE_INSIDE="1")
            sys.exit(subprocess.call(["unshare", "--net", "--mount", "--propagation", "private",
                                      sys.executable] + sys.argv, env=env))
        if not answers(111):
            skip("no portmapper runs and no namespace of our own could be made for the server")
        if answers(5025):
            skip("port 5025 of 127.0.0.1 is taken and no namespace of our own could be made")

    workdir = tempfile.mkdtemp(prefix="pyvisa-suite-")
    rpcbind = server = None
    try:
        aliases = os.path.join(workdir, "visa-aliases.conf")
        with open(aliases, "w") as f:
            f.write(ALIASES)
        env = dict(os.environ)
        env.update({
            "PYVISA_LIBRARY": runtime,
            "PYVISA_KEYSIGHT_VIRTUAL_INSTR": "1",
            "PARLANTO_VISA_ALIASES": aliases,
            # The test instrument is the only one listed: the suite opens
            # resource number 0 of the list.
            "PARLANTO_VISA_SERIAL_PORTS": "",
            "PARLANTO_VISA_USB": "off",
            "PARLANTO_VISA_SIM": definitions if mode == "sim" else "",
            # Nothing is written beside the installed suite.
            "PYTHONDONTWRITEBYTECODE": "1",
            "PYTHONPATH": HERE + os.pathsep + env.get("PYTHONPATH", ""),
            "HOME": workdir,
        })
        if mode == "server":
            if "PYVISA_SUITE_INSIDE" in os.environ:
                rpcbind = private_network()
            server = Server(sys.argv[4], definitions)
        status, counts = run_pytest(env, workdir)
    finally:
        if server:
            server.stop()
        if rpcbind:
            rpcbind.terminate()
            rpcbind.wait(timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)
    if status != 0 or not counts or counts["failed"] or counts["error"]:
        sys.exit(1)


if __name__ == "__main__":
    main()
