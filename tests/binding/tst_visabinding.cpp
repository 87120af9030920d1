// The binding picks its library as documented and refuses unusable ones.
#include <QtTest>

#include <cstdlib>

#include "VisaLibrary.h"

using parlanto::VisaLibrary;

// Checks how VisaLibrary chooses and loads a library. The candidate list comes from the
// environment variable, from the built-in order or from the constructor, and the first candidate
// that offers the needed functions is bound. Loading happens on the first VISA call or through
// load(). Two builds of the fake library, one complete and one lacking a function, stand beside
// the real bundled runtime.
class TestVisaBinding : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test function and data row, so a variable set by one does not steer the
    // candidates of the next.
    void cleanup() { unsetenv("PARLANTO_VISA_LIBRARY"); }

    void environmentVariableIsTheOnlyCandidate() {
        setenv("PARLANTO_VISA_LIBRARY", FAKE_VISA_FULL, 1);
        const auto candidates = VisaLibrary::defaultCandidates();
        QCOMPARE(candidates.size(), size_t(1));
        QCOMPARE(QString::fromStdString(candidates.front()), QString(FAKE_VISA_FULL));

        // load() is not called here: the first VISA call has to bind the library by itself.
        VisaLibrary lib;
        ViSession rm = 0;
        QCOMPARE(lib.viOpenDefaultRM(&rm), ViStatus(VI_SUCCESS));
        // 4242 is the handle the fake library gives out, which proves that the call reached it.
        QCOMPARE(rm, ViSession(4242));
        QCOMPARE(QString::fromStdString(lib.path()), QString(FAKE_VISA_FULL));
    }

    void withoutVariableTheBundledRuntimeComesLast_data() {
        QTest::addColumn<bool>("empty");
        QTest::newRow("unset") << false;
        QTest::newRow("empty counts as unset") << true;
    }

    // The bundled runtime by its SONAME, the name a runtime package ships (the bare .so
    // is a development file), beside the program and in the install's library folder.
    void withoutVariableTheBundledRuntimeComesLast() {
        QFETCH(bool, empty);
        if (empty)
            setenv("PARLANTO_VISA_LIBRARY", "", 1);
        const auto candidates = VisaLibrary::defaultCandidates();
        // The order is checked at both ends: the system's library at index 0, the bundled runtime
        // at 4 and 5.
        QCOMPARE(candidates.size(), size_t(6));
        QCOMPARE(QString::fromStdString(candidates.front()), QString("libvisa.so.0"));
        const QString beside = QCoreApplication::applicationDirPath() + "/libparlanto-visa.so.1";
        QCOMPARE(QString::fromStdString(candidates.at(4)), beside);
        QVERIFY(QString::fromStdString(candidates.at(5))
                    .startsWith(QCoreApplication::applicationDirPath() + "/../lib"));
        QVERIFY(QString::fromStdString(candidates.at(5)).endsWith("/libparlanto-visa.so.1"));

        // This test runs beside the built runtime, so the default order binds.
        VisaLibrary lib;
        QVERIFY2(lib.load(), lib.lastError().c_str());
    }

    void unusableLibraries_data() {
        QTest::addColumn<QStringList>("candidates");
        QTest::newRow("missing file") << QStringList{"/nonexistent/libvisa.so"};
        QTest::newRow("not a library")
            << QStringList{QString(PARLANTO_TEST_DATA) + "/../binding/fake_visa.c"};
        QTest::newRow("lacks viGpibControlREN") << QStringList{FAKE_VISA_PARTIAL};
        QTest::newRow("none given") << QStringList{};
    }

    // Every call answers VI_ERROR_LIBRARY_NFOUND, the first and later ones alike.
    void unusableLibraries() {
        QFETCH(QStringList, candidates);
        std::vector<std::string> list;
        for (const auto &c : candidates)
            list.push_back(c.toStdString());
        VisaLibrary lib(list);
        // A value no call would produce here; finding it unchanged shows that the failed call left
        // the output alone.
        ViSession rm = 77;
        QCOMPARE(lib.viOpenDefaultRM(&rm), ViStatus(VI_ERROR_LIBRARY_NFOUND));
        QCOMPARE(rm, ViSession(77));
        QVERIFY(!lib.isLoaded());
        QVERIFY(lib.path().empty());
        ViChar desc[256];
        QCOMPARE(lib.viStatusDesc(0, VI_ERROR_TMO, desc), ViStatus(VI_ERROR_LIBRARY_NFOUND));
        QCOMPARE(lib.viGpibControlREN(1, VI_GPIB_REN_ASSERT), ViStatus(VI_ERROR_LIBRARY_NFOUND));
    }

    void laterCandidateUsedWhenEarlierOnesFail() {
        // The first candidate does not exist and the second lacks a function, so the search has to
        // pass both kinds of failure before it binds the third.
        VisaLibrary lib({"/nonexistent/libvisa.so", FAKE_VISA_PARTIAL, FAKE_VISA_FULL});
        QVERIFY(lib.load());
        QCOMPARE(QString::fromStdString(lib.path()), QString(FAKE_VISA_FULL));
    }

    void bundledRuntimeBinds() {
        VisaLibrary lib({PARLANTO_RUNTIME});
        ViSession rm = 0;
        QCOMPARE(lib.viOpenDefaultRM(&rm), ViStatus(VI_SUCCESS));
        QVERIFY(rm != 0);
        QCOMPARE(lib.viClose(rm), ViStatus(VI_SUCCESS));
    }
};

QTEST_GUILESS_MAIN(TestVisaBinding)
#include "tst_visabinding.moc"
