// A GPIB instrument behind a "++" controller, through the running program:
// the stand-in adapter on a pseudo-terminal, configured as GPIB0, shows its
// two instruments in the Find Instrument dialog; one is connected through
// the GPIB configuration dialog, asked *IDN?, polled, triggered and
// cleared, and given back to local at Disconnect.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "App.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "PlusPlusStandIn.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "TemporaryProfile.h"
#include "TranscriptLines.h"
#include "ui_MAIN.h"

using namespace parlanto;

class TestGpibConnect : public QObject {
    Q_OBJECT

    QTemporaryDir m_confDir;
    std::unique_ptr<PlusPlusStandIn> m_adapter;
    std::string m_tty;
    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }
    QDialog *findDialog() const { return test::visiblePanel("FINDINSTR"); }
    template <class W>
    W *findControl(const char *name) const {
        return test::panelControl<W>(findDialog(), name);
    }

private slots:
    void init() {
        QVERIFY(m_confDir.isValid());
        m_adapter = std::make_unique<PlusPlusStandIn>();
        m_tty = m_adapter->servePty();
        QFile conf(m_confDir.filePath("visa-gpib.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(("GPIB0 = ASRL" + m_tty + "::INSTR\n").c_str());
        conf.close();
        qputenv("PARLANTO_VISA_GPIB", conf.fileName().toUtf8());
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        QVERIFY(m_program->ui.messages.isEmpty());
        m_program.reset();
        m_adapter.reset();
    }

    void findConnectAndQuery() {
        QVERIFY(m_program->openFindInstrument());
        auto *list = findControl<QTreeWidget>("LIST");
        QVERIFY(list);
        // Both instruments, free, described by the adapter; the interface
        // resource is not listed.
        QCOMPARE(list->topLevelItemCount(), 2);
        const QString where = QString::fromStdString(
            "GPIB0: Parlanto stand-in GPIB-USB controller version 6.107 on " + m_tty);
        for (const char *name : {"GPIB0::5::INSTR", "GPIB0::22::INSTR"}) {
            const QList<QTreeWidgetItem *> rows = list->findItems(name, Qt::MatchExactly, 0);
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.front()->data(0, Qt::UserRole).toInt(), 0);
            QCOMPARE(rows.front()->text(2), where);
        }
        QTreeWidgetItem *row = list->findItems("GPIB0::22::INSTR", Qt::MatchExactly, 0).front();
        list->scrollToItem(row);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("GPIB0::22::INSTR"));
        QTest::mouseClick(findControl<QPushButton>("OK"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());

        // The GPIB dialog, as for any GPIB instrument: its defaults, and the
        // answer of a query read at once.
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QCOMPARE(config->objectName(), QStringLiteral("GPIBCONF"));
        config->findChild<QCheckBox *>("GPIBCONF_AUTOQUERY")->setChecked(true);
        QTest::mouseClick(config->findChild<QPushButton *>("GPIBCONF_OK"), Qt::LeftButton);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(app().sessionState().online, 1);
        QCOMPARE(app().mainWindow()->windowTitle(),
                 QStringLiteral("GPIB0::22::INSTR - Instrument Parlanto"));

        QApplication::setActiveWindow(app().mainWindow());
        QComboBox *field = ui().MAIN_COMMAND;
        field->lineEdit()->clear();
        QTest::keyClicks(field, "*IDN?");
        QTest::keyClick(field, Qt::Key_Return);
        m_adapter->setStatusByte(22, 0x51);
        ui().MENUMAIN_TOOLS_4882_STB->trigger();
        ui().MENUMAIN_TOOLS_4882_TRIGGER->trigger();
        ui().MENUMAIN_TOOLS_4882_CLEAR->trigger();
        field->lineEdit()->clear();
        QTest::keyClicks(field, "TRG:COUN?");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(
            test::transcriptLines(*app().transcript()->model()),
            (QStringList{"CTL Connect", "OUT *IDN?", "IN Ostvale Instruments,GPIB-PSU,22,2.1<LF>",
                         "CTL STB value: HEX:51 BIN:0101 0001", "CTL Assert trigger",
                         "CTL Clear device", "OUT TRG:COUN?", "IN 1<LF>"}));
        // Each command one message, END with its last byte.
        QCOMPARE(m_adapter->messages(22),
                 (std::vector<std::string>{"*IDN?<EOI>", "TRG:COUN?<EOI>"}));
        QCOMPARE(m_adapter->clears(22), 1);

        // Disconnect with Go To Local: the instrument is local again.
        config = nullptr;
        app().connectionSettings().gtl_on_disconnect = 1;
        ui().MENUMAIN_INSTR_DISCONNECT->trigger();
        QCOMPARE(test::transcriptLines(*app().transcript()->model()).mid(8),
                 (QStringList{"CTL Deassert REN and Go To Local.", "CTL Disconnect"}));
    }
};

QTEST_MAIN(TestGpibConnect)
#include "tst_gpib_connect.moc"
