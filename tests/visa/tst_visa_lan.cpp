// The LAN backend of libparlanto-visa (raw socket and HiSLIP), driven
// through the program's dlopen binding against parlanto-instrument-server
// on a loopback address of this test's own.
#include <QtTest>
#include <string>

#include "InstrumentServer.h"
#include "VisaLibrary.h"

using parlanto::VisaLibrary;

namespace {

// This program's own loopback address: other test programs use others.
const char *const kAddress = "127.0.0.31";

}  // namespace

class TestVisaLan : public QObject {
    Q_OBJECT

private:
    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    ViSession m_rm = VI_NULL;
    InstrumentServer m_server;

    ViSession open(const std::string &name, ViStatus expected = VI_SUCCESS) {
        ViSession vi = VI_NULL;
        const ViStatus st = m_lib.viOpen(m_rm, name.c_str(), VI_NO_LOCK, 2000, &vi);
        if (st != expected)
            qWarning("viOpen(%s) = 0x%08X", name.c_str(), unsigned(st));
        return vi;
    }
    ViStatus write(ViSession vi, const std::string &data) {
        ViUInt32 written = 0;
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             &written);
    }
    std::string read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        std::string buf(count, '\0');
        ViUInt32 got = 0;
        const ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.resize(got);
        return buf;
    }
    std::string socketName() const { return m_server.resource("socket"); }

private slots:
    void initTestCase() {
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        qputenv("PARLANTO_VISA_SIM", "");
        QVERIFY2(m_server.start(PARLANTO_INSTRUMENT_SERVER, kAddress,
                                {PARLANTO_TEST_DATA "/lan.yaml"}, 1),
                 m_server.error().c_str());
        QVERIFY2(m_lib.load(), m_lib.lastError().c_str());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() {
        m_lib.viClose(m_rm);
        QCOMPARE(m_server.stop(), 0);
    }

    void socketQueryEndsAtTermChar() {
        const ViSession vi = open(socketName());
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string("Ostvale Instruments,DM-3065,OV000123,1.02\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        m_lib.viClose(vi);
    }
};

QTEST_GUILESS_MAIN(TestVisaLan)
#include "tst_visa_lan.moc"
