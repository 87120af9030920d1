// The Find Instrument dialog and LAN instruments, against
// parlanto-instrument-server on a loopback address of this test's own: LAN
// instruments and sockets named in the alias file, free when they answer and
// busy when they do not, and full LAN names typed into the search field.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "FindInstr.h"
#include "FindInstrPopup.h"
#include "InstrumentServer.h"
#include "RecordingUiServices.h"
#include "TcpStandIn.h"
#include "VisaLibrary.h"

using namespace parlanto;

namespace {

const char *const kAddress = "127.0.0.51";

struct Row {
    QString resource, alias, interface;
    int value;
    QString icon;
    bool operator==(const Row &) const = default;
    bool operator<(const Row &other) const { return resource < other.resource; }
};

char *toString(const Row &r) {
    return qstrdup(qPrintable(QStringLiteral("{%1 | %2 | %3 | %4 | %5}")
                                  .arg(r.resource, r.alias, r.interface)
                                  .arg(r.value)
                                  .arg(r.icon)));
}

// HiSLIP instruments that take the connection and never answer it, as an
// instrument that hangs: each connection is held until its client gives up,
// or, once `wanted` connections are open at the same time, all are closed.
// It counts how many were ever open at once.
class SilentInstruments {
public:
    explicit SilentInstruments(int wanted) : m_wanted(wanted) {
        if (pipe2(m_wake, O_CLOEXEC) != 0)
            m_wake[0] = m_wake[1] = -1;
    }
    ~SilentInstruments() {
        release();
        m_standIn.stop();
        close(m_wake[0]);
        close(m_wake[1]);
    }
    bool listen(const char *address) {
        return m_wake[0] >= 0 && m_standIn.listen(address, [this](int fd) { serve(fd); });
    }
    uint16_t port() const { return m_standIn.port(); }
    int mostAtOnce() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_most;
    }
    // Closes every connection, now and from now on.
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_released && write(m_wake[1], "x", 1) == 1)
            m_released = true;
    }

private:
    void serve(int fd) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_most = std::max(m_most, ++m_open);
        }
        if (mostAtOnce() >= m_wanted)
            release();
        // Whatever the client sends is read and left unanswered.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        char buf[256];
        while (poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
            if (read(fd, buf, sizeof buf) <= 0)
                break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_open;
    }

    const int m_wanted;
    TcpStandIn m_standIn;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    int m_open = 0;
    int m_most = 0;
    bool m_released = false;
};

QString lanName(const std::string &tail) {
    return QString::fromStdString("TCPIP0::" + std::string(kAddress) + "::" + tail);
}

}  // namespace

class TestFindInstrLan : public QObject {
    Q_OBJECT

    InstrumentServer m_server;
    test::RecordingUiServices m_ui;
    std::unique_ptr<VisaLibrary> m_visa;
    SearchHistory m_history;
    QPointer<QDialog> m_panel;
    FindInstrDialog *m_d = nullptr;
    QTemporaryDir m_dir;
    const QString m_iconFolder = QStringLiteral(PARLANTO_DATA_DIR);

    QString socketName() const { return QString::fromStdString(m_server.resource("socket")); }
    QString hislipName(int n) const {
        return QString::fromStdString(m_server.resource("hislip", size_t(n)));
    }
    std::string hislipPort() const { return std::to_string(m_server.port("hislip")); }

    void writeAliases(const QByteArray &text) {
        QFile file(m_dir.filePath(QStringLiteral("aliases.conf")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(text), text.size());
        file.close();
        qputenv("PARLANTO_VISA_ALIASES", file.fileName().toLocal8Bit());
    }

    QList<Row> rows() const {
        QList<Row> out;
        const QAbstractItemModel *model = m_d->list_ctrl->model();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex index = model->index(i, 0);
            const QImage image =
                index.data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage();
            QString icon;
            for (const char *name : {"TCPIP", "TCPIPwt", "SOCKET", "SOCKETwt"}) {
                const QImage file =
                    QPixmap(QStringLiteral("%1/Icons/%2.png").arg(m_iconFolder, name)).toImage();
                if (!image.isNull() && image == file)
                    icon = QLatin1String(name);
            }
            out << Row{index.data().toString(), model->index(i, 1).data().toString(),
                       model->index(i, 2).data().toString(), index.data(Qt::UserRole).toInt(),
                       icon};
        }
        return out;
    }

    int scanWith(const QString &pattern) {
        m_d->pattern_ctrl->setEditText(pattern);
        return FindInstr_Scan(m_panel);
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        qputenv("PARLANTO_VISA_SIM", "");
        QVERIFY2(m_server.start(PARLANTO_INSTRUMENT_SERVER, kAddress,
                                {PARLANTO_TEST_DATA "/lan.yaml"}, 4),
                 m_server.error().c_str());
    }
    void cleanupTestCase() { QCOMPARE(m_server.stop(), 0); }

    void init() {
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        m_ui = test::RecordingUiServices();
        m_visa = std::make_unique<VisaLibrary>();
        QVERIFY2(m_visa->load(), m_visa->lastError().c_str());
        m_history.reset();
        const FindInstrServices services{*m_visa, m_ui, m_iconFolder, {}};
        QDialog *panel = nullptr;
        QCOMPARE(FindInstr_Create(services, nullptr, &m_history, kProgramKinds, kProgramKindCount,
                                  {}, {}, {}, &panel),
                 0);
        m_panel = panel;
        m_d = FindInstr_Record(panel);
        QVERIFY(m_d);
    }
    void cleanup() {
        if (FindInstr_Record(m_panel))
            QCOMPARE(FindInstr_Destroy(m_panel), 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(m_ui.verifyAllShown());
        QVERIFY(m_ui.messages.isEmpty());
    }

    // Configured instruments are listed whether or not they answer: those
    // that answer free, with their kind's icon and what the runtime says of
    // their interface; those that do not busy, described by their name.
    void configuredInstruments() {
        const std::string gonePort = std::to_string(TcpStandIn::closedPort(kAddress));
        const QString goneSocket = lanName(gonePort + "::SOCKET");
        const QString goneHislip = lanName("hislip7," + hislipPort() + "::INSTR");
        writeAliases("bench-socket = " + socketName().toLatin1() + "\n" + "bench-hislip = " +
                     hislipName(0).toLatin1() + "\n" + "gone-socket = " + goneSocket.toLatin1() +
                     "\n" + "gone-hislip = " + goneHislip.toLatin1() + "\n");
        QVERIFY(scanWith(QStringLiteral("TCPIP?*")) >= 0);
        QList<Row> listed = rows();
        std::sort(listed.begin(), listed.end());
        QList<Row> expected{
            {socketName(), "bench-socket", "LAN instrument 127.0.0.51 (socket)", 0, "SOCKET"},
            {hislipName(0), "bench-hislip", "LAN instrument 127.0.0.51 (HiSLIP)", 0, "TCPIP"},
            {goneSocket, "gone-socket", goneSocket, 1, "SOCKETwt"},
            {goneHislip, "gone-hislip", goneHislip, 1, "TCPIPwt"},
        };
        std::sort(expected.begin(), expected.end());
        QCOMPARE(listed, expected);
        // The first free row is chosen, and OK takes it.
        const QString chosen = QString::fromLatin1(m_d->selected);
        QVERIFY(chosen == socketName() || chosen == hislipName(0));
        QCOMPARE(m_d->resource_ctrl->text(), chosen);
        QVERIFY(m_d->ok_ctrl->isEnabled());
    }

    // Configured LAN instruments that do not answer are probed all at once:
    // every probe is open at the same time (the stand-in then lets them go),
    // so the scan waits one open time-out for all of them, not one each.
    void silentInstrumentsProbedTogether() {
        constexpr int kSilent = 8;
        SilentInstruments silent(kSilent);
        QVERIFY(silent.listen(kAddress));
        QByteArray aliases = "bench-socket = " + socketName().toLatin1() + "\n";
        QList<Row> expected{
            {socketName(), "bench-socket", "LAN instrument 127.0.0.51 (socket)", 0, "SOCKET"}};
        for (int i = 0; i < kSilent; ++i) {
            const QString name = lanName("hislip" + std::to_string(i) + "," +
                                         std::to_string(silent.port()) + "::INSTR");
            aliases += "silent" + QByteArray::number(i) + " = " + name.toLatin1() + "\n";
            expected << Row{name, "silent" + QString::number(i), name, 1, "TCPIPwt"};
        }
        writeAliases(aliases);
        QVERIFY(scanWith(QStringLiteral("TCPIP?*")) >= 0);
        QCOMPARE(silent.mostAtOnce(), kSilent);
        QList<Row> listed = rows();
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(listed, expected);
        QCOMPARE(QString::fromLatin1(m_d->selected), socketName());
    }

    // A full LAN name typed into the search field lists that instrument when
    // it answers and nothing (without a message) when it does not, as any
    // pattern without a match.
    void typedNames_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("listed");  // empty: nothing
        QTest::addColumn<QString>("icon");
        QTest::newRow("socket") << socketName() << socketName() << "SOCKET";
        QTest::newRow("HiSLIP") << hislipName(1) << hislipName(1) << "TCPIP";
        QTest::newRow("refused socket")
            << lanName(std::to_string(TcpStandIn::closedPort(kAddress)) + "::SOCKET") << ""
            << "";
        QTest::newRow("unknown HiSLIP sub-address")
            << lanName("hislip9," + hislipPort() + "::INSTR") << ""
            << "";
        // Never handed to a resolver: no host name has these characters.
        QTest::newRow("underscore in the host") << "TCPIP0::no_such_host::5025::SOCKET"
                                                << ""
                                                << "";
        QTest::newRow("blank in the host") << "TCPIP0::no such host::INSTR"
                                           << ""
                                           << "";
    }
    void typedNames() {
        QFETCH(QString, typed);
        QFETCH(QString, listed);
        QFETCH(QString, icon);
        QVERIFY(scanWith(typed) >= 0);
        if (listed.isEmpty()) {
            QCOMPARE(rows(), QList<Row>{});
            QCOMPARE(m_d->selected[0], '\0');
            QVERIFY(!m_d->ok_ctrl->isEnabled());
        } else {
            QCOMPARE(rows().size(), 1);
            QCOMPARE(rows()[0].resource, listed);
            QCOMPARE(rows()[0].value, 0);
            QCOMPARE(rows()[0].icon, icon);
            QCOMPARE(QString::fromLatin1(m_d->selected), listed);
            QVERIFY(m_d->ok_ctrl->isEnabled());
        }
        // Remembered like any other pattern.
        QCOMPARE(QString::fromLatin1(m_history.slot(0)), typed);
    }
};

QTEST_MAIN(TestFindInstrLan)
#include "tst_findinstr_lan.moc"
