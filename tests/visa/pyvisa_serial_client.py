"""PyVISA as a client of libparlanto-visa's serial backend (path in argv[1]).

A pseudo-terminal stands in for a serial instrument; a thread answers on its
master side. The port is named in the alias file, so it is listed although
the machine's enumeration does not find it. Exits 77 (skipped) when PyVISA
cannot be imported.
"""
import os
import sys
import tempfile
import threading
import tty

try:
    import pyvisa
    from pyvisa import constants
except ImportError:
    sys.exit(77)

master, slave = os.openpty()
tty.setraw(master)
port = os.ttyname(slave)
name = "ASRL%s::INSTR" % port


def instrument():
    line = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            return
        for byte in data:
            if byte != 0x0A:
                line += bytes([byte])
                continue
            if line == b"*IDN?":
                os.write(master, b"Ostvale Instruments,PTY-1,0,1.0\n")
            elif line == b"*STB?":
                os.write(master, b"16\n")
            line = b""


threading.Thread(target=instrument, daemon=True).start()

with tempfile.TemporaryDirectory() as folder:
    aliases = os.path.join(folder, "aliases.conf")
    with open(aliases, "w") as f:
        f.write("bench-psu = %s\n" % name)
    os.environ["PARLANTO_VISA_ALIASES"] = aliases

    rm = pyvisa.ResourceManager(sys.argv[1])
    names = rm.list_resources("ASRL?*")
    assert name in names, names
    info = rm.resource_info("bench-psu")
    assert info.resource_name == name, info
    assert info.interface_type == constants.InterfaceType.asrl, info

    inst = rm.open_resource("bench-psu", read_termination="\n", write_termination="\n")
    inst.timeout = 2000
    inst.baud_rate = 115200
    assert inst.baud_rate == 115200
    assert inst.query("*IDN?") == "Ostvale Instruments,PTY-1,0,1.0", name
    inst.set_visa_attribute(constants.VI_ATTR_IO_PROT, constants.VI_PROT_4882_STRS)
    assert inst.read_stb() == 16
    inst.close()
    rm.close()

print("pyvisa serial client: ok")
