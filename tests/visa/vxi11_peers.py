"""VXI-11 checked by programs that are not ours, against parlanto-instrument-server
on a loopback address of each check's own:

  vxi11_peers.py pyvisa    SERVER DEFINITIONS RUNTIME   PyVISA loading our runtime
  vxi11_peers.py pyvisa-py SERVER DEFINITIONS           Debian's pure-Python backend (@py)
  vxi11_peers.py lxi       SERVER DEFINITIONS           lxi-tools' `lxi scpi`
  vxi11_peers.py tshark    SERVER DEFINITIONS RUNTIME   tshark decoding a capture of our
                                                        runtime talking to the server

Exits 77 (skipped) when the peer is missing, no portmapper runs, or (tshark) the
loopback interface cannot be captured.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
ADDRESSES = {"pyvisa": "127.0.0.34", "pyvisa-py": "127.0.0.35", "lxi": "127.0.0.36",
             "tshark": "127.0.0.37"}
IDN = "Ostvale Instruments,DM-3065,OV000123,1.02"


def plain_env():
    """The environment for programs of the system (lxi, tshark): without the
    sanitizer runtime a sanitizer build preloads into Python."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def portmapper_runs():
    try:
        socket.create_connection(("127.0.0.1", 111), timeout=2).close()
        return True
    except OSError:
        return False


class Server:
    """parlanto-instrument-server, ready once it printed a line per resource."""

    def __init__(self, program, definitions, address, expected=4):
        self.proc = subprocess.Popen([program, "--listen", address, definitions],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        deadline = time.monotonic() + 30
        while len(self.lines) < expected and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.split())
        if len(self.lines) < expected:
            self.proc.kill()
            raise SystemExit("server did not start: " + self.proc.stderr.read())

    def resource(self, device):
        for name, protocol, _port in self.lines:
            if protocol == "vxi11" and "::" + device + "::" in name:
                return name
        raise KeyError(device)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0, self.proc.stderr.read()


def exercise(rm, name, locks=True):
    """Open, query, status byte, trigger, clear, lock and close one instrument."""
    from pyvisa import constants
    inst = rm.open_resource(name, read_termination="\n", write_termination="\n")
    inst.timeout = 5000
    assert inst.query("*IDN?") == IDN, name
    inst.write("*CLS")
    assert inst.read_stb() == 0
    inst.write("BOGUS")
    assert inst.read() == "ERROR"
    assert inst.read_stb() & 0x20 == 0x20
    inst.write("*CLS")
    inst.assert_trigger()
    assert inst.read() == "TRIGGERED", name
    inst.write("*IDN?")
    inst.clear()
    inst.timeout = 200
    try:
        inst.read()
        raise AssertionError("a reply survived the device clear")
    except pyvisa.errors.VisaIOError as e:
        assert e.error_code == constants.StatusCode.error_timeout, e
    inst.timeout = 5000
    if locks:
        inst.lock_excl(timeout=1000)
        assert inst.query("MEAS:VOLT:DC?") == "+1.234500E+00"
        inst.unlock()
    data = inst.query_binary_values("CURV?", datatype="B", container=bytes)
    assert len(data) == 1048576, len(data)
    assert inst.query("*IDN?") == IDN
    inst.close()


def service_request(inst):
    """*SRE and an error: the device asks for service over the interrupt channel."""
    from pyvisa import constants
    inst.write("*CLS")
    inst.enable_event(constants.EventType.service_request, constants.EventMechanism.queue)
    inst.write("*SRE 32")
    inst.write("BOGUS")
    event = inst.wait_on_event(constants.EventType.service_request, 10000)
    assert event.event_type == constants.EventType.service_request, event
    assert inst.read_stb() & 0x60 == 0x60
    assert inst.read() == "ERROR"
    inst.write("*SRE 0")
    inst.write("*CLS")
    inst.disable_event(constants.EventType.service_request, constants.EventMechanism.queue)


def with_pyvisa(server, runtime):
    global pyvisa
    try:
        import pyvisa
    except ImportError:
        skip("PyVISA is not installed")
    rm = pyvisa.ResourceManager(runtime)
    for device in ("inst0", "gpib0,5"):
        exercise(rm, server.resource(device))
    inst = rm.open_resource(server.resource("inst0"), read_termination="\n",
                            write_termination="\n")
    service_request(inst)
    inst.close()
    # A session of ours and one of another program see each other's locks.
    name = server.resource("inst0")
    a = rm.open_resource(name)
    a.lock_excl(timeout=1000)
    other = subprocess.run([sys.executable, "-c", LOCKED_ELSEWHERE, runtime, name],
                           capture_output=True, text=True, timeout=60)
    assert other.returncode == 0, other.stdout + other.stderr
    a.unlock()
    a.close()
    rm.close()


# In another process: the instrument is locked by someone else.
LOCKED_ELSEWHERE = """
import sys, pyvisa
from pyvisa import constants
rm = pyvisa.ResourceManager(sys.argv[1])
inst = rm.open_resource(sys.argv[2], write_termination="\\n")
try:
    inst.write("*IDN?")
    raise SystemExit("wrote to a locked instrument")
except pyvisa.errors.VisaIOError as e:
    assert e.error_code == constants.StatusCode.error_resource_locked, e
try:
    inst.lock_excl(timeout=100)
    raise SystemExit("locked a locked instrument")
except pyvisa.errors.VisaIOError as e:
    assert e.error_code == constants.StatusCode.error_timeout, e
inst.close()
"""


def with_pyvisa_py(server):
    global pyvisa
    try:
        import pyvisa
        import pyvisa_py  # noqa: F401
    except ImportError:
        skip("pyvisa-py is not installed (Debian: python3-pyvisa-py)")
    rm = pyvisa.ResourceManager("@py")
    for device in ("inst0", "gpib0,5"):
        exercise(rm, server.resource(device), locks=True)
    rm.close()


def with_lxi(server):
    lxi = shutil.which("lxi")
    if not lxi:
        skip("lxi-tools is not installed (Debian: lxi-tools)")
    address = ADDRESSES["lxi"]
    out = subprocess.run([lxi, "scpi", "-a", address, "-t", "5", "*IDN?"],
                         env=plain_env(),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == IDN, out.stdout
    out = subprocess.run([lxi, "scpi", "-a", address, "-t", "5", "MEAS:VOLT:DC?"],
                         env=plain_env(),
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "+1.234500E+00", out.stdout + out.stderr


def with_tshark(server, runtime):
    tshark = shutil.which("tshark")
    if not tshark:
        skip("tshark is not installed")
    try:
        import pyvisa
    except ImportError:
        skip("PyVISA is not installed")
    address = ADDRESSES["tshark"]
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.environ.get("VXI11_CAPTURE") or os.path.join(tmp, "vxi11.pcapng")
        # Our runtime's own exchange with the server, portmapper included.
        log = open(os.path.join(tmp, "tshark.log"), "w+")
        # All of lo: the interrupt channel runs between the client's own
        # addresses. What is looked at is picked out by address and port.
        cap = subprocess.Popen([tshark, "-i", "lo", "-w", capture],
                               stdout=subprocess.DEVNULL, stderr=log, text=True, env=plain_env())
        # Packets reach the file in blocks: a marker datagram seen in the file
        # says that everything sent before it is there too.
        def mark(text):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and cap.poll() is None:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.sendto(text.encode(), (address, 9))
                if os.path.exists(capture):
                    seen = subprocess.run([tshark, "-r", capture, "-Y",
                                           'udp.dstport == 9 && frame contains "%s"' % text],
                                          capture_output=True, text=True, timeout=60,
                                          env=plain_env())
                    if seen.stdout.strip():
                        return True
                time.sleep(0.2)
            return False

        if not mark("start"):
            cap.kill()
            log.seek(0)
            skip("tshark cannot capture on lo here: " + log.read().strip())
        rm = pyvisa.ResourceManager(runtime)
        inst = rm.open_resource(server.resource("inst0"), read_termination="\n",
                                write_termination="\n")
        inst.timeout = 5000
        assert inst.query("*IDN?") == IDN
        inst.read_stb()
        inst.assert_trigger()
        assert inst.read() == "TRIGGERED"
        inst.clear()
        inst.lock_excl(timeout=1000)
        inst.unlock()
        service_request(inst)
        inst.close()
        # A time-out ended at the device through the abort channel.
        slow = rm.open_resource(server.resource("inst1"), read_termination="\n",
                                write_termination="\n")
        slow.timeout = 100
        try:
            slow.query("*IDN?")
            raise AssertionError("no time-out")
        except pyvisa.errors.VisaIOError:
            pass
        slow.timeout = 5000
        assert slow.query("MEAS:VOLT:DC?") == "+1.234500E+00"
        slow.close()
        rm.close()
        assert mark("end"), "the capture did not see the end of the exchange"
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=30)
        core = [port for _n, protocol, port in server.lines if protocol == "vxi11"][0]

        def fields(field):
            out = subprocess.run([tshark, "-r", capture, "-d", "tcp.port==%s,rpc" % core, "-Y",
                                  field, "-T", "fields", "-e", field],
                                 capture_output=True, text=True, timeout=60, env=plain_env())
            return sorted(set(out.stdout.split()))

        # The interrupt channels listen on our side, on 127.0.0.1.
        interrupts = fields("vxi11_core.host_port")
        ports = [core] + fields("vxi11_core.abort_port") + interrupts
        assert len(ports) >= 3, ports
        decode = [tshark, "-r", capture]
        for port in ports:
            decode += ["-d", "tcp.port==%s,rpc" % port]
        ours = "(ip.addr == %s || %s)" % (
            address, " || ".join("tcp.port == %s" % p for p in interrupts))

        def shown(display):
            out = subprocess.run(decode + ["-Y", ours + " && (" + display + ")"],
                                 capture_output=True, text=True, timeout=60, env=plain_env())
            assert out.returncode == 0, out.stderr
            return out.stdout.strip()

        calls = shown("vxi11_core").upper()
        for proc in ("CREATE_LINK", "DEVICE_WRITE", "DEVICE_READ", "DEVICE_READSTB",
                     "DEVICE_TRIGGER", "DEVICE_CLEAR", "DEVICE_LOCK", "DEVICE_UNLOCK",
                     "DEVICE_ENABLE_SRQ", "CREATE_INTR_CHAN", "DESTROY_INTR_CHAN",
                     "DESTROY_LINK"):
            assert proc in calls, (proc, calls)
        assert "GETPORT" in shown("portmap").upper()
        assert "DEVICE_INTR_SRQ" in shown("vxi11_intr").upper()
        assert "DEVICE_ABORT" in shown("vxi11_async").upper()
        bad = shown("_ws.malformed || _ws.expert.severity >= error")
        assert bad == "", "malformed packets:\n" + bad


def main():
    mode, program, definitions = sys.argv[1:4]
    runtime = sys.argv[4] if len(sys.argv) > 4 else None
    if not portmapper_runs():
        skip("no portmapper runs (rpcbind)")
    server = Server(program, definitions, ADDRESSES[mode])
    try:
        if mode == "pyvisa":
            with_pyvisa(server, runtime)
        elif mode == "pyvisa-py":
            with_pyvisa_py(server)
        elif mode == "lxi":
            with_lxi(server)
        elif mode == "tshark":
            with_tshark(server, runtime)
    finally:
        server.stop()
    print("vxi11 %s: ok" % mode)


if __name__ == "__main__":
    main()
