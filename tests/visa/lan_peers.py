"""Programs written outside the project against parlanto-instrument-server.

    lan_peers.py runtime SERVER RUNTIME YAML ADDRESS   PyVISA loading our runtime: socket and HiSLIP
    lan_peers.py pyvisa-py SERVER YAML ADDRESS         pyvisa-py (@py) as a socket client
    lan_peers.py lxi SERVER YAML ADDRESS               lxi-tools' raw SCPI client
    lan_peers.py tshark SERVER RUNTIME YAML ADDRESS    tshark decodes a HiSLIP and a socket
                                                       session of our runtime: nothing malformed

The server is started here on ADDRESS (a loopback address of the test's own)
and stopped with SIGTERM at the end. Exits 77 (skipped) when the peer is not
installed.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

IDN = "Ostvale Instruments,DM-3065,OV000123,1.02"


def plain_env():
    """The environment for programs of the system (tshark, lxi): without the
    sanitizer runtime a sanitizer build preloads into Python."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def start_server(server, yaml_file, address):
    proc = subprocess.Popen([server, "--listen", address, yaml_file], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    served = {}
    for _ in range(4):  # tests/data/lan.yaml serves four resources
        line = proc.stdout.readline()
        if not line:
            sys.exit("server ended: " + proc.stderr.read())
        name, protocol, port = line.split()
        served.setdefault(protocol, []).append((name, int(port)))
    return proc, served


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(60) == 0, "the server did not end cleanly"


def check_runtime(rm, served):
    from pyvisa import constants
    socket_name = served["socket"][0][0]
    hislip_name = served["hislip"][0][0]
    # Listed when typed as a search expression: it answers.
    assert rm.list_resources(socket_name) == (socket_name,), rm.list_resources(socket_name)

    sock = rm.open_resource(socket_name, read_termination="\n", write_termination="\n")
    sock.timeout = 5000
    assert sock.query("*IDN?") == IDN
    # The 488.2 operations as strings, as VISA does for sockets.
    sock.io_protocol = constants.IOProtocol.protocol4882_strs
    sock.write("BOGUS")
    assert sock.read() == "ERROR"
    assert sock.read_stb() & 0x24 == 0x24
    sock.assert_trigger()
    assert sock.read() == "TRIGGERED"
    sock.clear()
    assert sock.read_stb() & 0x24 == 0
    sock.lock_excl()
    assert sock.query("*IDN?") == IDN
    sock.unlock()
    sock.close()

    inst = rm.open_resource(hislip_name, write_termination="\n")
    inst.timeout = 5000
    assert inst.get_visa_attribute(constants.VI_ATTR_TCPIP_IS_HISLIP)
    assert inst.query("*IDN?") == IDN + "\n"
    inst.write("*IDN?")
    assert inst.read_stb() & 0x10
    assert inst.read() == IDN + "\n"
    inst.assert_trigger()
    assert inst.read() == "TRIGGERED\n"
    inst.write("*IDN?")
    inst.clear()
    assert inst.query("MEAS:VOLT:DC?") == "+1.234500E+00\n"
    inst.lock_excl()
    assert inst.query("*IDN?") == IDN + "\n"
    inst.unlock()
    key = inst.lock(requested_key="bench")
    assert key in ("bench", b"bench"), key
    inst.unlock()
    for mode in (constants.RENLineOperation.asrt, constants.RENLineOperation.deassert_gtl):
        inst.control_ren(mode)
    values = inst.query_binary_values("CURV?", datatype="B", container=bytes)
    assert values == bytes(i & 0xFF for i in range(1 << 20)), len(values)
    inst.close()


def check_capture(tshark, pyvisa, server, runtime, yaml_file, address):
    import tempfile
    proc, served = start_server(server, yaml_file, address)
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "lan.pcapng")
        log = open(os.path.join(tmp, "tshark.log"), "w+")
        # It stops on its own too, should this script be killed.
        capture = subprocess.Popen([tshark, "-i", "lo", "-f", "host " + address, "-a",
                                    "duration:150", "-w", pcap],
                                   stdout=subprocess.DEVNULL, stderr=log, text=True,
                                   env=plain_env())
        # tshark says it captures before it does: traffic starts once a marker
        # datagram has reached the file.
        marker = "parlanto-capture-%d" % os.getpid()
        deadline = time.monotonic() + 30
        seen = False
        while not seen and time.monotonic() < deadline and capture.poll() is None:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.sendto(marker.encode(), (address, 9))
            if os.path.exists(pcap):
                found = subprocess.run([tshark, "-r", pcap, "-Y",
                                        'udp.dstport == 9 && frame contains "%s"' % marker],
                                       capture_output=True, text=True, timeout=60,
                                       env=plain_env())
                seen = bool(found.stdout.strip())
            if not seen:
                time.sleep(0.2)
        if not seen:
            stop_server(proc)
            capture.kill()
            capture.wait(60)
            log.seek(0)
            print("tshark captures nothing here: " + log.read()[:500])
            sys.exit(77)
        try:
            rm = pyvisa.ResourceManager(runtime)
            check_runtime(rm, served)
            rm.close()
        finally:
            stop_server(proc)
            capture.send_signal(signal.SIGINT)
            capture.wait(60)
        everything = subprocess.run([tshark, "-r", pcap], capture_output=True, text=True,
                                    timeout=120, env=plain_env())
        if everything.returncode != 0 or not everything.stdout.strip():
            # Some containers let dumpcap open the loopback but hand it no packets.
            print("tshark captured nothing here: " + everything.stderr[:500])
            sys.exit(77)
        port = served["hislip"][0][1]
        decode = ["-d", "tcp.port==%d,hislip" % port]
        hislip = subprocess.run([tshark, "-r", pcap] + decode + ["-Y", "hislip"],
                                capture_output=True, text=True, timeout=120, env=plain_env())
        assert hislip.returncode == 0, hislip.stderr
        assert "DataEnd" in hislip.stdout or "Data" in hislip.stdout, (
            "no HiSLIP data decoded on port %d among:\n%s" % (port, everything.stdout[:2000]))
        bad = subprocess.run([tshark, "-r", pcap] + decode +
                             ["-Y", "_ws.malformed || _ws.expert.severity >= \"error\""],
                             capture_output=True, text=True, timeout=120, env=plain_env())
        assert bad.returncode == 0, bad.stderr
        assert bad.stdout.strip() == "", "malformed or erroneous packets:\n" + bad.stdout[:4000]


def main():
    mode = sys.argv[1]
    if mode == "runtime":
        server, runtime, yaml_file, address = sys.argv[2:6]
        try:
            import pyvisa
        except ImportError:
            sys.exit(77)
        proc, served = start_server(server, yaml_file, address)
        try:
            rm = pyvisa.ResourceManager(runtime)
            check_runtime(rm, served)
            rm.close()
        finally:
            stop_server(proc)
    elif mode == "pyvisa-py":
        server, yaml_file, address = sys.argv[2:5]
        try:
            import pyvisa
            import pyvisa_py  # noqa: F401
        except ImportError:
            sys.exit(77)
        proc, served = start_server(server, yaml_file, address)
        try:
            rm = pyvisa.ResourceManager("@py")
            inst = rm.open_resource(served["socket"][0][0], read_termination="\n",
                                    write_termination="\n")
            inst.timeout = 5000
            for _ in range(3):
                assert inst.query("*IDN?") == IDN
            inst.write("VOLT:RANG 5.0")
            assert inst.query("VOLT:RANG?") == "5.0"
            inst.write("VOLT:RANG 10.0")
            values = inst.query_binary_values("CURV?", datatype="B", container=bytes)
            assert values == bytes(i & 0xFF for i in range(1 << 20)), len(values)
            inst.close()
            rm.close()
        finally:
            stop_server(proc)
    elif mode == "lxi":
        server, yaml_file, address = sys.argv[2:5]
        lxi = shutil.which("lxi")
        if not lxi:
            sys.exit(77)
        proc, served = start_server(server, yaml_file, address)
        try:
            port = served["socket"][0][1]
            out = subprocess.run([lxi, "scpi", "--address", address, "--port", str(port), "--raw",
                                  "*IDN?"], capture_output=True, text=True, timeout=60,
                                 env=plain_env())
            assert out.returncode == 0, out.stderr
            assert out.stdout.strip() == IDN, out.stdout
        finally:
            stop_server(proc)
    elif mode == "tshark":
        server, runtime, yaml_file, address = sys.argv[2:6]
        tshark = shutil.which("tshark")
        try:
            import pyvisa
        except ImportError:
            sys.exit(77)
        if not tshark:
            sys.exit(77)
        check_capture(tshark, pyvisa, server, runtime, yaml_file, address)
    else:
        sys.exit("unknown mode " + mode)
    print("lan peers (%s): ok" % mode)


if __name__ == "__main__":
    main()
