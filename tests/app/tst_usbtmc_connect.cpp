// A USB-TMC instrument through the running program: a simulated USB-TMC
// oscilloscope from a sim definition file, listed by the runtime's USB-TMC
// backend, is found in the Find Instrument dialog, connected through the USB
// configuration dialog and asked *IDN? from the command line; every byte
// crosses the USB-TMC protocol layer.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "App.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "TemporaryProfile.h"
#include "TranscriptLines.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {
const QString kScope = QStringLiteral("USB0::0x0F7E::0x0C01::OV004712::INSTR");
}

class TestUsbTmcConnect : public QObject {
    Q_OBJECT

    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }

    QDialog *findDialog() const { return test::visiblePanel("FINDINSTR"); }
    template <class W>
    W *findControl(const char *name) const {
        return test::panelControl<W>(findDialog(), name);
    }

    // Instrument > Connect, the scope's row, OK, the USB configuration
    // dialog's OK: online.
    void connectThroughDialogs() {
        QVERIFY(m_program->openFindInstrument());

        // Listed with what the USB descriptors say it is.
        auto *list = findControl<QTreeView>("LIST");
        QVERIFY(list);
        const QModelIndexList rows = list->model()->match(
            list->model()->index(0, 0), Qt::DisplayRole, kScope, -1, Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        const QModelIndex row = rows.front();
        QCOMPARE(row.siblingAtColumn(1).data().toString(), QStringLiteral("bench-scope"));
        QCOMPARE(row.siblingAtColumn(2).data().toString(),
                 QStringLiteral("Ostvale Instruments OS-1104 (simulated USB 0-1, interface 0)"));
        QVERIFY(list->model()->rowCount() >= 2);  // and whatever the machine has

        list->scrollTo(row);
        // Its row is wider than the list: click where it shows.
        const QRect shown = list->visualRect(row).intersected(list->viewport()->rect());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, shown.center());
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), kScope);
        QTest::mouseClick(findControl<QPushButton>("OK"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());

        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QCOMPARE(config->objectName(), QStringLiteral("USBCONF"));
        // A query typed into the command line is also read back.
        auto *autoQuery = config->findChild<QCheckBox *>("USBCONF_AUTOQUERY");
        QVERIFY(autoQuery);
        autoQuery->setChecked(true);
        QTest::mouseClick(config->findChild<QPushButton *>("USBCONF_OK"), Qt::LeftButton);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(app().sessionState().online, 1);
        QCOMPARE(app().mainWindow()->windowTitle(),
                 QStringLiteral("bench-scope - Instrument Parlanto"));
    }

private slots:
    void init() {
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        QVERIFY(m_program->ui.messages.isEmpty());
        m_program.reset();
    }

    void findConnectAndQuery() {
        connectThroughDialogs();
        if (QTest::currentTestFailed())
            return;
        QApplication::setActiveWindow(app().mainWindow());
        QComboBox *field = ui().MAIN_COMMAND;
        field->lineEdit()->clear();
        QTest::keyClicks(field, "*IDN?");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(test::transcriptLines(*app().transcript()->model()),
                 (QStringList{"CTL Connect", "OUT *IDN?",
                              "IN Ostvale Instruments,OS-1104,OV004712,2.10<LF>"}));
    }

    // The Tools menu on the USB-TMC session: the status byte through
    // READ_STATUS_BYTE and the interrupt endpoint, TRIGGER, INITIATE_CLEAR
    // and the REN requests, each answered by the device.
    void toolsMenu() {
        connectThroughDialogs();
        if (QTest::currentTestFailed())
            return;
        ui().MENUMAIN_TOOLS_4882_STB->trigger();
        ui().MENUMAIN_TOOLS_4882_TRIGGER->trigger();
        ui().MENUMAIN_TOOLS_4882_CLEAR->trigger();
        ui().MENUMAIN_TOOLS_4882_REN_ASSERT->trigger();
        ui().MENUMAIN_TOOLS_4882_REN_ASSERT_LLO->trigger();
        ui().MENUMAIN_TOOLS_4882_REN_DEASSERT->trigger();
        ui().MENUMAIN_TOOLS_4882_REN_DEASSERT_GTL->trigger();
        QCOMPARE(test::transcriptLines(*app().transcript()->model()),
                 (QStringList{"CTL Connect", "CTL STB value: HEX:51 BIN:0101 0001",
                              "CTL Assert trigger", "CTL Clear device", "CTL Assert REN.",
                              "CTL Assert REN and Local Lock Out.", "CTL Deassert REN.",
                              "CTL Deassert REN and Go To Local."}));
        QCOMPARE(app().sessionState().online, 1);
    }
};

QTEST_MAIN(TestUsbTmcConnect)
#include "tst_usbtmc_connect.moc"
