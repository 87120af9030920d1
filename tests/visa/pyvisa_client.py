"""PyVISA as a third-party client of libparlanto-visa (path in argv[1]).

Exits 77 (skipped) when PyVISA cannot be imported.
"""
import sys

try:
    import pyvisa
    from pyvisa import constants
except ImportError:
    sys.exit(77)

rm = pyvisa.ResourceManager(sys.argv[1])
names = rm.list_resources("?*INSTR")
assert "GPIB0::12::INSTR" in names, names
assert "ASRL1::INSTR" in names, names

info = rm.resource_info("dmm")
assert info.resource_name == "GPIB0::12::INSTR", info
assert info.alias == "dmm", info

for name in ("GPIB0::12::INSTR", "USB0::0x1111::0x2222::SN1::0::INSTR"):
    inst = rm.open_resource(name, read_termination="\n", write_termination="\n")
    inst.timeout = 2000
    inst.clear()
    assert inst.query("*IDN?").startswith("Ostvale Instruments,"), name
    assert isinstance(inst.read_stb(), int)
    inst.assert_trigger()
    assert inst.read() == "TRIGGERED", name
    for mode in (constants.RENLineOperation.asrt,
                 constants.RENLineOperation.asrt_llo,
                 constants.RENLineOperation.deassert_gtl):
        inst.control_ren(mode)
    inst.clear()
    inst.close()

scope = rm.open_resource("USB0::0x1111::0x2222::SN1::0::INSTR")
scope.timeout = 5000
scope.write_termination = "\n"
values = scope.query_binary_values("CURV:SHORT?", datatype="B", container=bytes)
assert values == bytes(i & 0xFF for i in range(1000)), len(values)
scope.close()

rm.close()
print("pyvisa client: ok")
