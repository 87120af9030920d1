// The definition file's own `parlanto:` keys: the runtime can present another
// implementation version, an unreadable one, or a resource manager that opens
// with a warning or not at all, so clients' handling of those can be tried.
#include <QTemporaryDir>
#include <QtTest>

#include "VisaLibrary.h"

using parlanto::VisaLibrary;

// Checks how simulator definition files steer what a VISA runtime reports when its resource
// manager opens. Each test writes YAML files into a temporary directory, points PARLANTO_VISA_SIM
// at them, and then opens a session through the one shared library object. The variable must be
// set before viOpenDefaultRM, and it stays set for the process, so every case sets its own value.
// Results are judged by returned status codes, the implementation version attribute and, in the
// last test, a resource search.
Q_DECLARE_METATYPE(ViStatus)

class TestVisaRuntimeKeys : public QObject {
    Q_OBJECT

    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    QTemporaryDir m_dir;

    // Returning destroys the QFile, which flushes and closes it, so the full text is on disk
    // before the runtime is given the path. Reusing a name replaces the earlier content.
    QString file(const QString &name, const QByteArray &text) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        f.write(text);
        return path;
    }

private slots:
    void implVersion_data() {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<quint32>("version");
        QTest::newRow("none given") << QByteArray() << ViStatus(VI_SUCCESS) << 0x00100000u;
        // The version packs major into the top 12 bits, minor into the next 12 and the last part
        // into the low 8: 5.1.0 gives 5 << 20 | 1 << 8, or 0x00500100.
        QTest::newRow("as text") << QByteArray("impl_version: \"5.1.0\"") << ViStatus(VI_SUCCESS)
                                 << 0x00500100u;
        QTest::newRow("as a number")
            << QByteArray("impl_version: 0x00401003") << ViStatus(VI_SUCCESS) << 0x00401003u;
        // 4095 fills 12 bits and 255 fills 8, so every bit is set; 4096 in the row below needs a
        // thirteenth bit.
        QTest::newRow("largest parts")
            << QByteArray("impl_version: \"4095.4095.255\"") << ViStatus(VI_SUCCESS) << 0xFFFFFFFFu;
        QTest::newRow("unreadable")
            << QByteArray("impl_version: none") << ViStatus(VI_ERROR_NSUP_ATTR) << 0u;
        // A malformed version makes the file unreadable, so the runtime's own holds.
        QTest::newRow("part too large")
            << QByteArray("impl_version: \"4096.0.0\"") << ViStatus(VI_SUCCESS) << 0x00100000u;
        QTest::newRow("two parts")
            << QByteArray("impl_version: \"5.1\"") << ViStatus(VI_SUCCESS) << 0x00100000u;
    }
    void implVersion() {
        QFETCH(QByteArray, keys);
        QFETCH(ViStatus, status);
        QFETCH(quint32, version);
        // The row's tag names its file, so tags must be unique and valid as file names. Without
        // keys, the file has no parlanto section at all.
        const QString path =
            file(QString::fromLatin1(QTest::currentDataTag()) + ".yaml",
                 keys.isEmpty() ? "spec: \"1.1\"\n" : "parlanto:\n  " + keys + "\n");
        qputenv("PARLANTO_VISA_SIM", path.toLocal8Bit());
        ViSession rm = VI_NULL;
        QCOMPARE(m_lib.viOpenDefaultRM(&rm), ViStatus(VI_SUCCESS));
        // Starting from zero matters for the unreadable row, which expects 0 alongside the error
        // status.
        ViVersion read = 0;
        QCOMPARE(m_lib.viGetAttribute(rm, VI_ATTR_RSRC_IMPL_VERSION, &read), status);
        QCOMPARE(quint32(read), version);
        QCOMPARE(m_lib.viClose(rm), ViStatus(VI_SUCCESS));
    }

    void rmOpenStatus() {
        qputenv("PARLANTO_VISA_SIM",
                file("warn.yaml", "parlanto:\n  rm_open_status: VI_WARN_CONFIG_NLOADED\n")
                    .toLocal8Bit());
        ViSession rm = VI_NULL;
        QCOMPARE(m_lib.viOpenDefaultRM(&rm), ViStatus(VI_WARN_CONFIG_NLOADED));
        // A warning still opens a usable session.
        ViVersion version = 0;
        QCOMPARE(m_lib.viGetAttribute(rm, VI_ATTR_RSRC_IMPL_VERSION, &version),
                 ViStatus(VI_SUCCESS));
        QCOMPARE(m_lib.viClose(rm), ViStatus(VI_SUCCESS));

        qputenv("PARLANTO_VISA_SIM",
                file("fail.yaml", "parlanto:\n  rm_open_status: VI_ERROR_SYSTEM_ERROR\n")
                    .toLocal8Bit());
        // A nonzero start value proves that the failed open itself resets the handle to VI_NULL.
        rm = 0x1234;
        QCOMPARE(m_lib.viOpenDefaultRM(&rm), ViStatus(VI_ERROR_SYSTEM_ERROR));
        QCOMPARE(rm, ViSession(VI_NULL));
    }

    // With several files, the first that gives a key wins; the others still
    // add their instruments.
    void firstFileWins() {
        const QString first = file("first.yaml", "parlanto:\n  impl_version: \"2.0.0\"\n");
        const QString second =
            file("second.yaml",
                 "parlanto:\n  impl_version: \"3.0.0\"\n"
                 "  rm_open_status: VI_WARN_CONFIG_NLOADED\n"
                 "devices:\n  d:\n    eom:\n      GPIB INSTR: {q: \"\\n\", r: \"\\n\"}\n"
                 "resources:\n  GPIB0::3::INSTR: {device: d}\n");
        // Order decides here: impl_version comes from the first file, while rm_open_status, absent
        // there, is taken from the second.
        qputenv("PARLANTO_VISA_SIM", (first + ":" + second).toLocal8Bit());
        ViSession rm = VI_NULL;
        QCOMPARE(m_lib.viOpenDefaultRM(&rm), ViStatus(VI_WARN_CONFIG_NLOADED));
        ViVersion version = 0;
        QCOMPARE(m_lib.viGetAttribute(rm, VI_ATTR_RSRC_IMPL_VERSION, &version),
                 ViStatus(VI_SUCCESS));
        QCOMPARE(quint32(version), 0x00200000u);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        ViChar desc[256] = {};
        QCOMPARE(m_lib.viFindRsrc(rm, "GPIB?*", &list, &count, desc), ViStatus(VI_SUCCESS));
        QCOMPARE(QByteArray(desc), QByteArray("GPIB0::3::INSTR"));
        m_lib.viClose(list);
        m_lib.viClose(rm);
    }
};

QTEST_GUILESS_MAIN(TestVisaRuntimeKeys)
#include "tst_visa_runtime_keys.moc"
