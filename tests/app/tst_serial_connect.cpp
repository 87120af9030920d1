// A serial instrument through the running program: a small instrument on a
// pseudo-terminal, named in the alias file as users name a USB adapter's udev
// link, is found in the Find Instrument dialog, connected through the serial
// configuration dialog and asked *IDN? from the command line.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "App.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "PtyInstrument.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "TemporaryProfile.h"
#include "TranscriptLines.h"
#include "ui_MAIN.h"

using namespace parlanto;

class TestSerialConnect : public QObject {
    Q_OBJECT

    QTemporaryDir m_aliasDir;
    std::unique_ptr<PtyInstrument> m_pty;
    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }
    QString resource() const { return QString::fromStdString(m_pty->resource()); }

    QDialog *findDialog() const { return test::visiblePanel("FINDINSTR"); }
    template <class W>
    W *findControl(const char *name) const {
        return test::panelControl<W>(findDialog(), name);
    }

    void openFindDialog() { QVERIFY(m_program->openFindInstrument()); }

private slots:
    void init() {
        QVERIFY(m_aliasDir.isValid());
        m_pty = std::make_unique<PtyInstrument>();
        // Enumeration lists no ports in the tests: only the alias file names this one.
        QFile aliases(m_aliasDir.filePath("aliases.conf"));
        QVERIFY(aliases.open(QIODevice::WriteOnly));
        aliases.write("bench-meter = " + resource().toLatin1() + "\n");
        aliases.close();
        qputenv("PARLANTO_VISA_ALIASES", aliases.fileName().toUtf8());
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        QVERIFY(m_program->ui.messages.isEmpty());
        m_program.reset();
        m_pty.reset();
    }

    void findConnectAndQuery() {
        openFindDialog();

        // Listed among the simulated instruments, with its alias and what it is.
        auto *list = findControl<QTreeView>("LIST");
        QVERIFY(list);
        const QModelIndexList rows = list->model()->match(
            list->model()->index(0, 0), Qt::DisplayRole, resource(), -1, Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        const QModelIndex row = rows.front();
        QCOMPARE(row.siblingAtColumn(1).data().toString(), QStringLiteral("bench-meter"));
        QCOMPARE(row.siblingAtColumn(2).data().toString(),
                 QString::fromStdString(m_pty->path()) + " (pseudo-terminal)");
        QVERIFY(list->model()->rowCount() > 1);

        list->scrollTo(row);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), resource());
        QTest::mouseClick(findControl<QPushButton>("OK"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());

        // The serial configuration dialog: its baud rate reaches the line, and
        // each command ends with the termination character, as the instrument
        // wants its lines.
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QCOMPARE(config->objectName(), QStringLiteral("ASRLCONF"));
        auto *baud = config->findChild<QComboBox *>("ASRLCONF_BAUD");
        QVERIFY(baud);
        const int fast = baud->findText(QStringLiteral("115200"));
        QVERIFY(fast >= 0);
        baud->setCurrentIndex(fast);
        auto *endOut = config->findChild<QComboBox *>("ASRLCONF_END_OUT");
        QVERIFY(endOut);
        endOut->setCurrentIndex(endOut->findText(QStringLiteral("Termination Character")));
        config->findChild<QCheckBox *>("ASRLCONF_AUTOQUERY")->setChecked(true);
        QTest::mouseClick(config->findChild<QPushButton *>("ASRLCONF_OK"), Qt::LeftButton);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(app().sessionState().online, 1);
        QCOMPARE(app().mainWindow()->windowTitle(),
                 QStringLiteral("bench-meter - Instrument Parlanto"));
        QCOMPARE(ttyOutputSpeed(m_pty->slaveFd()), 115200u);

        // *IDN? typed into the command line goes down the line; the answer comes back.
        QApplication::setActiveWindow(app().mainWindow());
        QComboBox *field = ui().MAIN_COMMAND;
        field->lineEdit()->clear();
        QTest::keyClicks(field, "*IDN?");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(
            test::transcriptLines(*app().transcript()->model()),
            (QStringList{"CTL Connect", "OUT *IDN?", "IN Ostvale Instruments,PTY-1,0,1.0<LF>"}));
        QCOMPARE(m_pty->received(), std::string("*IDN?\n"));
    }

    // Another program holds the port: listed, but busy and not chosen.
    void portHeldByAnotherProgram() {
        QProcess holder;
        holder.start("flock", {QString::fromStdString(m_pty->path()), "-c", "echo held; exec cat"});
        QVERIFY(holder.waitForReadyRead(-1));
        QCOMPARE(holder.readAllStandardOutput(), QByteArray("held\n"));

        openFindDialog();
        auto *list = findControl<QTreeView>("LIST");
        const QModelIndexList rows = list->model()->match(
            list->model()->index(0, 0), Qt::DisplayRole, resource(), -1, Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.front().data(Qt::UserRole).toInt(), 1);
        QCOMPARE(rows.front().siblingAtColumn(1).data().toString(), QStringLiteral("bench-meter"));
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("GPIB0::12::INSTR"));
        QTest::mouseClick(findControl<QPushButton>("CANCEL"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());
        QCOMPARE(m_pty->received(), std::string());

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(-1));
        QCOMPARE(holder.exitCode(), 0);
    }
};

QTEST_MAIN(TestSerialConnect)
#include "tst_serial_connect.moc"
