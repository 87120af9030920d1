// From Instrument > Connect to online through the running program: the Find
// Instrument dialog opens with the newest pattern and its first scan, OK leads
// to the configuration dialog of the chosen interface and from there online.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "App.h"
#include "ConfigDialog.h"
#include "FindInstr.h"
#include "KeyboardInput.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "TemporaryProfile.h"
#include "ui_MAIN.h"

using namespace parlanto;

class TestFindConnect : public QObject {
    Q_OBJECT

    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }

    // The open Find Instrument dialog, found as a user finds it: a window.
    QDialog *findDialog() const { return test::visiblePanel("FINDINSTR"); }
    template <class W>
    W *findControl(const char *name) const {
        return test::panelControl<W>(findDialog(), name);
    }

    QStringList transcript() {
        QStringList lines;
        const TranscriptModel &model = *app().transcript()->model();
        for (int i = 0; i < model.count(); ++i) {
            const std::string_view text = model.text(i);
            lines << QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
        return lines;
    }

    void openFindDialog() { QVERIFY(m_program->openFindInstrument()); }

private slots:
    void init() {
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        QVERIFY(!findDialog());
        QVERIFY(m_program->ui.messages.isEmpty());
        m_program.reset();
    }

    void connectFromTheMenuToOnline() {
        openFindDialog();
        // A first start scans "?*": the first free instrument is chosen.
        auto *field = findControl<QComboBox>("PATTERN");
        QVERIFY(field);
        QCOMPARE(field->currentText(), QStringLiteral("?*"));
        auto *list = findControl<QTreeView>("LIST");
        QVERIFY(list->model()->rowCount() > 3);
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("GPIB0::12::INSTR"));
        // The main window takes no input meanwhile.
        QVERIFY(QApplication::activeModalWidget() == findDialog());

        QTest::mouseClick(findControl<QPushButton>("OK"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());
        QCOMPARE(QString::fromLatin1(app().sessionState().pattern), QStringLiteral("?*"));
        QCOMPARE(QString::fromLatin1(app().sessionState().resource),
                 QStringLiteral("GPIB0::12::INSTR"));

        // The GPIB configuration dialog, then online.
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QCOMPARE(config->objectName(), QStringLiteral("GPIBCONF"));
        QTest::mouseClick(config->findChild<QPushButton *>("GPIBCONF_OK"), Qt::LeftButton);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(app().sessionState().online, 1);
        QCOMPARE(app().mainWindow()->windowTitle(), QStringLiteral("dmm - Instrument Parlanto"));
        QCOMPARE(transcript(), QStringList{"Connect"});
        QVERIFY(!ui().MENUMAIN_INSTR_CONNECT->isEnabled());
    }

    void cancelLeavesOfflineAndKeepsPatterns() {
        openFindDialog();
        auto *field = findControl<QComboBox>("PATTERN");
        field->setFocus();
        field->lineEdit()->selectAll();
        QTest::keyClicks(field, "ASRL?*");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("ASRL1::INSTR"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!findDialog());
        QVERIFY(!app().configDialog()->dialog());
        QCOMPARE(app().sessionState().online, 0);
        QCOMPARE(transcript(), QStringList{});
        QCOMPARE(QString::fromLatin1(app().searchHistory().slot(0)), QStringLiteral("ASRL?*"));
        QCOMPARE(QString::fromLatin1(app().searchHistory().slot(1)), QStringLiteral("?*"));

        // Opened again: the newest pattern is scanned.
        openFindDialog();
        QCOMPARE(findControl<QComboBox>("PATTERN")->currentText(), QStringLiteral("ASRL?*"));
        QCOMPARE(findControl<QTreeView>("LIST")->model()->rowCount(), 1);
        QTest::mouseClick(findControl<QPushButton>("CANCEL"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());
    }

    // The program's one job with the keyboard only: each key goes where the
    // keyboard's keys go, to the open menu or else to the active window's
    // focus widget.
    void keyboardOnlyFromFindToAnswer() {
        QMainWindow *window = app().mainWindow();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));

        // Alt+I opens the Instrument menu; Return picks its first item, Connect.
        test::pressKey(Qt::Key_I, Qt::AltModifier);
        QTRY_VERIFY(QApplication::activePopupWidget());
        test::pressKey(Qt::Key_Return);
        QTRY_VERIFY(findDialog());
        QTRY_COMPARE(QApplication::activeWindow(), findDialog());
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("GPIB0::12::INSTR"));

        // Alt+O is OK; Return takes the configuration dialog's default, OK.
        test::pressKey(Qt::Key_O, Qt::AltModifier);
        QTRY_VERIFY(!findDialog());
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QTRY_COMPARE(QApplication::activeWindow(), config);
        test::pressKey(Qt::Key_Return);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(app().sessionState().online, 1);

        // The offscreen platform has no window manager to hand the activation
        // back to the main window; there the focus is on the command line.
        window->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), window);
        QCOMPARE(window->focusWidget(), ui().MAIN_COMMAND);
        QTest::keyClicks(window->focusWidget(), "*IDN?");
        test::pressKey(Qt::Key_Return);
        test::pressKey(Qt::Key_Tab);
        QCOMPARE(window->focusWidget(), ui().MAIN_WRITE);
        test::pressKey(Qt::Key_Tab);
        QCOMPARE(window->focusWidget(), ui().MAIN_READ);
        test::pressKey(Qt::Key_Space);
        QCOMPARE(transcript(), (QStringList{"Connect", "*IDN?",
                                            "Ostvale Instruments,DM-3065,OV000123,1.02<LF>"}));
        QCOMPARE(app().commandHistory().entry(0), QString("*IDN?"));
    }

    void helpOpensTheDialogsTopic() {
        openFindDialog();
        QTest::keyClick(findDialog(), Qt::Key_F1);
        QCOMPARE(m_program->ui.helpRequests.size(), 1);
        QCOMPARE(m_program->ui.helpRequests[0].helpFile, app().helpFile());
        QCOMPARE(m_program->ui.helpRequests[0].data, 10);
        QVERIFY(findDialog());
    }
};

QTEST_MAIN(TestFindConnect)
#include "tst_find_connect.moc"
