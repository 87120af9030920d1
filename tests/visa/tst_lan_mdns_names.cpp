// The resource names that services found by mDNS/DNS-SD are listed under:
// what a user opens must reach the instrument the service announced.
#include <QtTest>

#include <arpa/inet.h>
#include <net/if.h>

#include "mdns_discovery.h"

using namespace pvisa::lan;

// Lets std::string serve as a test data column and be read back by QFETCH.
Q_DECLARE_METATYPE(std::string)

namespace {

// Builds the address a service would announce. IPv4 is tried first: "2001:db8::7" fails there and
// goes on to the IPv6 branch. Text that is neither aborts the run, so a mistyped row cannot pass
// unnoticed.
avahi::Address address(const char *text) {
    avahi::Address a{};
    if (inet_pton(AF_INET, text, &a.data.ipv4) == 1) {
        a.proto = avahi::kProtoInet;
    } else {
        a.proto = avahi::kProtoInet6;
        if (inet_pton(AF_INET6, text, a.data.ipv6) != 1)
            qFatal("not an address: %s", text);
    }
    return a;
}

}  // namespace

class TestLanMdnsNames : public QObject {
    Q_OBJECT

private slots:
    void names_data() {
        QTest::addColumn<std::string>("type");
        QTest::addColumn<std::string>("address");
        QTest::addColumn<bool>("onLoopback");  // the interface it was found on
        QTest::addColumn<int>("port");
        QTest::addColumn<std::string>("name");  // empty: not listed
        QTest::newRow("VXI-11: the port is the portmapper's")
            << std::string("_vxi-11._tcp") << std::string("192.0.2.7") << false << 111
            << std::string("TCPIP0::192.0.2.7::inst0::INSTR");
        QTest::newRow("HiSLIP on its own port")
            << std::string("_hislip._tcp") << std::string("192.0.2.7") << false << 4880
            << std::string("TCPIP0::192.0.2.7::hislip0::INSTR");
        // 4880 is left out of the name above; 4881 differs from it and so follows the device name
        // after a comma.
        QTest::newRow("HiSLIP on another port")
            << std::string("_hislip._tcp") << std::string("192.0.2.7") << false << 4881
            << std::string("TCPIP0::192.0.2.7::hislip0,4881::INSTR");
        QTest::newRow("raw socket")
            << std::string("_scpi-raw._tcp") << std::string("192.0.2.7") << false << 5025
            << std::string("TCPIP0::192.0.2.7::5025::SOCKET");
        QTest::newRow("raw socket without a port")
            << std::string("_scpi-raw._tcp") << std::string("192.0.2.7") << false << 0
            << std::string();
        QTest::newRow("no instrument service")
            << std::string("_http._tcp") << std::string("192.0.2.7") << false << 80
            << std::string();
        // Found on an interface too, yet the name carries no zone, because the address is not
        // link-local.
        QTest::newRow("IPv6") << std::string("_scpi-raw._tcp") << std::string("2001:db8::7") << true
                              << 5025 << std::string("TCPIP0::[2001:db8::7]::5025::SOCKET");
        QTest::newRow("IPv6 link-local: with the interface as its zone")
            << std::string("_hislip._tcp") << std::string("fe80::1:2") << true << 4880
            << std::string("TCPIP0::[fe80::1:2%lo]::hislip0::INSTR");
        // Link-local is fe80::/10, so only the top ten bits count: febf shares them with fe80 and
        // gets a zone, while fec0 in the next row is the first block past the range.
        QTest::newRow("IPv6 link-local, second block")
            << std::string("_vxi-11._tcp") << std::string("febf::1") << true << 111
            << std::string("TCPIP0::[febf::1%lo]::inst0::INSTR");
        QTest::newRow("IPv6 site-local: no zone")
            << std::string("_vxi-11._tcp") << std::string("fec0::1") << true << 111
            << std::string("TCPIP0::[fec0::1]::inst0::INSTR");
    }

    void names() {
        QFETCH(std::string, type);
        QFETCH(std::string, address);
        QFETCH(bool, onLoopback);
        QFETCH(int, port);
        QFETCH(std::string, name);
        // if_nametoindex returns 0 on failure, the same value the rows without an interface use,
        // so the check below keeps a failed lookup from passing for one of those.
        const int interface = onLoopback ? int(if_nametoindex("lo")) : 0;
        QVERIFY(!onLoopback || interface > 0);
        // The leading :: reaches the helper function, which the local string of the same name
        // hides.
        const std::string host = serviceHost(::address(address.c_str()), interface);
        QCOMPARE(serviceResourceName(type, host, uint16_t(port)), name);
    }

    // Protocol 7 is neither of the two that address() sets, and such an address must give an empty
    // host.
    void unknownProtocol() {
        avahi::Address a{};
        a.proto = 7;
        QCOMPARE(serviceHost(a, 0), std::string());
    }
};

// Needs no display: this main creates a QCoreApplication only.
QTEST_GUILESS_MAIN(TestLanMdnsNames)
#include "tst_lan_mdns_names.moc"
