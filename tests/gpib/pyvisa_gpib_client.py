"""PyVISA as a client of libparlanto-visa's GPIB backend.

argv: the runtime's path, the "++" controller stand-in program, and "pty" or
"tcp". The stand-in serves a pseudo-terminal or a TCP port of 127.0.0.1 with
instruments at addresses 5 and 22; a configuration file names it GPIB0.
Exits 77 (skipped) when PyVISA cannot be imported.
"""
import os
import subprocess
import sys
import tempfile

try:
    import pyvisa
    from pyvisa import constants
except ImportError:
    sys.exit(77)

runtime, program, link = sys.argv[1], sys.argv[2], sys.argv[3]
standin = subprocess.Popen([program, "--" + link], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
kind, where = standin.stdout.readline().split()
if kind == "PTY":
    adapter = "ASRL%s::INSTR" % where
else:
    adapter = "TCPIP::127.0.0.1::%s::SOCKET" % where

try:
    with tempfile.TemporaryDirectory() as folder:
        conf = os.path.join(folder, "visa-gpib.conf")
        with open(conf, "w") as f:
            f.write("# the stand-in adapter\nGPIB0 = %s\n" % adapter)
        os.environ["PARLANTO_VISA_GPIB"] = conf

        rm = pyvisa.ResourceManager(runtime)
        names = rm.list_resources("GPIB?*INSTR")
        assert set(names) == {"GPIB0::5::INSTR", "GPIB0::22::INSTR"}, names
        info = rm.resource_info("GPIB0::22::INSTR")
        assert info.interface_type == constants.InterfaceType.gpib, info

        meter = rm.open_resource("GPIB0::5::INSTR")
        supply = rm.open_resource("GPIB0::22::INSTR")
        for inst in (meter, supply):
            inst.timeout = 3000
        # PyVISA reads to END here (no read termination): the adapter's
        # output ends.
        assert meter.query("*IDN?") == "Ostvale Instruments,GPIB-DMM,5,1.0\n"
        supply.read_termination = "\n"
        assert supply.query("*IDN?") == "Ostvale Instruments,GPIB-PSU,22,2.1"

        supply.write("STB 65")
        assert supply.read_stb() == 65
        assert supply.read_stb() == 1  # the poll cleared RQS
        supply.assert_trigger()
        supply.assert_trigger()
        assert supply.query("TRG:COUN?") == "2"
        supply.write("*IDN?")
        supply.clear()
        assert supply.read_stb() & 0x10 == 0  # the reply went with the clear
        assert supply.query("CLR:COUN?") == "1"
        assert meter.query("TRG:COUN?") == "0\n"

        supply.control_ren(constants.RENLineOperation.address_gtl)
        assert supply.query("REN?") == "LOCAL"
        supply.control_ren(constants.RENLineOperation.asrt_llo)
        assert supply.query("REN?") == "LOCKOUT"
        try:
            supply.control_ren(constants.RENLineOperation.deassert)
            raise AssertionError("deasserting REN should be refused")
        except pyvisa.errors.VisaIOError as e:
            assert e.error_code == constants.StatusCode.error_nonsupported_operation, e

        block = meter.query_binary_values("DATA? 1000", datatype="B",
                                          header_fmt="empty", expect_termination=False,
                                          data_points=1000)
        assert list(block) == [i & 0xFF for i in range(1000)], block[:8]

        meter.close()
        supply.close()
        rm.close()
finally:
    standin.stdin.close()
    standin.wait()
print("PyVISA over the \"++\" stand-in (%s): listed, *IDN?, status byte, trigger, clear, REN"
      % link)
